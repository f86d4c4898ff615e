#include "phases/setup/validate.hpp"

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "browser/cua/agent_loop.hpp"
#include "browser/cua/hotspot.hpp"
#include "browser/page_script.hpp"
#include "core/console.hpp"
#include "core/text.hpp"
#include "outside/prompts.hpp"
#include "phases/model_policy.hpp"

namespace zv::phases {

namespace {

// The words of a lower-cased text: runs of letters, digits and apostrophes.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(cur);
    cur.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isalnum(c) || c == '\'') {
      cur.push_back(static_cast<char>(c));
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               static_cast<unsigned char>(text[i + 2]) == 0x99) {
      cur.push_back('\'');  // a typographic apostrophe
      i += 2;
    } else {
      flush();
    }
  }
  flush();
  return out;
}

bool ends_with_nt(const std::string& w) { return w.size() >= 3 && w.ends_with("n't"); }

// A negation among the three words before position `i`.
bool negated(const std::vector<std::string>& w, size_t i) {
  size_t from = i >= 3 ? i - 3 : 0;
  for (size_t j = from; j < i; ++j) {
    if (w[j] == "not" || w[j] == "never" || w[j] == "cannot" || ends_with_nt(w[j])) return true;
    if (w[j] == "unable" && j + 1 < i && w[j + 1] == "to") return true;
  }
  return false;
}

// The computer-use run of the validation.
asio::awaitable<Record> validate_cua(core::llm::AnthropicClient client, browser::BrowserPtr browser,
                                     std::string system, std::string directive, std::string model,
                                     bool verbose) {
  browser::AgentLoopOptions opts;
  opts.model = std::move(model);
  opts.max_iterations = 6;
  opts.verbose = verbose;
  co_return co_await browser::agent_loop(client, browser, std::move(system), std::move(directive),
                                         std::move(opts));
}

}  // namespace

std::string _cua_validation_verdict(std::string_view text) {
  const std::vector<std::string> w = words_of(core::to_lower_ascii(text));
  for (size_t i = 0; i < w.size(); ++i)
    if ((w[i] == "verified" || w[i] == "fixed") && !negated(w, i)) return "confirmed";
  for (const auto& x : w)
    if (x == "failed") return "failed";
  return "ambiguous";
}

asio::awaitable<SetupValidation> validate_setup_with_cua(browser::BrowserPtr browser,
                                                         core::llm::AnthropicClient cua_client,
                                                         cdp::PagePtr page, std::string platform,
                                                         std::string label, bool verbose) {
  const std::map<std::string, std::string> prompts = {
      {"chatgpt", std::string(outside::prompts::PROMPT_VALIDATE_CHATGPT_SETUP)},
      {"gemini", std::string(outside::prompts::PROMPT_VALIDATE_GEMINI_SETUP)},
      {"claude", std::string(outside::prompts::PROMPT_VALIDATE_CLAUDE_SETUP)},
  };
  const std::map<std::string, std::string> directives = {
      {"chatgpt", "Verify Deep Research mode is ACTIVE in ChatGPT. Fix if not. Do not type."},
      {"gemini",
       "Verify Gemini Deep Research is ACTIVE — the composer placeholder MUST read 'What do you "
       "want to research?' (NOT 'Ask Gemini'). A merely-visible chip is NOT enough proof. Fix if "
       "not. Do not type."},
      {"claude", p2_policy().p2_claude_validate_directive()},
  };
  const std::string key = core::to_lower_ascii(platform);
  auto p = prompts.find(key);
  if (p == prompts.end() || p->second.empty()) co_return SetupValidation{true, false};
  const std::string system = p->second;
  const std::string directive = directives.at(key);

  SetupValidation out{true, false};
  try {
    co_await browser->switch_to_page(page);
    browser::HotspotStep step;
    step.hotspot_id = "validate-setup";
    step.phase = 2;
    step.platform = key;
    step.current_step = "validate_deep_research_active";
    step.context_hint = "confirm Deep Research / the right model+tools are ACTIVE for " + label +
                        ", fix if not, do NOT type. " + directive;
    step.expected_outcome = "Deep Research is confirmed active (say 'verified' or 'fixed')";
    std::string model = p2_policy().cua_model();
    if (model.empty()) model = outside::models::CUA_MODEL;
    step.cua_coro_factory = [cua_client, browser, system, directive, model, verbose] {
      return validate_cua(cua_client, browser, system, directive, model, verbose);
    };
    step.mission_prompt = system + "\n\nTASK: " + directive;
    Record res = co_await browser::_shadow_observed_cua(page, std::move(step));
    std::string t;
    if (res.is_object()) {
      auto it = res.find("text");
      if (it != res.end() && it->is_string()) t = it->get<std::string>();
    }
    t = core::to_lower_ascii(t);
    const std::string verdict = _cua_validation_verdict(t);
    if (verdict == "confirmed") {
      core::log("[" + label + "] CUA validation: " + core::cut_chars(t, 120));
      out = {true, true};
    } else if (verdict == "failed") {
      core::log("[" + label + "] CUA validation FAILED: " + core::cut_chars(t, 160), "WARN");
      out = {false, false};
    } else {
      core::log("[" + label + "] CUA validation ambiguous: " + core::cut_chars(t, 120), "WARN");
    }
  } catch (...) {
    core::log("[" + label + "] CUA validation error: " + browser::ordinary_failure_text(), "WARN");
    out = {true, false};
  }
  co_return out;
}

}  // namespace zv::phases
