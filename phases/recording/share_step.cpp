// The share step of a recorded agent: the platform's own share-link extractor first; for
// Gemini and Claude, when that gave no valid link and spent no computer use of its own, one
// mission and a look at the two clipboards and the tab's address; the mission is told to copy,
// so its input runs only under the held clipboard lock. The outcome (a public link, else the
// conversation address) is what phase 3 and the research document carry. The mission runs
// without the clipboard lock; its guard holds the lock from the mission's copy to the last
// read after it.
#include <chrono>
#include <cstdio>
#include <utility>

#include "browser/copy_gate.hpp"
#include "browser/cua/agent_loop.hpp"
#include "browser/cua/hotspot.hpp"
#include "browser/page_script.hpp"
#include "cloud/events.hpp"
#include "cloud/research_doc.hpp"
#include "control/notices.hpp"
#include "control/runtime.hpp"
#include "control/tier_escalation.hpp"
#include "core/clipboard.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"
#include "outside/models.hpp"
#include "outside/prompts.hpp"
#include "phases/links/agent_share.hpp"
#include "phases/links/share_kit.hpp"
#include "phases/recording/record_agent.hpp"

namespace zv::phases {

using namespace std::chrono_literals;

std::map<std::string, LinkExtractor> _SHARE_LINK_EXTRACTORS = {
    {"ChatGPT", &extract_share_link_chatgpt},
    {"Gemini", &extract_share_link_gemini},
    {"Claude", &extract_share_link_claude},
};

std::chrono::steady_clock::duration _P2_SHARE_CUA_CAP = 75s;
std::chrono::steady_clock::duration _P2_SHARE_LINK_LIMIT = 90s;

namespace {

constexpr size_t kLongClipboardText = 500;

std::string seconds_since(std::chrono::steady_clock::time_point t0) {
  const double s = std::chrono::duration<double>(core::wait_clock().now() - t0).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", s);
  return buf;
}

// The mission text of the second tier, or empty text for an agent without one.
std::string mission_text(const std::string& name) {
  if (name == "Gemini") return std::string(outside::prompts::PROMPT_SHARE_GEMINI);
  if (name == "Claude") return std::string(outside::prompts::PROMPT_PUBLISH_CLAUDE);
  return {};
}

struct Outcome {
  std::string url;
  std::string kind = "conversation";
  std::string label;
  bool verified = false;
};

// A copied text that is this agent's link.
bool copied_link(const std::string& key, const std::string& v) {
  return v.find("http") != std::string::npos && core::char_count(v) < kLongClipboardText && validate_link(key, v);
}

// The second tier's look-up after the mission, on every way it ended: what the mission copied
// (as its guard read it while the lock was the mission's), a link the mission's answer names,
// the tab's address; the first valid candidate in that order.
std::string look_up_link(const browser::CopyGuard& guard, const std::string& key, browser::BrowserPtr browser,
                         const std::string& answer) {
  std::string candidate = guard.latest([&](const std::string& v) { return copied_link(key, v); });
  if (candidate.empty()) {
    // A link the mission's answer names.
    for (std::size_t at = answer.find("https://"); at != std::string::npos; at = answer.find("https://", at + 1)) {
      std::size_t end = answer.find_first_of(" \t\r\n\"'<>()[]", at);
      std::string url = core::rstrip(answer.substr(at, end == std::string::npos ? std::string::npos : end - at), ".,;:!?");
      if (validate_link(key, url)) {
        candidate = url;
        break;
      }
    }
  }
  if (candidate.empty() || !validate_link(key, candidate)) {
    try {
      const std::string current = browser ? browser->current_url() : std::string();
      if (!current.empty() && validate_link(key, current)) candidate = current;
    } catch (...) {
      (void)browser::ordinary_failure_text();
    }
  }
  return candidate;
}

}  // namespace

asio::awaitable<Record> _p2_share_cua(core::llm::AnthropicClient client, browser::BrowserPtr browser,
                                      std::string system_prompt, std::string user_message,
                                      cdp::PagePtr target, bool verbose, browser::CopyGuardPtr guard) {
  browser::AgentLoopOptions opts;
  opts.model = outside::models::CUA_MODEL;
  opts.max_iterations = 10;
  opts.verbose = verbose;
  opts.target_page = std::move(target);
  opts.copy_guard = std::move(guard);
  co_return co_await browser::agent_loop_within(_P2_SHARE_CUA_CAP, client, browser, std::move(system_prompt),
                                                std::move(user_message), opts);
}

asio::awaitable<void> _record_share_link(std::string name, std::string key, cdp::PagePtr page,
                                         browser::BrowserPtr browser,
                                         const core::llm::AnthropicClient* cua_client, bool verbose,
                                         std::string conversation_url) {
  const std::string tag = "[" + name + "] ";
  Outcome out;
  out.url = conversation_url;
  out.label = name + " conversation";
  bool inner_cua_attempted = false;
  // This step's own waits for the clipboard lock, its extractor's and its mission's.
  auto waits = std::make_shared<core::ClipboardWaits>();

  // A public link of this agent's conversation, made by the first tier.
  auto found_link = [&](const std::string& url, const std::string& label) {
    out.url = url;
    out.kind = "public";
    out.verified = true;
    out.label = label;
    if (name != "ChatGPT") {
      browser::DomSuccess step;
      step.hotspot_id = "p2-share";
      step.phase = 2;
      step.platform = key;
      step.current_step = "open_share_menu_and_create_link";
      step.dom_ground_truth = browser::_gt_from_box(Record(), Record{{"url", url}});
      browser::_observe_dom_success(page, std::move(step));
    }
    core::log("[security] PUBLIC SHARE LINK EMITTED for " + name + ": " + url, "WARN");
    try {
      cloud::emit_event("public_share_detected", Record(2), key,
                        Record{{"url", url},
                               {"label", out.label},
                               {"severity", "HIGH"},
                               {"message", name + " emitted a public share URL — anyone with this link can "
                                                  "view the research. Revoke from the agent's UI if the run "
                                                  "output shouldn't be public."}});
    } catch (...) {
      (void)browser::ordinary_failure_text();
    }
  };
  // What the extractor's missions copied, as their guards kept it in this step's tally.
  auto copied_by_extractor = [&] {
    return browser::latest_copy(waits->copies, [&](const std::string& v) { return copied_link(key, v); },
                                tag + "The share step");
  };

  // First tier: the platform's own extractor.
  auto found = _SHARE_LINK_EXTRACTORS.find(name);
  if (found != _SHARE_LINK_EXTRACTORS.end() && found->second) {
    const auto t0 = core::wait_clock().now();
    const std::string share_label = name + " public share";
    try {
      LinkExtractor extractor = found->second;
      LinkExtractOptions options{.label = share_label, .verbose = verbose, .clipboard_waits = waits};
      const auto limit = _P2_SHARE_LINK_LIMIT + std::chrono::milliseconds(browser::_act_pad_ms({40, 40}));
      // The extractor's missions end their graces inside this limit, so that a link the
      // model's last answer names still comes back.
      waits->ends_by = core::wait_clock().now() + limit;
      const LinkResult r = co_await core::with_timeout(extractor(browser, cua_client, options), limit);
      if (!r.url.empty() && validate_link(key, r.url)) {
        core::log(tag + "Inline share-link extracted (" + seconds_since(t0) + "s): " + r.url);
        found_link(r.url, r.label.empty() ? share_label : r.label);
      } else {
        core::log(tag + "Inline share-link unverified (" + r.error + ", " + seconds_since(t0) +
                  "s) — falling back to conversation URL silently");
      }
      if (r.cua_attempted) inner_cua_attempted = true;
    } catch (const core::TimeoutError&) {
      inner_cua_attempted = true;
      // The limit cut the extractor short, perhaps after its mission's copy had landed: what
      // its guards kept is still this agent's link.
      if (std::string copied = copied_by_extractor(); !copied.empty()) {
        core::log(tag + "Inline share-link timed out (90s) after its copy — keeping the copied link: " + copied);
        found_link(copied, share_label);
      } else {
        core::log(tag + "Inline share-link timed out (90s) — falling back to conversation URL silently");
      }
    } catch (...) {
      const std::string why = browser::ordinary_failure_text();
      if (std::string copied = copied_by_extractor(); !copied.empty()) {
        core::log(tag + "Inline share-link errored (" + why + ") after its copy — keeping the copied link: " + copied);
        found_link(copied, share_label);
      } else {
        core::log(tag + "Inline share-link errored (" + why + ") — falling back to conversation URL silently");
      }
    }
    waits->ends_by = {};
  }

  // Second tier: one mission, for the platforms that have one.
  const std::string mission = mission_text(name);
  if (!out.verified && !inner_cua_attempted && cua_client && name != "ChatGPT" && !mission.empty()) {
    const auto t0 = core::wait_clock().now();
    try {
      // Only what the mission copies counts (a link the user copied earlier would otherwise
      // become this research's public link): the mission runs without the lock, and its guard
      // takes it around each input that may copy, emptying both clipboards, and keeps what the
      // input copied.
      control::emit_tier_transition({.phase = 2,
                                     .agent = key,
                                     .op = "p2_share_extract",
                                     .from_tier = "dom",
                                     .to_tier = "cua",
                                     .reason = "dom_share_extractor_unverified"});
      auto guard = std::make_shared<browser::CopyGuard>(tag + "The share mission", waits);
      const std::string task = "Make this " + name + " conversation shareable and get the link.";
      browser::HotspotStep step;
      step.hotspot_id = "p2-share";
      step.phase = 2;
      step.platform = key;
      step.current_step = "open_share_menu_and_create_link";
      step.context_hint = "P2 inline share fallback for " + name;
      step.expected_outcome = "public-share URL on clipboard or visible in modal";
      step.mission_prompt = mission + "\n\nTASK: " + task;
      step.act_timeout_s = 60.0;
      step.copy_guard = guard;
      const core::llm::AnthropicClient client = *cua_client;
      step.cua_coro_factory = [client, browser, mission, task, page, verbose, guard] {
        return _p2_share_cua(client, browser, mission, task, page, verbose, guard);
      };
      // The mission's copy is looked up on every way the mission ends: a copy that landed is
      // kept whatever ended the mission afterwards (its cap, a failing turn).
      std::string answer_text, ended;
      try {
        const Record answer = co_await browser::_shadow_observed_cua(page, std::move(step));
        if (answer.is_object() && answer.contains("text") && answer["text"].is_string())
          answer_text = answer["text"].get<std::string>();
      } catch (const core::TimeoutError&) {
        ended = "timed out (75s)";
      } catch (...) {
        ended = "errored (" + browser::ordinary_failure_text() + ")";
      }
      const std::string candidate = look_up_link(*guard, key, browser, answer_text);
      if (!candidate.empty() && validate_link(key, candidate)) {
        out.url = candidate;
        out.kind = "public";
        out.verified = true;
        out.label = name + " public share";
        core::log(tag + "CUA share-link extracted (" + seconds_since(t0) + "s" +
                  (ended.empty() ? std::string() : ", the mission " + ended) + "): " + core::cut_chars(candidate, 80));
      } else if (!ended.empty()) {
        core::log(tag + "CUA share-link " + ended + " — keeping conversation URL");
      } else {
        core::log(tag + "CUA share-link unverified (" + seconds_since(t0) + "s) — keeping conversation URL");
      }
    } catch (...) {
      core::log(tag + "CUA share-link errored (" + browser::ordinary_failure_text() + ") — keeping conversation URL");
    }
  }

  // A copy of this link that waited for the clipboard in vain: the research is told which link
  // it keeps instead, and why.
  if (!out.verified && waits->give_ups > 0)
    control::emit_clipboard_busy_notice(
        2, key, name + "'s share link",
        out.url.empty() ? std::string("The research has no link for it.")
                        : "The research keeps the conversation's address instead, which only this account opens.",
        waits->longest);
  try {
    control::_runtime.agent_share_urls[name] =
        Record{{"url", out.url}, {"kind", out.kind}, {"label", out.label}, {"verified", out.verified}};
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }
  if (!out.url.empty()) {
    try {
      (void)cloud::update_link_in_firestore(core::to_lower_ascii(name), out.url,
                                            Record{{"label", out.label.empty() ? name : out.label},
                                                   {"phase", 2},
                                                   {"verified", out.verified},
                                                   {"link_kind", out.kind}});
    } catch (...) {
      core::log(tag + "Firestore link update failed (non-fatal): " + browser::ordinary_failure_text(), "WARN");
    }
  }
}

}  // namespace zv::phases
