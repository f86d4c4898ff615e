#include "phases/agent_start/start.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include "browser/chatgpt/composer_scripts.hpp"
#include "browser/chatgpt/generation.hpp"
#include "browser/chatgpt/panel.hpp"
#include "browser/claude/composer_scripts.hpp"
#include "browser/claude/generation.hpp"
#include "browser/composer_scripts.hpp"
#include "browser/cua/agent_loop.hpp"
#include "browser/cua/hotspot.hpp"
#include "browser/gemini/generation.hpp"
#include "browser/page_script.hpp"
#include "control/controls.hpp"
#include "control/failure_cards.hpp"
#include "control/followup.hpp"
#include "control/notices.hpp"
#include "control/runtime.hpp"
#include "control/signin.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "outside/models.hpp"
#include "outside/prompts.hpp"
#include "phases/agent_start/inpage_retry.hpp"
#include "phases/brief/attach.hpp"
#include "phases/brief/cua_paste.hpp"
#include "phases/brief/deep_mode.hpp"
#include "phases/brief/inline_prompt.hpp"
#include "phases/brief/paste.hpp"
#include "phases/brief/source_text.hpp"
#include "phases/hv/clearance.hpp"
#include "phases/model_policy.hpp"
#include "phases/setup/chatgpt.hpp"
#include "phases/setup/claude.hpp"
#include "phases/setup/gemini.hpp"
#include "phases/setup/ladder.hpp"
#include "phases/setup/outcome.hpp"
#include "phases/setup/validate.hpp"

