#include "phases/setup/outcome.hpp"

#include "browser/chatgpt/tier.hpp"
#include "browser/claude/mode_state.hpp"
#include "browser/gemini/dr_state.hpp"
#include "browser/page_script.hpp"
#include "core/console.hpp"
#include "core/text.hpp"
#include "phases/model_policy.hpp"

namespace zv::phases {

namespace {

bool flag(const Record& r, const char* key) {
  if (!r.is_object()) return false;
  auto it = r.find(key);
  return it != r.end() && it->is_boolean() && it->get<bool>();
}

std::string text(const Record& r, const char* key) {
  if (!r.is_object()) return "";
  auto it = r.find(key);
  return (it != r.end() && it->is_string()) ? it->get<std::string>() : "";
}

}  // namespace

asio::awaitable<std::string> _dr_outcome_state(cdp::PagePtr page, std::optional<std::string> platform) {
  const std::string k = core::to_lower_ascii(platform.value_or(""));
  try {
    if (k == "chatgpt") {
      Record r = co_await browser::eval_script(page, browser::chatgpt::_CHATGPT_DR_ACTIVE_JS);
      if (flag(r, "active")) co_return "on";
      if (!text(r, "placeholder").empty()) co_return "off";
      co_return "unknown";
    }
    if (k == "gemini") {
      Record r = co_await browser::eval_script(page, browser::gemini::_GEMINI_DR_STATE_JS);
      if (flag(r, "placeholderResearch")) co_return "on";
      if (flag(r, "placeholderChat")) co_return "off";
      co_return "unknown";
    }
    if (k == "claude") {
      std::string fam = p2_policy().p2_family("claude");
      if (fam.empty()) fam = "opus";
      Record r = co_await browser::eval_script(page, browser::claude::_CLAUDE_MODE_STATE_JS, Record(fam));
      if (flag(r, "hasExtended") && flag(r, "researchOn")) co_return "on";
      co_return "unknown";
    }
  } catch (...) {
    core::log("[ladder] outcome probe for " + k + " failed (" + browser::ordinary_failure_text() + ")");
  }
  co_return "unknown";
}

}  // namespace zv::phases
