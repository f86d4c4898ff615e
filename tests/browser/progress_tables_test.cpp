// The scraper and detector tables, looked up by display name.
#include <gtest/gtest.h>

#include "browser/progress_tables.hpp"

namespace br = zv::browser;

namespace {

TEST(ProgressTables, LookupsByDisplayName) {
  static_assert(br::scrape_fn_for("Phase1") == &br::scrape_progress_chatgpt);
  static_assert(br::detect_fn_for("Phase1") == nullptr);
  struct Case {
    const char* name;
    br::ScrapeFnPtr scrape;
    br::DetectFnPtr detect;
  } cases[] = {
      {"ChatGPT", &br::scrape_progress_chatgpt, &br::detect_completion_chatgpt},
      {"Gemini", &br::scrape_progress_gemini, &br::detect_completion_gemini},
      {"Claude", &br::scrape_progress_claude, &br::detect_completion_claude},
      {"Phase1", &br::scrape_progress_chatgpt, nullptr},
      {"chatgpt", nullptr, nullptr},
      {"Chatgpt", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (auto& c : cases) {
    EXPECT_EQ(br::scrape_fn_for(c.name), c.scrape) << c.name;
    EXPECT_EQ(br::detect_fn_for(c.name), c.detect) << c.name;
  }
  std::vector<std::string> scrape_order, detect_order;
  for (auto& e : br::SCRAPE_FNS) scrape_order.emplace_back(e.name);
  for (auto& e : br::DETECT_FNS) detect_order.emplace_back(e.name);
  EXPECT_EQ(scrape_order, (std::vector<std::string>{"ChatGPT", "Gemini", "Claude", "Phase1"}));
  EXPECT_EQ(detect_order, (std::vector<std::string>{"ChatGPT", "Gemini", "Claude"}));
}

}  // namespace
