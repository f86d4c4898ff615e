// The scrapers and completion detectors by agent display name, as the pollers look them up.
// Constant tables of plain function pointers: fixed at compile time, never changed.
#pragma once

#include <array>
#include <string_view>

#include "browser/chatgpt/detect.hpp"
#include "browser/chatgpt/progress.hpp"
#include "browser/claude/progress.hpp"
#include "browser/gemini/progress.hpp"

namespace zv::phases {

using ScrapeFnPtr = asio::awaitable<Record> (*)(cdp::PagePtr);
using DetectFnPtr = asio::awaitable<browser::CompletionVerdict> (*)(cdp::PagePtr);

struct ScrapeEntry {
  std::string_view name;
  ScrapeFnPtr fn;
};
struct DetectEntry {
  std::string_view name;
  DetectFnPtr fn;
};

// "Phase1" and "Phase1-followup" are phase 1's labels for its single ChatGPT page (the brief
// and the follow-up that updates it); they have no detector.
inline constexpr std::array<ScrapeEntry, 5> SCRAPE_FNS = {{
    {"ChatGPT", &browser::chatgpt::scrape_progress_chatgpt},
    {"Gemini", &browser::gemini::scrape_progress_gemini},
    {"Claude", &browser::claude::scrape_progress_claude},
    {"Phase1", &browser::chatgpt::scrape_progress_chatgpt},
    {"Phase1-followup", &browser::chatgpt::scrape_progress_chatgpt},
}};

inline constexpr std::array<DetectEntry, 3> DETECT_FNS = {{
    {"ChatGPT", &browser::chatgpt::detect_completion_chatgpt},
    {"Gemini", &browser::gemini::detect_completion_gemini},
    {"Claude", &browser::claude::detect_completion_claude},
}};

// The entry under exactly `name`, or nullptr.
constexpr ScrapeFnPtr scrape_fn_for(std::string_view name) {
  for (const auto& e : SCRAPE_FNS)
    if (e.name == name) return e.fn;
  return nullptr;
}
constexpr DetectFnPtr detect_fn_for(std::string_view name) {
  for (const auto& e : DETECT_FNS)
    if (e.name == name) return e.fn;
  return nullptr;
}

}  // namespace zv::phases