namespace zv::phases {

using namespace std::chrono_literals;

namespace {

void say(const AgentStart& s, const std::string& msg, const char* level = "INFO") {
  core::log("[" + s.label + "] " + msg, level);
}

const char* py(bool b) { return b ? "True" : "False"; }

// The host of an address, lower-cased, without a leading "www."; "" when it has none.
std::string host_of(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  rest = rest.substr(0, rest.find(':'));
  std::string h = core::to_lower_ascii(rest);
  if (h.starts_with("www.")) h = h.substr(4);
  return h;
}

bool same_site(std::string_view page_url, std::string_view want_url) {
  const std::string a = host_of(page_url), b = host_of(want_url);
  if (a.empty() || b.empty()) return false;
  return a == b || a.ends_with("." + b) || b.ends_with("." + a);
}

bool halted(const AgentStart& s) {
  return control::_controls.is_stop() || control::_controls.skipped_agents.contains(s.key);
}

// The composer's text length (0 when unreadable).
asio::awaitable<long long> composer_length(cdp::PagePtr page) {
  try {
    Record n = co_await browser::eval_script(page, std::string(browser::js::_VERIFY_PASTE_JS));
    if (n.is_number()) co_return n.get<long long>();
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }
  co_return 0;
}

// Whether the composer holds the brief: at least 90 % of its length (the page may trim).
asio::awaitable<bool> brief_shown(cdp::PagePtr page, std::size_t brief_chars) {
  const long long n = co_await composer_length(page);
  co_return brief_chars == 0 ? n > 0 : static_cast<double>(n) >= 0.9 * static_cast<double>(brief_chars);
}

// A paste that ChatGPT turned into a "Pasted text" chip or Claude into an attachment tile.
asio::awaitable<bool> paste_became_file(cdp::PagePtr page, std::string key, std::string head) {
  const bool chatgpt = key == "chatgpt";
  std::string script(chatgpt ? browser::chatgpt::js::_CHATGPT_PASTED_CHIP_JS : browser::claude::js::_CLAUDE_ATTACH_COUNT_JS);
  Record arg = chatgpt ? Record(head) : Record();
  bool found = false;
  try {
    Record n;
    if (chatgpt)
      n = co_await browser::eval_script(page, std::move(script), std::move(arg));
    else
      n = co_await browser::eval_script(page, std::move(script));
    found = n.is_number() && n.get<long long>() > 0;
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }
  co_return found;
}

// ChatGPT or Claude holding the paste as a chip or tile: the composer shows under 90 % of it
// and the page shows the file.
asio::awaitable<bool> pasted_as_file(cdp::PagePtr page, std::string key, std::string head, std::size_t chars) {
  bool file = false;
  if (key == "chatgpt" || key == "claude") {
    const bool shown = co_await brief_shown(page, chars);
    if (!shown) file = co_await paste_became_file(page, key, head);
  }
  co_return file;
}

std::string cua_model() {
  std::string m = p2_policy().cua_model();
  return m.empty() ? outside::models::CUA_MODEL : m;
}

// The computer-use set-up of the "setup-dr" hotspot.
asio::awaitable<Record> setup_mission(core::llm::AnthropicClient client, browser::BrowserPtr browser,
                                      std::string system, std::string user, std::string key, cdp::PagePtr page,
                                      bool verbose) {
  browser::AgentLoopOptions o;
  o.model = cua_model();
  o.max_iterations = 12;
  o.verbose = verbose;
  o.phase = 2;
  o.agent_name = key;
  o.target_page = page;
  co_return co_await browser::agent_loop(client, browser, std::move(system), std::move(user), std::move(o));
}

asio::awaitable<void> vision_rung(AgentStart s, cdp::PagePtr page) {
  if (!s.cua_client) {
    say(s, "computer-use set-up skipped: no computer-use client", "WARN");
    co_return;
  }
  co_await s.browser->switch_to_page(page);
  browser::HotspotStep step;
  step.hotspot_id = "setup-dr";
  step.phase = 2;
  step.platform = s.key;
  step.current_step = "enable_deep_research";
  step.context_hint = "switch " + s.platform + " into its Deep Research mode and focus the composer without typing";
  step.expected_outcome = "Deep Research mode is active and the composer is focused with nothing typed";
  step.mission_prompt = s.prompt_system + "\n\nTASK: " + s.prompt_user;
  core::llm::AnthropicClient client = *s.cua_client;
  auto browser = s.browser;
  auto system = s.prompt_system, user = s.prompt_user, key = s.key;
  const bool verbose = s.verbose;
  step.cua_coro_factory = [client, browser, system, user, key, page, verbose] {
    return setup_mission(client, browser, system, user, key, page, verbose);
  };
  (void)co_await browser::_shadow_observed_cua(page, std::move(step));
}

// The platform's own page-step set-up.
asio::awaitable<bool> builtin_setup(std::string key, cdp::PagePtr page, std::optional<double> pin,
                                    std::optional<double> below, bool first) {
  if (key == "chatgpt") co_return co_await setup_chatgpt_dr(page, first);
  if (key == "gemini") co_return co_await setup_gemini_dr(page, pin, below);
  if (key == "claude") co_return co_await setup_claude_dr(page, pin, below, first);
  co_return false;
}

std::optional<double> picked_version(const std::string& key) {
  auto it = _P2_PICKED_VERSION.find(key);
  return it == _P2_PICKED_VERSION.end() ? std::nullopt : it->second;
}

asio::awaitable<bool> record_known_good(std::string key, double version) {
  auto job = [key, version] { return outside::models::record_known_good(key, version); };
  co_return co_await core::run_blocking(std::move(job));
}

asio::awaitable<std::optional<double>> stepped_back_to(std::string key, std::optional<double> in_use) {
  auto job = [key, in_use] { return outside::models::stepped_back_to(key, in_use); };
  co_return co_await core::run_blocking(std::move(job));
}

std::string ver_text(const std::optional<double>& v) { return v ? core::float_text(*v) : "None"; }

// The undeliverable card and its answer: true for a Retry.
asio::awaitable<bool> brief_card(AgentStart s, bool rejected) {
  auto [title, details] = control::_brief_send_fail_copy(s.platform, rejected);
  control::fail_agent(s.key, title, {.details = details});
  // The card's two answers, for the keys at the terminal.
  auto button = [&](const char* id, const char* label, const char* action) {
    return Record{{"id", id}, {"label", label}, {"command", Record{{"action", action}, {"agent", s.key}}}};
  };
  Record card{{"title", title},
              {"actions", Record::array({button("retry", "Retry", "retry_agent"), button("skip", "Skip", "skip_agent")})}};
  const std::string answer = co_await control::_controls.await_agent_decision(s.key, 90, std::move(card));
  say(s, "brief card answered: " + answer);
  co_return answer == "retry";
}

}  // namespace

// --- the tab ---

asio::awaitable<cdp::PagePtr> _agent_start_tab(AgentStart s) {
  cdp::PagePtr page;
  if (s.reuse_page) {
    const bool open = !s.reuse_page->is_closed();
    const std::string at = open ? s.reuse_page->url() : "";
    if (open && same_site(at, s.url)) {
      co_await s.browser->switch_to_page(s.reuse_page);
      co_await s.browser->navigate(s.url);
      page = s.browser->page;
      if (s.key == "chatgpt") {
        try {
          (void)co_await browser::chatgpt::_close_chatgpt_side_panel(page);
        } catch (...) {
          say(s, "side panel close failed: " + browser::ordinary_failure_text(), "DEBUG");
        }
      }
      say(s, "reusing the warm tab for a new chat (" + s.url + ")");
    } else {
      core::_agent_streams.erase(s.reuse_page->serial());
      say(s, std::string("warm tab not usable (") + (open ? "off the site: " + at : "closed") + ") — opening a new tab");
    }
  }
  if (!page) page = co_await s.browser->new_tab(s.url);
  co_await s.browser->switch_to_page(page);
  co_return page;
}

// --- the walls ---

asio::awaitable<bool> _agent_start_walls(AgentStart s, cdp::PagePtr page) {
  if (s.cua_client) {
    const bool clear = co_await check_hv_gate(s.browser, s.cua_client, s.key, s.label, 2, s.verbose);
    if (!clear) {
      if (!control::_controls.hv_blocked.count(s.key))
        control::_controls.hv_blocked[s.key] = "Human verification challenge";
      say(s, "verification wall still up — agent not started", "WARN");
      co_return false;
    }
  }
  const std::optional<std::string> detail = co_await control::_work_tab_signed_out(page, s.key, s.platform);
  if (detail) {
    say(s, "signed out (" + *detail + ") — agent not started", "WARN");
    co_return false;
  }
  co_return true;
}

// --- Deep Research ---

asio::awaitable<DeepResearchOutcome> _agent_start_deep_research(AgentStart s, cdp::PagePtr page) {
  DeepResearchOutcome out;
  out.builtin = co_await builtin_setup(s.key, page, std::nullopt, std::nullopt, true);
  say(s, std::string("page-step Deep Research set-up: ") + py(out.builtin));

  auto confirmed = std::make_shared<bool>(false);
  std::vector<Rung> rungs;
  rungs.push_back({.tier = "builtin", .ran = true});
  rungs.push_back({.tier = "vision_cua", .run = [s, page]() { return vision_rung(s, page); }});
  if (s.cua_client) {
    rungs.push_back({.tier = "cua_validate", .run = [s, page, confirmed]() -> asio::awaitable<void> {
                       return [](AgentStart s, cdp::PagePtr page, std::shared_ptr<bool> confirmed) -> asio::awaitable<void> {
                         SetupValidation v = co_await validate_setup_with_cua(s.browser, *s.cua_client, page, s.key,
                                                                              s.label, s.verbose);
                         if (!v.ok) say(s, "computer-use validation reported failure", "WARN");
                         *confirmed = v.confirmed;
                       }(s, page, confirmed);
                     }});
  }
  const std::string key = s.key;
  LadderVerify verify = [page, key]() { return _dr_outcome_state(page, key); };
  LadderResult ladder = co_await _run_intent_ladder(s.key + ".enable_deep_research", std::move(rungs), verify, s.label);
  out.verified = ladder.verified;
  out.confirmed = *confirmed;
  out.ladder = to_record(ladder);

  if (!out.verified && (s.key == "gemini" || s.key == "claude")) {
    const std::optional<double> below = picked_version(s.key);
    const std::optional<double> pin = co_await stepped_back_to(s.key, below);
    if (pin || below) {
      say(s, "Deep Research did not verify on the model in use — stepping back (pin=" + ver_text(pin) +
                 " below=" + ver_text(below) + ")");
      (void)co_await builtin_setup(s.key, page, pin, below, false);
      const std::string state = co_await _dr_outcome_state(page, s.key);
      if (state == "on") {
        out.verified = true;
        out.stepped_back = true;
        const std::optional<double> now = picked_version(s.key);
        if (now) (void)co_await record_known_good(s.key, *now);
        control::_emit_model_drift_alert(s.key, "",
                                         "stepped back from " + ver_text(below) + " to " + ver_text(now));
        say(s, "step-back verified on " + ver_text(now));
      } else {
        say(s, "step-back did not verify either (outcome " + state + ")", "WARN");
      }
    }
  } else if (out.verified) {
    if (const std::optional<double> v = picked_version(s.key)) (void)co_await record_known_good(s.key, *v);
  }
  if (auto it = _P2_THINKING_STATE.find(s.key); it != _P2_THINKING_STATE.end() && it->second.is_object()) {
    std::vector<std::string> missing;
    for (const char* k : {"thinking", "effort"})
      if (it->second.contains(k) && !core::truthy(it->second[k])) missing.push_back(k);
    if (!missing.empty())
      say(s, "set-up left " + (missing.size() == 2 ? missing[0] + " and " + missing[1] : missing[0]) +
                 " unconfirmed — the run goes on",
          "WARN");
  }
  co_return out;
}

// --- the brief ---

asio::awaitable<Delivery> _agent_start_deliver_once(AgentStart s, cdp::PagePtr page, bool force_paste) {
  Delivery d;
  const bool takes_files = s.key == "chatgpt" || s.key == "claude";
  if (takes_files && s.brief_path && !force_paste) {
    std::vector<std::filesystem::path> extras(s.source_paths.begin(), s.source_paths.end());
    bool ok = co_await attach_brief_file(s.browser, page, *s.brief_path, s.key, s.label, extras);
    if (ok) ok = co_await _ensure_brief_attached(s.browser, page, *s.brief_path, s.key, s.label, extras);
    if (ok) ok = co_await type_inline_prompt_with_cua(page, s.browser, s.cua_client, s.key, s.label, s.verbose);
    if (ok) {
      d.delivered = d.attached = d.file_route = true;
      co_return d;
    }
    say(s, "Brief attachment failed — falling back to inline paste", "WARN");
  }
  const std::string text = co_await _augment_brief_with_sources(s.brief, s.source_paths, s.label);
  const std::string head = core::cut_chars(text, 40);
  // The paste counts as delivered when the page made it a file, whether or not the paste's own
  // check said so; the page then still needs the short prompt beside it.
  bool ok = co_await verified_paste_brief(page, text, s.key, s.label);
  d.attached = co_await pasted_as_file(page, s.key, head, text.size());
  if (!ok && !d.attached) {
    ok = co_await cua_paste_fallback(page, s.browser, s.cua_client, text, s.key, s.label, s.verbose);
    d.attached = co_await pasted_as_file(page, s.key, head, text.size());
  }
  ok = ok || d.attached;
  if (d.attached) {
    say(s, "the pasted brief became an attachment in the composer — typing the short prompt");
    (void)co_await type_inline_prompt_with_cua(page, s.browser, s.cua_client, s.key, s.label, s.verbose);
  }
  d.delivered = ok;
  d.rejected = !ok;
  co_return d;
}

asio::awaitable<Delivery> _agent_start_deliver(AgentStart s, cdp::PagePtr page) {
  Delivery d = co_await _agent_start_deliver_once(s, page);
  if (d.delivered) co_return d;
  if (halted(s)) co_return d;
  if (!co_await brief_card(s, d.rejected)) co_return d;
  co_return co_await _agent_start_deliver_once(s, page, true);
}

// --- before Send ---

asio::awaitable<bool> _agent_start_before_send(AgentStart s, cdp::PagePtr page, DeepResearchOutcome dr,
                                               Delivery delivery) {
  if (delivery.file_route) {
    const BriefAttachmentState st = co_await _brief_attachment_state(page, s.brief_path->filename().string());
    if (!st.found || st.processing || _real_err(st)) {
      say(s, std::string("pre-send re-check: brief chip gone (found=") + py(st.found) + ", processing=" +
                 py(st.processing) + ", error='" + st.error + "') — re-attaching before Send",
          "WARN");
      std::vector<std::filesystem::path> extras(s.source_paths.begin(), s.source_paths.end());
      if (!co_await _ensure_brief_attached(s.browser, page, *s.brief_path, s.key, s.label, extras, 2)) {
        if (halted(s) || !co_await brief_card(s, true)) co_return false;
        if (!(co_await _agent_start_deliver_once(s, page)).delivered) co_return false;
      }
    }
  } else if (!delivery.attached) {
    const std::string text = co_await _augment_brief_with_sources(s.brief, s.source_paths, s.label);
    if (!co_await brief_shown(page, text.size())) {
      say(s, "pre-send re-check: the brief is no longer in the composer — pasting it again", "WARN");
      Delivery again = co_await _agent_start_deliver(s, page);
      if (!again.delivered) co_return false;
    }
  }
  const Record mode = co_await ensure_deep_mode_active(page, s.key, s.label, !dr.stepped_back);
  const bool active = mode.is_object() && core::truthy(mode, "active");
  if (!dr.verified && !dr.confirmed && !active)
    control::_park_chat_mode_decision(s.key, s.label, "Deep Research not confirmed before Send");
  co_return true;
}

// --- Send ---

asio::awaitable<bool> _agent_started(cdp::PagePtr page, std::string key) {
  try {
    const std::string url = page->url();
    if ((key == "chatgpt" && url.find("/c/") != std::string::npos) ||
        (key == "claude" && url.find("/chat/") != std::string::npos) ||
        (key == "gemini" && url.find("/app/") != std::string::npos))
      co_return true;
    if (key == "chatgpt") co_return co_await browser::chatgpt::verify_chatgpt_generating(page);
    if (key == "claude") co_return co_await browser::claude::verify_claude_generating(page);
    if (key == "gemini") co_return co_await browser::gemini::verify_gemini_generating(page);
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }
  co_return false;
}

asio::awaitable<bool> _agent_start_send_once(AgentStart s, cdp::PagePtr page, double confirm_s) {
  bool sent = false;
  try {
    sent = co_await control::_send_by_button(page);
  } catch (...) {
    say(s, "send press failed: " + browser::ordinary_failure_text(), "WARN");
  }
  co_await core::sleep_for(1s);
  if (co_await composer_length(page) > 0 && s.cua_client) {
    say(s, "text still in the composer after Send — computer use presses Send");
    browser::HotspotStep step;
    step.hotspot_id = "click-send";
    step.phase = 2;
    step.platform = s.key;
    step.current_step = "click_send";
    step.context_hint = "the message is already typed in the composer; press Send once";
    step.mission_prompt = std::string(outside::prompts::PROMPT_CLICK_SEND);
    core::llm::AnthropicClient client = *s.cua_client;
    auto browser = s.browser;
    auto key = s.key;
    const bool verbose = s.verbose;
    step.cua_coro_factory = [client, browser, key, page, verbose] {
      return setup_mission(client, browser, std::string(outside::prompts::PROMPT_CLICK_SEND),
                           "Click the Send button once. Do not type.", key, page, verbose);
    };
    try {
      (void)co_await browser::_shadow_observed_cua(page, std::move(step));
      sent = true;
    } catch (...) {
      say(s, "computer-use Send failed: " + browser::ordinary_failure_text(), "WARN");
    }
  }
  for (double waited = 0;; waited += 1) {
    if (co_await _agent_started(page, s.key)) co_return true;
    if (waited + 1 > confirm_s) break;
    co_await core::sleep_for(1s);
  }
  if (!sent) say(s, "no send button could be pressed", "WARN");
  co_return false;
}

asio::awaitable<bool> _agent_start_send(AgentStart s, cdp::PagePtr page) {
  if (co_await _agent_start_send_once(s, page)) co_return true;
  if (s.key != "gemini") {
    say(s, "the brief was not sent", "WARN");
    if (!halted(s) && co_await brief_card(s, false)) co_return co_await _agent_start_send_once(s, page);
    co_return false;
  }
  if (co_await _try_inpage_retry_on_research_fail(page, s.key, s.label) && co_await _agent_started(page, s.key))
    co_return true;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (halted(s)) co_return false;
    say(s, "Gemini did not start — re-submit " + std::to_string(attempt) + "/2", "WARN");
    if (!co_await brief_shown(page, 1)) (void)co_await _agent_start_deliver_once(s, page);
    if (co_await _agent_start_send_once(s, page)) co_return true;
    const std::string mode = co_await _dr_outcome_state(page, s.key);
    if (mode == "off" && !control::_controls.chat_mode_pending.count(s.key))
      control::_park_chat_mode_decision(s.key, s.label,
                                        "Deep Research off after " + std::to_string(attempt) + " re-submit(s)");
  }
  control::fail_agent("gemini", std::string(control::_GEMINI_CANT_START.first),
                      {.details = std::string(control::_GEMINI_CANT_START.second)});
  co_return false;
}

