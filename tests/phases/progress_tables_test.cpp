// The scraper and detector tables, looked up by display name.
#include <gtest/gtest.h>

#include "phases/progress_tables.hpp"

namespace br = zv::browser;
namespace ph = zv::phases;

namespace {

// Checks that a lookup by display name returns the right function pointers and that both tables
// keep their order. The phase names borrow ChatGPT's scraper but have no detector, so a null
// detector goes with a valid scraper there.
TEST(ProgressTables, LookupsByDisplayName) {
  // These two need the lookups to work in constant expressions; a lookup that stops being
  // constexpr breaks the build, not just the run.
  static_assert(ph::scrape_fn_for("Phase1") == &br::chatgpt::scrape_progress_chatgpt);
  static_assert(ph::detect_fn_for("Phase1") == nullptr);
  struct Case {
    const char* name;
    ph::ScrapeFnPtr scrape;
    ph::DetectFnPtr detect;
  } cases[] = {
      {"ChatGPT", &br::chatgpt::scrape_progress_chatgpt, &br::chatgpt::detect_completion_chatgpt},
      {"Gemini", &br::gemini::scrape_progress_gemini, &br::gemini::detect_completion_gemini},
      {"Claude", &br::claude::scrape_progress_claude, &br::claude::detect_completion_claude},
      {"Phase1", &br::chatgpt::scrape_progress_chatgpt, nullptr},
      {"Phase1-followup", &br::chatgpt::scrape_progress_chatgpt, nullptr},
      {"chatgpt", nullptr, nullptr},
      {"Chatgpt", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  // Names match exactly: "chatgpt" and "Chatgpt" give null for both functions, as does the empty
  // name.
  for (auto& c : cases) {
    EXPECT_EQ(ph::scrape_fn_for(c.name), c.scrape) << c.name;
    EXPECT_EQ(ph::detect_fn_for(c.name), c.detect) << c.name;
  }
  std::vector<std::string> scrape_order, detect_order;
  for (auto& e : ph::SCRAPE_FNS) scrape_order.emplace_back(e.name);
  for (auto& e : ph::DETECT_FNS) detect_order.emplace_back(e.name);
  // Comparing whole vectors fixes the count and order too, so a new entry must be added here.
  EXPECT_EQ(scrape_order, (std::vector<std::string>{"ChatGPT", "Gemini", "Claude", "Phase1", "Phase1-followup"}));
  EXPECT_EQ(detect_order, (std::vector<std::string>{"ChatGPT", "Gemini", "Claude"}));
}

}  // namespace
