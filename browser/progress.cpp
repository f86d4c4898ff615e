#include "browser/progress.hpp"

#include <stdexcept>

#include <cmath>
#include "browser/page_script.hpp"
#include "core/console.hpp"

namespace zv::browser {

Record scrape_failure_record(std::string_view agent_display_name) {
  Record r = Record::object();
  r["status"] = "scrape_error";
  r["progress"] = "Selector mismatch — " + std::string(agent_display_name) + " UI may have changed";
  r["sources"] = 0;
  r["partial_text_len"] = 0;
  return r;
}

long long as_int(const Record& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    return std::isfinite(d) ? static_cast<long long>(d) : 0;
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return 0;
}

bool as_bool(const Record& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return v.is_object() || v.is_array();
}

bool flag(const Record& r, const char* name) {
  if (!r.is_object()) return false;
  auto it = r.find(name);
  return it != r.end() && as_bool(*it);
}

long long count(const Record& r, const char* name) {
  if (!r.is_object()) return 0;
  auto it = r.find(name);
  return it == r.end() ? 0 : as_int(*it);
}

asio::awaitable<Record> eval_record(cdp::PagePtr page, std::string script) {
  Record r = co_await eval_script(std::move(page), std::move(script));
  if (!r.is_object()) throw std::runtime_error("the page script returned no record");
  co_return r;
}

asio::awaitable<Record> scrape_with_script(cdp::PagePtr page, std::string script,
                                           std::string agent_display_name) {
  try {
    co_return co_await eval_record(std::move(page), std::move(script));
  } catch (...) {
    core::log(agent_display_name +
                  " scrape failed (selectors may need update): " + ordinary_failure_text(),
              "WARN");
  }
  co_return scrape_failure_record(agent_display_name);
}

asio::awaitable<CompletionVerdict> detect_with_script(
    cdp::PagePtr page, std::string script, std::function<CompletionVerdict(const Record&)> judge) {
  std::string failure;
  try {
    Record reading = co_await eval_record(std::move(page), std::move(script));
    co_return judge(reading);
  } catch (...) {
    failure = ordinary_failure_text();
  }
  CompletionVerdict v;
  v.reason = "detect_error: " + failure;
  co_return v;
}

}  // namespace zv::browser