// --- the whole start ---

asio::awaitable<std::pair<cdp::PagePtr, bool>> start_agent_no_gemini_wait(
    browser::BrowserPtr browser, const core::llm::AnthropicClient* cua_client, std::string url,
    std::string prompt_system, std::string prompt_user, std::string brief, std::string label, std::string platform,
    bool verbose, std::optional<std::filesystem::path> brief_path, std::optional<std::vector<std::string>> source_paths,
    cdp::PagePtr reuse_page) {
  AgentStart s;
  s.browser = std::move(browser);
  s.cua_client = cua_client;
  s.url = std::move(url);
  s.prompt_system = std::move(prompt_system);
  s.prompt_user = std::move(prompt_user);
  s.brief = std::move(brief);
  s.label = std::move(label);
  s.platform = std::move(platform);
  s.key = core::to_lower_ascii(s.platform);
  s.verbose = verbose;
  s.brief_path = std::move(brief_path);
  s.source_paths = source_paths.value_or(std::vector<std::string>{});
  s.reuse_page = std::move(reuse_page);

  auto unsent = [&s](cdp::PagePtr page) {
    control::_controls.chat_mode_pending.erase(s.key);
    return std::make_pair(std::move(page), false);
  };

  cdp::PagePtr page = co_await _agent_start_tab(s);
  if (halted(s)) co_return unsent(page);
  if (!co_await _agent_start_walls(s, page)) co_return unsent(page);
  if (halted(s)) co_return unsent(page);
  const DeepResearchOutcome dr = co_await _agent_start_deep_research(s, page);
  if (halted(s)) co_return unsent(page);
  const Delivery delivery = co_await _agent_start_deliver(s, page);
  if (!delivery.delivered || halted(s)) co_return unsent(page);
  if (!co_await _agent_start_before_send(s, page, dr, delivery)) co_return unsent(page);
  if (halted(s)) co_return unsent(page);
  if (!co_await _agent_start_send(s, page)) co_return unsent(page);
  control::_runtime.register_page(s.key, page, page->url());
  say(s, "research started — tab registered");
  co_return std::make_pair(page, true);
}

}  // namespace zv::phases
