#include "browser/progress.hpp"

namespace zv::browser {

Record scrape_failure_record(std::string_view agent_display_name) {
  Record r = Record::object();
  r["status"] = "scrape_error";
  r["progress"] = "Selector mismatch — " + std::string(agent_display_name) + " UI may have changed";
  r["sources"] = 0;
  r["partial_text_len"] = 0;
  return r;
}

}  // namespace zv::browser
