#include "phases/phase1/phase1.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "browser/chatgpt/generation.hpp"
#include "browser/chatgpt/tier.hpp"
#include "browser/cua/agent_loop.hpp"
#include "browser/cua/hotspot.hpp"
#include "browser/cua/hotspot_hints.hpp"
#include "browser/cua/verify_loop.hpp"
#include "browser/observers.hpp"
#include "cloud/events.hpp"
#include "control/controls.hpp"
#include "control/decisions.hpp"
#include "control/failure_cards.hpp"
#include "control/login_pause.hpp"
#include "control/pro_alerts.hpp"
#include "control/runtime.hpp"
#include "control/signin.hpp"
#include "core/console.hpp"
#include "core/state.hpp"
#include "core/log_text.hpp"
#include "core/loop.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "outside/models.hpp"
#include "outside/prompts.hpp"
#include "phases/extraction/chatgpt_ladder.hpp"
#include "phases/hv/clearance.hpp"
#include "phases/phase1/composer.hpp"
#include "phases/poller/poller.hpp"

namespace zv::phases {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using core::llm::AnthropicClient;

constexpr const char* kAgent = "chatgpt";
constexpr const char* kLabel = "ChatGPT";

Clock::duration g_select_pro_timeout = 180s;
BriefExtractor g_extractor;

// The brief is far shorter than a research report: the conversion takes any text, and the
// phase's own floors (100 and 500 characters) judge it.
asio::awaitable<std::string> extract_brief(cdp::PagePtr page) {
  if (g_extractor) co_return co_await g_extractor(std::move(page));
  co_return co_await extract_chatgpt_response(std::move(page), nullptr, nullptr, kLabel, false, 0, true);
}

std::string home_page() { return std::string(core::_LOGIN_SERVICES[0].home_page); }

void progress(const std::string& status, const std::string& text) {
  cloud::emit_event("agent_progress", Record(1), kAgent,
                    Record{{"status", status}, {"progress", text}});
}

asio::awaitable<void> pause(Clock::duration d) { co_await core::wait_clock().sleep(d); }

std::string lower(std::string_view s) { return core::to_lower_ascii(s); }

bool says_no_pro(const std::string& last) {
  return last.find("no pro") != std::string::npos ||
         last.find("not available") != std::string::npos;
}

std::string answer_text(const Record& result) {
  if (!result.is_object()) return {};
  auto it = result.find("text");
  return it != result.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A computer-use mission of phase 1: the loop's record, under `bound` when one is given.
asio::awaitable<Record> p1_mission(browser::BrowserPtr browser, AnthropicClient client,
                                   std::string system, std::string user, int max_iterations,
                                   bool verbose, std::optional<Clock::duration> bound) {
  browser::AgentLoopOptions opts;
  opts.model = outside::models::CUA_MODEL;
  opts.max_iterations = max_iterations;
  opts.verbose = verbose;
  auto loop = browser::agent_loop(client, browser, std::move(system), std::move(user), opts);
  if (!bound) co_return co_await std::move(loop);
  co_return co_await core::with_timeout(std::move(loop), *bound);
}

browser::CuaFactory mission(const Phase1Args& a, std::string_view system, std::string user,
                            int max_iterations, std::optional<Clock::duration> bound = {}) {
  return [browser = a.browser, client = *a.cua_client, system = std::string(system),
          user = std::move(user), max_iterations, verbose = a.verbose, bound] {
    return p1_mission(browser, client, system, user, max_iterations, verbose, bound);
  };
}

// A "1a-" hotspot step of phase 1 on ChatGPT.
browser::HotspotStep p1_step(std::string hotspot_id, std::string current_step, std::string hint,
                             std::string outcome, browser::CuaFactory factory,
                             std::string_view mission_prompt) {
  browser::HotspotStep step;
  step.hotspot_id = std::move(hotspot_id);
  step.phase = Record(1);
  step.platform = kAgent;
  step.current_step = std::move(current_step);
  step.context_hint = std::move(hint);
  step.expected_outcome = std::move(outcome);
  step.cua_coro_factory = std::move(factory);
  step.mission_prompt = std::string(mission_prompt);
  return step;
}

// Whether ChatGPT generates on the work tab, checked every 3 s up to `max_retries` times.
asio::awaitable<bool> generation_started(const Phase1Args& a, std::string label, int max_retries) {
  browser::VerifyOptions vo;
  vo.browser = a.browser;
  vo.cua_client = a.cua_client;
  vo.max_retries = max_retries;
  vo.interval = 3;
  vo.verbose = a.verbose;
  co_return co_await browser::wait_until_verified(&browser::chatgpt::verify_chatgpt_generating,
                                                  a.browser->page, std::move(label), vo);
}

std::string expected_select_pro() {
  Record hint = browser::_p1_select_pro_hotspot();
  auto it = hint.is_object() ? hint.find("expected_outcome") : hint.end();
  return it != hint.end() && it->is_string() ? it->get<std::string>() : std::string();
}

browser::HotspotStep select_pro_step(const Phase1Args& a, bool rerun) {
  const std::string tier_mission = browser::chatgpt::_p1_tier_mission();
  auto step = p1_step(
      "1a-select-pro", rerun ? "reselect_effort_tier_after_downgrade" : "select_effort_tier",
      rerun ? "post-select DOM confirm saw a non-Pro mode \u2014 re-select. " + tier_mission
            : tier_mission + " Use the model picker.",
      expected_select_pro(),
      mission(a, outside::prompts::PROMPT_SELECT_PRO, tier_mission, 15, g_select_pro_timeout),
      outside::prompts::PROMPT_SELECT_PRO);
  step.act_timeout_s = 150;
  return step;
}

// "TimeoutError" for a time-out, else the error's own type name.
std::string error_type(const std::exception& e) {
  if (dynamic_cast<const core::TimeoutError*>(&e)) return "TimeoutError";
  return browser::_error_type_name(e);
}

// The Pro-required card and pause. "stop", "retry" or "continue".
asio::awaitable<std::string> pro_required_pause(const std::string& last) {
  auto& controls = control::_controls;
  core::log("Phase 1: Pro mode not available (cua verdict: " +
                core::quoted_form(core::cut_chars(last, 120)) +
                ") \u2014 Phase 0 was skipped or Pro was revoked; surfacing alert",
            "WARN");
  control::_emit_pro_required_alert(1, kAgent, "phase1/setup_pro_backstop");
  // The card's Retry is its own: the phase budget leaves it alone.
  control::AwaitingUser awaiting(controls);
  controls.request_pause("pro_required");
  cloud::emit_event("pipeline_paused", Record(1), {}, Record{{"reason", "pro_required"}});
  co_await controls.wait_if_paused();
  // The run's end announces the stop (once, and never an update's) and ends the card.
  if (controls.is_stop()) {
    core::log("Phase 1: stop heard during pro_required");
    co_return "stop";
  }
  if (controls.consume_retry_phase(Record(1))) {
    core::log("Phase 1: user clicked Retry on pro_required \u2014 re-running Pro selector");
    cloud::emit_event("pipeline_resumed", Record(1), {}, Record{{"reason", "pro_retry"}});
    co_return "retry";
  }
  const bool chose_free = controls.consume_continue_anyway();
  controls.pro_warning_acknowledged = true;
  core::log("Phase 1: user opted into Free \u2014 proceeding with Free-tier brief");
  control::_clear_pro_required_alerts(1);
  cloud::emit_event("pipeline_resumed", Record(1), {},
                    Record{{"reason", chose_free ? "continue_with_free" : "resume"}});
  co_return "continue";
}

asio::awaitable<void> confirm_extended_pro(const Phase1Args& a) {
  std::string epc = "unsure";
  try {
    epc = co_await browser::chatgpt::_chatgpt_extended_pro_confirm(a.browser->page);
  } catch (const std::exception&) {
    core::rethrow_if_cancelled();
    epc = "unsure";
  }
  if (epc != "downgrade") {
    core::log("[Phase1] Post-select Extended-Pro confirm: " + epc + " (proceeding)");
    co_return;
  }
  core::log("[Phase1] Post-select confirm: ChatGPT shows a non-Pro thinking mode (Instant/Auto) "
            "with no Extended-Pro marker \u2014 silently re-running the Pro+Extended selector ONCE",
            "WARN");
  try {
    co_await browser::_shadow_observed_cua(a.browser->page, select_pro_step(a, true));
  } catch (const std::exception& e) {
    core::rethrow_if_cancelled();
    core::log("[Phase1] Extended-Pro re-run did not complete (" + error_type(e) +
              ") \u2014 proceeding (fail-open)");
  }
  try {
    auto epc2 = co_await browser::chatgpt::_chatgpt_extended_pro_confirm(a.browser->page);
    core::log("[Phase1] Post re-run Extended-Pro confirm: " + epc2);
  } catch (const std::exception&) {
    core::rethrow_if_cancelled();
  }
}

// The work tab's sign-in pause: false when the phase ends there ("stop", or "skipped" with
// `skipped_line`).
asio::awaitable<bool> login_pause_passes(cdp::PagePtr page, std::string skipped_line) {
  auto verdict = co_await control::_work_tab_login_pause(page, kAgent, 1, kLabel, home_page());
  if (verdict == "stop") co_return false;
  if (verdict == "skipped") {
    core::log(skipped_line);
    co_return false;
  }
  co_return true;
}

}  // namespace

void _set_select_pro_timeout_for_tests(Clock::duration d) { g_select_pro_timeout = d; }
void _set_brief_extractor_for_tests(BriefExtractor extractor) { g_extractor = std::move(extractor); }

std::string _p1_prompt(const std::string& topic, const std::string& feedback) {
  std::string prompt =
      "Please create a detailed research report brief for a deep research LLM agent that covers "
      "this topic: " +
      topic +
      ". Be as thorough as you can. Simply output the research brief, no preamble or "
      "post-amble. I just need something I can copy and paste into a research agent LLM.";
  if (!feedback.empty()) prompt += "\n\nUSER FEEDBACK (incorporate this): " + feedback;
  return prompt;
}

std::string _p1_followup(const std::string& extra_context) {
  return "Please update and improve the research brief above to also incorporate the following "
         "additional context from the user:\n\n" +
         extra_context + "\n\nOutput the complete updated research brief. No preamble.";
}

asio::awaitable<bool> _p1_select_tier(const Phase1Args& a) {
  auto& controls = control::_controls;
  std::string tier = "unsure";
  progress("selecting_model", "Selecting ChatGPT's highest reasoning tier\u2026");
  try {
    browser::chatgpt::EffortTierCall call;
    call.label = kLabel;
    call.phase = 1;
    tier = co_await browser::chatgpt::_chatgpt_select_effort_tier(a.browser->page, call);
  } catch (const std::exception& e) {
    core::rethrow_if_cancelled();
    core::log(std::string("Phase 1: DOM tier picker errored (") + e.what() +
              ") \u2014 falling through to Vision/CUA");
    tier = "unsure";
  }
  const bool tier_ok = tier == "already" || tier == "selected";
  bool claimed = false;
  if (tier_ok)
    core::log("Phase 1: model tier settled by the DOM rung (" + tier +
              ") \u2014 not running the Vision/CUA selector for it");

  if (a.cua_client && !tier_ok) {
    int silent_retries = 0;
    while (true) {
      core::log("Selecting ChatGPT's highest reasoning tier via Vision/CUA...");
      progress("selecting_model", "Selecting ChatGPT's highest reasoning tier\u2026");
      Record result;
      try {
        result = co_await browser::_shadow_observed_cua(a.browser->page, select_pro_step(a, false));
      } catch (const core::TimeoutError&) {
        core::log("Phase 1: Pro+Extended Thinking selection timed out (180s) \u2014 proceeding "
                  "without explicit Pro upgrade",
                  "WARN");
        result = Record{{"text", "no pro available (cua_timeout)"}};
      }
      const std::string last = lower(answer_text(result));
      if (!says_no_pro(last)) {
        claimed = true;
        break;
      }
      if (controls.pro_warning_acknowledged) {
        core::log("Phase 1: Pro unavailable \u2014 user opted into Free at Phase 0 (continuing)");
        break;
      }
      if (silent_retries < _PRO_SILENT_RETRY_MAX) {
        ++silent_retries;
        core::log("Phase 1: Pro selector returned no-Pro (verdict: " +
                  core::quoted_form(core::cut_chars(last, 80)) + ") \u2014 silent retry " +
                  std::to_string(silent_retries) + "/" + std::to_string(_PRO_SILENT_RETRY_MAX) +
                  " before escalating");
        co_await pause(2s);
        continue;
      }
      auto page = a.browser->page;
      if (auto wall = co_await control::_work_tab_signed_out(page, kAgent, kLabel)) {
        core::log("Phase 1: ChatGPT shows " + *wall +
                      " \u2014 the no-Pro verdict is a signed-out session; surfacing login_required",
                  "WARN");
        if (!co_await login_pause_passes(page, "Phase 1: ChatGPT skipped at the mid-P1 login "
                                               "pause \u2014 caller collects a manual brief"))
          co_return false;
        continue;
      }
      auto choice = co_await pro_required_pause(last);
      if (choice == "stop") co_return false;
      if (choice == "retry") continue;
      break;
    }
  }
  if (tier_ok)
    core::log("[Phase1] Tier confirmed by the DOM rung (" + tier +
              ") \u2014 skipping the post-select confirm (it re-reads the same trigger)");
  if (a.cua_client && claimed) co_await confirm_extended_pro(a);
  co_return true;
}

asio::awaitable<std::vector<std::string>> _p1_attach_pdfs(const Phase1Args& a) {
  std::vector<std::string> unattached;
  const size_t total = a.pdf_paths.size();
  for (size_t i = 0; i < total; ++i) {
    const std::string& pdf = a.pdf_paths[i];
    const std::string name = std::filesystem::path(pdf).filename().string();
    core::log("Attaching PDF: " + name);
    progress("attaching_pdf", total > 1 ? "Attaching " + name + " (" + std::to_string(i + 1) +
                                              "/" + std::to_string(total) + ")\u2026"
                                        : "Attaching " + name + "\u2026");
    bool attached = co_await attach_pdf_chatgpt(a.browser, pdf);
    if (!attached && a.cua_client) {
      core::log("Trying CUA for PDF attachment...");
      // The chooser count says whether the mission's click reached a file chooser that took
      // the file; the mission's own answer does not.
      const long long before = a.browser->_chooser_files_set;
      a.browser->set_upload_file(pdf);
      auto step = p1_step(
          "1a-attach-pdf", "attach_brief_pdf",
          "click ChatGPT's attach / + / paperclip control to open the file picker (the OS "
          "dialog auto-selects the file) \u2014 do NOT try to drive the native file dialog "
          "yourself",
          "the brief PDF is attached to the composer",
          mission(a, outside::prompts::PROMPT_ATTACH_PDF,
                  "Attach the file. The file dialog will auto-select it \u2014 just click the "
                  "attachment button.",
                  10),
          outside::prompts::PROMPT_ATTACH_PDF);
      try {
        co_await browser::_shadow_observed_cua(a.browser->page, std::move(step));
      } catch (...) {
        a.browser->clear_upload_file();
        throw;
      }
      attached = a.browser->_chooser_files_set > before;
      a.browser->clear_upload_file();
    }
    if (!attached) {
      core::log("Phase 1: PDF not attached: " + name, "WARN");
      unattached.push_back(pdf);
    }
  }
  co_return unattached;
}

namespace {

// The user's decision at a phase-1 card: a result to return (the restarted phase's, or no
// value after a stop), or none to go on.
struct CardOutcome {
  bool decided = false;
  std::optional<Phase1Result> result;
};

// A card without a retry left still waits for the user's answer (Skip or Stop). `taken` is
// context the brief on the card took in: a Retry starts from the topic again, so it goes back
// to the buffer first, for the new brief or, failing that, for phase 2.
asio::awaitable<CardOutcome> phase1_card(const Phase1Args& a, const std::string& title,
                                         const std::string& details, const std::string& log_head,
                                         const std::string& reason, std::optional<long long> chars,
                                         std::string taken = std::string()) {
  const int retries_left = std::max(0, P1_MAX_USER_RETRIES - a._retry_count);
  control::FailPhaseArgs card;
  card.title = title;
  card.details = details;
  card.agent = kAgent;
  card.can_retry = retries_left > 0;
  // Whatever the answer, the run does not end in error here: a skip or no retry left goes on,
  // a retry starts the phase again, a stop ends the run as the user's.
  card.mark_run_errored = false;
  control::fail_phase(1, std::move(card));
  const std::string decision = co_await control::_controls.await_phase_decision(1);
  core::log(log_head + decision);
  if (decision == "stop") {
    CardOutcome stopped;
    stopped.decided = true;
    co_return stopped;
  }
  if (decision != "retry" || retries_left <= 0) co_return CardOutcome{};
  try {
    Record data{{"reason", reason}, {"attempt", a._retry_count + 2}};
    if (chars) data["chars"] = *chars;
    cloud::emit_event("phase_restart", Record(1), {}, std::move(data));
  } catch (const std::exception&) {
    core::rethrow_if_cancelled();
  }
  if (chars)
    core::log("Phase 1: User requested retry (attempt " + std::to_string(a._retry_count + 2) +
              "/" + std::to_string(P1_MAX_USER_RETRIES + 1) + ")");
  // The context the short brief took goes back to the buffer for the retried run, its note of
  // that chat with it: it is counted once, in the chat it goes into next.
  if (!taken.empty() && !control::_controls.note_text_back_to_buffer(taken))
    control::_controls.return_context(taken);
  Phase1Args again = a;
  again._retry_count = a._retry_count + 1;
  CardOutcome out;
  out.decided = true;
  out.result = co_await run_phase1(std::move(again));
  co_return out;
}

Record card_button(std::string_view id, std::string_view label, std::string_view style,
                   std::string_view action) {
  return Record{{"id", id},
                {"label", label},
                {"style", style},
                {"command", Record{{"action", action}, {"phase", 1}}}};
}

// The short brief on the last attempt: nothing is left to offer, so the user is told and the
// run goes on with it.
void short_brief_notice() {
  control::DecisionArgs n;
  n.phase = 1;
  n.alert_id = "phase1_brief_short";
  n.title = "The brief looks unusually short";
  n.details = "ChatGPT's brief came back much shorter than expected. No retries are left, so the run goes on with it.";
  n.actions = Record::array();
  n.recoverability = "recoverable";
  n.event_name = "pipeline_warning";
  n.dismissible = true;
  n.extra = Record{{"alertType", "warn"}, {"message", "The brief looks unusually short"}};
  control::emit_decision(std::move(n));
}
// The brief as the page shows it, read again (up to P1_EXTRACT_RETRY_MAX times, 3 minutes
// apart) while it is under 100 characters. False on a stop.
asio::awaitable<bool> read_brief(const Phase1Args& a, std::string& brief, std::string& chat_url) {
  auto& controls = control::_controls;
  brief = co_await extract_brief(a.browser->page);
  chat_url = a.browser->current_url();
  long long brief_len = static_cast<long long>(core::char_count(brief));
  int attempt = 0;
  while (brief_len < 100 && attempt < P1_EXTRACT_RETRY_MAX) {
    if (controls.is_stop()) {
      core::log("Phase 1: stop requested during extraction-retry \u2014 aborting");
      co_return false;
    }
    ++attempt;
    core::log("Phase 1: brief generated but extraction empty (" + std::to_string(brief_len) +
                  " chars) \u2014 re-pulling HTML\u2192MD in " +
                  std::to_string(P1_EXTRACT_RETRY_GAP_SEC / 60) + " min (attempt " +
                  std::to_string(attempt) + "/" + std::to_string(P1_EXTRACT_RETRY_MAX) + ")",
              "WARN");
    for (int waited = 0; waited < P1_EXTRACT_RETRY_GAP_SEC && !controls.is_stop(); waited += 5)
      co_await pause(std::chrono::seconds(std::min(5, P1_EXTRACT_RETRY_GAP_SEC - waited)));
    if (controls.is_stop()) {
      core::log("Phase 1: stop requested during extraction-retry wait \u2014 aborting");
      co_return false;
    }
    std::string again;
    try {
      again = co_await extract_brief(a.browser->page);
    } catch (const std::exception& e) {
      core::rethrow_if_cancelled();
      core::log(std::string("Phase 1: extraction re-pull errored (") + e.what() + ") \u2014 " +
                    (attempt < P1_EXTRACT_RETRY_MAX ? "retrying" : "giving up"),
                "WARN");
      again.clear();
    }
    const long long again_len = static_cast<long long>(core::char_count(again));
    if (again_len > brief_len) {
      core::log("Phase 1: extraction re-pull recovered " + std::to_string(again_len) +
                " chars (was " + std::to_string(brief_len) + ")");
      brief = std::move(again);
      brief_len = again_len;
      try {
        chat_url = a.browser->current_url();
      } catch (const std::exception&) {
      }
    }
  }
  co_return true;
}

enum class FollowUp { updated, stands, skipped };

// Sends the user's context as a follow-up and waits for the updated brief: `updated` when it
// is there to read; `stands` when the follow-up did not start generating, stalled or ran out
// of time (the brief read before it then stands); `skipped` when the user skipped the phase
// while it was written.
asio::awaitable<FollowUp> send_followup(const Phase1Args& a, const std::string& extra_ctx) {
  core::log("Phase 1: Injecting user context as follow-up (" +
            std::to_string(core::char_count(extra_ctx)) + " chars)");
  progress("refining", "Incorporating user input: " + core::cut_chars(extra_ctx, 80) + "...");
  const std::string followup = _p1_followup(extra_ctx);
  const bool submitted = co_await submit_chatgpt_direct(a.browser, followup);
  if (!submitted && a.cua_client) {
    auto step = p1_step(
        "1a-submit", "submit_followup_prompt",
        "a follow-up prompt is in the composer \u2014 click Send to submit it",
        "the follow-up prompt is submitted and ChatGPT regenerates",
        mission(a, outside::prompts::PROMPT_SUBMIT_FALLBACK,
                "Submit this follow-up prompt to ChatGPT:\n\n" + core::cut_chars(followup, 500), 10),
        outside::prompts::PROMPT_SUBMIT_FALLBACK);
    co_await browser::_shadow_observed_cua(a.browser->page, std::move(step));
  }
  co_await pause(5s);
  const bool verified = co_await generation_started(a, "Phase1-followup", 10);
  if (!verified) {
    core::log("Phase 1: Follow-up may not have triggered generation \u2014 using original brief",
              "WARN");
    co_return FollowUp::stands;
  }
  core::log("Phase 1: Waiting for updated brief...");
  PollArgs poll_args;
  poll_args.page = a.browser->page;
  poll_args.verify_fn = &browser::chatgpt::verify_chatgpt_generating;
  poll_args.label = "Phase1-followup";
  poll_args.poll_interval = static_cast<double>(core::POLL_PRO);
  poll_args.max_wait_min = 15;
  poll_args.browser = a.browser;
  poll_args.cua_client = a.cua_client;
  poll_args.verbose = a.verbose;
  poll_args.phase = 1;
  SinglePagePoll poll(std::move(poll_args));
  try {
    if (co_await poll.run()) co_return FollowUp::updated;
  } catch (const browser::_BriefStreamStalled& e) {
    core::log(std::string("Phase 1 followup stalled \u2014 using pre-followup brief: ") + e.what(),
              "WARN");
  }
  co_return poll.phase_skipped ? FollowUp::skipped : FollowUp::stands;
}

}  // namespace

asio::awaitable<std::string> _p1_still_writing_card() {
  const std::string mins = std::to_string(core::MAX_WAIT_PRO);
  control::FailPhaseArgs card;
  card.title = "ChatGPT is still writing the brief";
  card.details = "ChatGPT has been writing the brief for " + mins +
                 " minutes and is still going. Wait longer for it to finish, or write your own "
                 "brief.";
  card.agent = kAgent;
  card.actions = Record::array({card_button("retry", "Wait longer", "primary", "retry_phase"),
                                // At the terminal nobody can type a brief: the key ends the run.
                                card_button("skip", core::_cli_mode ? "End the run" : "Write my own", "default",
                                            "skip_phase")});
  card.mark_run_errored = false;
  control::fail_phase(1, std::move(card));
  const std::string decision = co_await control::_controls.await_phase_decision(1);
  core::log("Phase 1 still-writing decision: " + decision);
  co_return decision == "retry" || decision == "stop" ? decision : std::string("skip");
}

asio::awaitable<std::optional<Phase1Result>> _p1_wait_and_accept(
    const Phase1Args& a, std::vector<std::string> unattached_pdfs) {
  auto& controls = control::_controls;
  // The brief the user writes: no page text is taken for it.
  auto user_writes = [&]() {
    Phase1Result r;
    r.unattached_pdfs = unattached_pdfs;
    r.user_writes_brief = true;
    return r;
  };
  core::log("Polling for response (every " + std::to_string(core::POLL_PRO) + "s)...");
  bool completed = false;
  bool skipped = false;
  for (;;) {
    std::optional<std::string> stalled;
    bool still_writing = false;
    PollArgs poll_args;
    poll_args.page = a.browser->page;
    poll_args.verify_fn = &browser::chatgpt::verify_chatgpt_generating;
    poll_args.label = "Phase1";
    poll_args.poll_interval = static_cast<double>(core::POLL_PRO);
    poll_args.max_wait_min = static_cast<double>(core::MAX_WAIT_PRO);
    poll_args.browser = a.browser;
    poll_args.cua_client = a.cua_client;
    poll_args.verbose = a.verbose;
    poll_args.phase = 1;
    SinglePagePoll poll(std::move(poll_args));
    try {
      completed = co_await poll.run();
    } catch (const _PollLimitReached& e) {
      stalled = e.what();
      still_writing = true;
    } catch (const browser::_BriefStreamStalled& e) {
      stalled = e.what();
    }
    if (!stalled) {
      skipped = poll.phase_skipped;
      break;
    }
    if (still_writing) {
      // Not finished and not stalled: ChatGPT is still writing. What it has written so far is
      // no brief; the user waits on or writes their own.
      core::log("Phase 1: brief still being written \u2014 " + *stalled, "WARN");
      const std::string decision = co_await _p1_still_writing_card();
      if (decision == "stop") co_return std::nullopt;
      if (decision == "retry") {
        core::log("Phase 1: waiting longer for the brief");
        continue;
      }
      control::_runtime.unregister_page(kAgent, "stalled-skipped");
      core::log("Phase 1: user writes the brief \u2014 the unfinished answer is not taken");
      co_return user_writes();
    }
    core::log("Phase 1: brief stream stalled \u2014 " + *stalled, "WARN");
    control::_runtime.unregister_page(kAgent, "stalled");
    auto out = co_await phase1_card(
        a, "ChatGPT stopped responding",
        "ChatGPT stalled while writing the brief. Retry to start the brief over, or Skip and "
        "write your own.",
        "Phase 1 stall decision: ", "user_retry_brief_stall", std::nullopt);
    if (out.decided) co_return out.result;
    control::_runtime.unregister_page(kAgent, "stalled-skipped");
    core::log("Phase 1: user writes the brief \u2014 the stalled answer is not taken");
    co_return user_writes();
  }
  control::_runtime.unregister_page(kAgent, completed ? "done" : "stalled-skipped");
  if (!completed) {
    // The wait ended early (a stop, a skip, the tab gone, a restart asked for): whatever the
    // page shows is no finished brief.
    if (controls.is_stop()) co_return std::nullopt;
    if (skipped) {
      // The user skipped the phase while ChatGPT wrote: as "Write my own" at the card.
      core::log("Phase 1: user skipped the phase while the brief was being written \u2014 the user writes the brief");
      co_return user_writes();
    }
    core::log("Phase 1: the wait for the brief ended before it finished \u2014 no brief taken", "WARN");
    Phase1Result r;
    try {
      r.url = a.browser->current_url();
    } catch (const std::exception&) {
    }
    r.unattached_pdfs = std::move(unattached_pdfs);
    co_return r;
  }

  // The brief is read (and re-read while too short) before any follow-up: once a follow-up is
  // sent, the page's last answer is the follow-up's.
  std::string brief, chat_url;
  if (!co_await read_brief(a, brief, chat_url)) co_return std::nullopt;

  // Context the user added during the wait goes out as a follow-up; peek and pop back to back.
  // When the follow-up does not give an updated brief, the brief read before it stands and
  // the context goes back to the buffer for the next phase, as it does on every way out that
  // does not use it (a skip, a stop, the budget's cancellation).
  std::string followed_up;  // the context the brief took in
  // The user chose to write the brief (the line is drawn, or a skip of the phase waits) while
  // the brief was read: what they sent stays in the buffer, the brief after the line included,
  // and nothing more goes into ChatGPT's chat.
  if (controls.brief_line_drawn() || controls.skipped_phases.count(1)) {
    controls.consume_phase_skip(Record(1));
    core::log("Phase 1: user chose to write the brief as it finished — ChatGPT's brief is not taken");
    co_return user_writes();
  }
  if (!controls.peek_extra_context().empty()) {
    // Noted as it leaves the buffer: the brief stage counts it in ChatGPT's chat until it goes
    // back, and the run folder keeps it meanwhile.
    auto taken = controls.pop_into_note();
    const std::string extra_ctx = std::move(taken.first);
    const std::uint64_t note = taken.second;
    if (!extra_ctx.empty()) {
      bool updated = false;
      FollowUp sent = FollowUp::stands;
      try {
        sent = co_await send_followup(a, extra_ctx);
        if (sent == FollowUp::updated) {
          std::string again, again_url;
          if (!co_await read_brief(a, again, again_url)) {
            controls.note_back_to_buffer(note);
            co_return std::nullopt;
          }
          if (core::char_count(again) >= 100) {
            brief = std::move(again);
            chat_url = std::move(again_url);
            updated = true;
          } else {
            core::log("Phase 1: the updated brief could not be read \u2014 using the brief before it",
                      "WARN");
          }
        }
      } catch (...) {
        controls.note_back_to_buffer(note);
        throw;
      }
      if (!updated) controls.note_back_to_buffer(note);
      if (updated) {
        controls.note_landed(note);
        followed_up = extra_ctx;
      }
      if (sent == FollowUp::skipped) {
        // The user skipped the phase while ChatGPT reworked the brief: as a skip on the main
        // poll, the user writes the brief, and the context waits for phase 2.
        core::log("Phase 1: user skipped the phase during the follow-up \u2014 the user writes the brief");
        co_return user_writes();
      }
    }
  }
  const long long brief_len = static_cast<long long>(core::char_count(brief));

  if (!brief.empty() && brief_len >= 100 && brief_len < 500) {
    if (a._retry_count >= P1_MAX_USER_RETRIES) {
      short_brief_notice();
    } else {
      auto out = co_await phase1_card(
          a, "The brief looks unusually short",
          "ChatGPT's brief came back much shorter than expected. Retry to regenerate it, or "
          "continue with it.",
          "Phase 1 brief-short decision: ", "user_retry_brief_short", brief_len, followed_up);
      if (out.decided) co_return out.result;
    }
  }

  if (!brief.empty() && brief_len > 100) {
    core::log("Brief extracted: " + std::to_string(brief_len) + " chars");
  } else {
    core::log("Brief too short (" + std::to_string(brief_len) + " chars)", "WARN");
  }
  co_return Phase1Result{brief, chat_url, std::move(unattached_pdfs)};
}

asio::awaitable<std::optional<Phase1Result>> run_phase1(Phase1Args a) {
  const std::string rule(60, '=');
  core::log(rule);
  core::log("PHASE 1: Research Brief Generation (ChatGPT Pro + Extended Thinking)");
  core::log(rule);
  progress("starting", "Opening ChatGPT\u2026");
  co_await a.browser->navigate(home_page());
  co_await pause(3s);

  auto page = a.browser->page;
  if (co_await control::_work_tab_signed_out(page, kAgent, kLabel)) {
    if (!co_await login_pause_passes(page, "Phase 1: ChatGPT skipped at the work-tab login "
                                           "pause \u2014 caller collects a manual brief"))
      co_return std::nullopt;
  }
  try {
    co_await browser::inject_agent_observer(page, kAgent);
  } catch (const std::exception&) {
    core::rethrow_if_cancelled();
  }
  if (a.cua_client) {
    progress("verifying", "Checking for CAPTCHA / human-verification gate\u2026");
    if (!co_await check_hv_gate(a.browser, a.cua_client, kAgent, kLabel, 1, a.verbose)) {
      core::log("Phase 1: HV gate could not be cleared \u2014 aborting phase", "ERROR");
      co_return std::nullopt;
    }
  }

  if (!co_await _p1_select_tier(a)) co_return std::nullopt;
  std::vector<std::string> unattached = co_await _p1_attach_pdfs(a);

  try {
    std::optional<AnthropicClient> client;
    if (a.cua_client) client = *a.cua_client;
    co_await browser::chatgpt::_chatgpt_clear_deep_research(a.browser, client, a.verbose);
  } catch (const std::exception& e) {
    core::rethrow_if_cancelled();
    core::log(std::string("Phase 1: clear-Deep-Research step errored (") + e.what() +
                  ") \u2014 proceeding",
              "WARN");
  }

  const std::string prompt = _p1_prompt(a.topic, a.feedback);
  if (!a.feedback.empty())
    core::log("Phase 1: Injecting user feedback: " + core::cut_chars(a.feedback, 100));
  progress("submitting", "Submitting the research-brief prompt\u2026");
  if (!co_await submit_chatgpt_direct(a.browser, prompt) && a.cua_client) {
    core::log("Falling back to CUA for submit...");
    auto step = p1_step(
        "1a-submit", "submit_brief_prompt",
        "the brief prompt is in the composer \u2014 click Send to submit it (the DOM submit "
        "already failed once)",
        "the research-brief prompt is submitted and ChatGPT starts generating",
        mission(a, outside::prompts::PROMPT_SUBMIT_FALLBACK,
                "Submit this prompt to ChatGPT:\n\n" + prompt, 15),
        outside::prompts::PROMPT_SUBMIT_FALLBACK);
    co_await browser::_shadow_observed_cua(a.browser->page, std::move(step));
  }

  progress("verifying_generation", "Waiting for ChatGPT Pro + Thinking to start generating\u2026");
  if (!co_await generation_started(a, "Phase1", 15)) {
    core::log("Phase 1: Could not verify ChatGPT is generating", "ERROR");
    co_return std::nullopt;
  }
  control::_runtime.phase = 1;
  control::_runtime.sub_state = "1_brief_generating";
  control::_runtime.register_page(kAgent, a.browser->page, a.browser->page->url());

  co_return co_await _p1_wait_and_accept(a, std::move(unattached));
}

}  // namespace zv::phases
