#include "phases/audio/audio_overview.hpp"

#include <chrono>
#include <optional>

#include "browser/cua/agent_loop.hpp"
#include "browser/cua/hotspot.hpp"
#include "browser/cua/verify_loop.hpp"
#include "browser/page_script.hpp"
#include "cloud/analytics.hpp"
#include "cloud/events.hpp"
#include "control/controls.hpp"
#include "control/failure_cards.hpp"
#include "control/login_pause.hpp"
#include "control/runtime.hpp"
#include "control/signin.hpp"
#include "core/console.hpp"
#include "core/login_marker.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"
#include "outside/models.hpp"
#include "outside/prompts.hpp"
#include "phases/hv/clearance.hpp"
#include "phases/notebooklm/audio_probes.hpp"
#include "phases/notebooklm/missions.hpp"

namespace zv::phases {

using namespace std::chrono_literals;

namespace {

Record early() { return Record{{"audio_path", nullptr}}; }

std::string description(const std::string& length) {
  if (length == "short") return "the Brief format (no separate length step)";
  if (length == "default") return "Deep Dive + Default length";
  return "Deep Dive + Long length";
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string text_of(const Record& r) {
  return r.is_object() && r.contains("text") && r["text"].is_string() ? r["text"].get<std::string>() : "";
}

std::optional<core::llm::AnthropicClient> client_of(const core::llm::AnthropicClient* c) {
  if (!c) return std::nullopt;
  return *c;
}

void paused_event() { cloud::emit_event("pipeline_paused", Record(3)); }

// The browser counts as dead without a tab, with a closed tab, or when asking fails.
bool browser_dead(const browser::BrowserPtr& b) {
  try {
    auto p = b->page;
    if (!p || p->is_closed()) return true;
    if (b->context && !b->context->is_connected()) return true;
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

asio::awaitable<std::string> signin_pause(cdp::PagePtr page, std::string notebook_url) {
  return control::_work_tab_login_pause(std::move(page), "notebooklm", 3, "NotebookLM", std::move(notebook_url));
}

}  // namespace

int _audio_wait_ceiling_min(const std::string& podcast_length) {
  if (podcast_length == "short") return 20;
  if (podcast_length == "default") return 40;
  return 90;
}

asio::awaitable<Record> run_phase3_audio(browser::BrowserPtr browser,
                                         const core::llm::AnthropicClient* cua_client,
                                         std::string notebook_url, std::filesystem::path queue_dir,
                                         bool verbose, std::string podcast_length,
                                         bool prefer_existing_audio) {
  auto& controls = control::_controls;
  const std::string rule(60, '=');
  core::log(rule);
  core::log("PHASE 3 (audio): Audio Overview Generation");
  core::log(rule);
  if (notebook_url.empty()) {
    core::log("No NotebookLM notebook — skipping Phase 3 (audio)", "WARN");
    co_return early();
  }
  if (controls.skipped_agents.contains("notebooklm")) {
    core::log("Phase 3 (audio): NotebookLM was skipped earlier this run — not re-attempting");
    co_return early();
  }

  // The right tab: another product's address is left, and so is another notebook's.
  {
    const std::string cur = browser->current_url();
    const std::string want = _nlm_notebook_id(notebook_url);
    const bool elsewhere = cur.find("notebooklm") == std::string::npos;
    const bool drifted = !elsewhere && !want.empty() && _nlm_notebook_id(cur) != want;
    if (drifted)
      core::log("[Phase3] Tab shows another notebook ('" + cur.substr(0, 70) + "') — loading this run's notebook",
                "WARN");
    if (elsewhere || drifted) {
      co_await browser->navigate(notebook_url);
      co_await core::sleep_for(4s);
    }
  }

  if (cua_client) {
    const bool cleared = co_await check_hv_gate(browser, cua_client, "notebooklm", "NotebookLM", 3, verbose);
    if (!cleared) {
      core::log("Phase 3: HV gate on NotebookLM could not be cleared — aborting audio step", "ERROR");
      co_return early();
    }
  }
  {
    auto wall = co_await control::_work_tab_signed_out(browser->page, "notebooklm", "NotebookLM");
    if (wall) {
      const std::string answer = co_await signin_pause(browser->page, notebook_url);
      if (answer == "stop" || answer == "skipped") {
        core::log("Phase 3 (audio): NotebookLM login pause ended '" + answer + "' — no audio", "WARN");
        co_return early();
      }
    }
  }

  bool audio_done = false;
  bool reuse = false;
  co_await core::sleep_for(5s);
  const int existing_cards = co_await _count_nlm_audio_cards(browser->page);
  const int existing_generating = co_await _count_nlm_audio_generating(browser->page);
  const bool already_generating = co_await _check_audio_generating(browser->page);
  core::log("[Phase3] Pre-flight inventory: " + std::to_string(existing_cards) + " ready + " +
            std::to_string(existing_generating) + " generating audio card(s), generating=" +
            (already_generating ? "True" : "False"));
  if (existing_cards >= 2) {
    core::log("[Phase3] Pre-flight: " + std::to_string(existing_cards) +
                  " audio cards present — a duplicate exists; NOT generating, will poll + download the requested "
                  "one via the resilient picker (no-delete)",
              "WARN");
    reuse = true;
  } else if (existing_cards == 1) {
    core::log("[Phase3] Pre-flight: 1 audio card already present — reusing it (download only, no Generate)");
    reuse = true;
  } else if (prefer_existing_audio) {
    core::log("[Phase3] Retry with 0 audio cards — NOT regenerating (download-only retry policy bounds "
              "accumulation); audio unavailable this attempt",
              "WARN");
    co_return early();
  }

  const auto client = client_of(cua_client);
  if (reuse) {
    core::log("[Phase3] Reuse path: skipping Generate — poll loop will confirm the existing card and download it");
  } else if (already_generating) {
    core::log("Audio already generating — skipping Generate click");
  } else {
    const std::string desc = description(podcast_length);
    core::log("Starting audio generation (" + desc + ")...");
    auto ticker = cloud::start_narration_ticker(
        3, "notebooklm", "Configuring audio overview (" + desc + ") and clicking Generate", 20);
    Record ag;
    std::exception_ptr err;
    try {
      const bool panel_opened = co_await _open_nlm_audio_customize(browser->page);
      if (panel_opened) {
        core::log("[Phase3] Customize panel opened via DOM arrow-click ✓ (no card-body click)");
        co_await core::sleep_for(1500ms);
        if (!_NLM_CANARY_STATE.count("customize-open")) {
          _NLM_CANARY_STATE.insert("customize-open");
          co_await _dump_nlm_audio_dom(browser->page, "customize-open");
        }
        Record gt_entries{{"label", "Customise Audio Overview"}, {"clickedTag", "button"}};
        browser::DomSuccess ok;
        ok.hotspot_id = "p3-audio-customize";
        ok.phase = 3;
        ok.platform = "notebooklm";
        ok.current_step = "open_audio_customize_panel";
        ok.dom_ground_truth = browser::_gt_from_box(nullptr, gt_entries);
        browser::_observe_dom_success(browser->page, ok);
      } else {
        core::log("[Phase3] DOM arrow-click didn't find the Customise control — CUA will open customize itself "
                  "(fail-open)",
                  "WARN");
      }
      const std::string prompt = outside::prompts::make_prompt_audio_generate(podcast_length, panel_opened);
      const std::string task =
          panel_opened ? "The Audio Overview customize panel is already OPEN. Set " + desc +
                             " in that panel, then click Generate ONCE. Say 'generating' when started. Do NOT click "
                             "the audio card body."
                       : "Generate ONE audio overview. Select all sources, set " + desc +
                             ", click Generate ONCE. Say 'generating' when started.";
      browser::HotspotStep step;
      step.hotspot_id = "audio-generate";
      step.phase = 3;
      step.platform = "notebooklm";
      step.current_step = panel_opened ? "configure_generate_audio_panel_open" : "configure_generate_audio_full";
      step.context_hint = task +
                          " CRITICAL: only touch the Format/Length controls and the Generate button — NEVER the "
                          "audio card body/title/thumbnail (that makes an undeletable duplicate).";
      step.expected_outcome = "one audio overview starts generating with the requested format/length";
      step.mission_prompt = prompt + "\n\nTASK: " + task;
      step.act_timeout_s = 180;
      step.cua_coro_factory = [client, browser, prompt, task, verbose] {
        return _nlm_mission(client, browser, prompt, task, 15, verbose);
      };
      step.pre_cua_net_probe = [browser, existing_cards]() -> asio::awaitable<std::optional<Record>> {
        try {
          if (co_await _check_audio_generating(browser->page)) {
            core::log("[Phase3] act-net guard: audio already generating after the Vision attempt — skipping the "
                      "CUA re-generate to avoid a duplicate (#778); handing to the poll loop");
            co_return Record{{"status", "vision_partial"}, {"text", "generating"}};
          }
          if (co_await _count_nlm_audio_cards(browser->page) > existing_cards) {
            core::log("[Phase3] act-net guard: a new audio card appeared after the Vision attempt — skipping the "
                      "CUA re-generate (#778)");
            co_return Record{{"status", "vision_partial"}, {"text", "generating"}};
          }
        } catch (...) {
          core::log("[Phase3] act-net guard probe errored (" + browser::ordinary_failure_text() +
                        ") — allowing CUA net",
                    "WARN");
        }
        co_return std::nullopt;
      };
      ag = co_await browser::_shadow_observed_cua(browser->page, std::move(step));
    } catch (...) {
      err = std::current_exception();
    }
    if (err) {
      ticker.stop->set();
      if (!core::is_cancellation(err)) co_await cloud::stop_narration_ticker(ticker);
      std::rethrow_exception(err);
    }
    co_await cloud::stop_narration_ticker(ticker);

    const std::string ag_text = lower(text_of(ag));
    const auto at = ag_text.find("abort:");
    if (at != std::string::npos) {
      std::string phrase = ag_text.substr(at + 6);
      phrase = phrase.substr(0, phrase.find('\n'));
      phrase = core::strip(phrase);
      phrase = core::cut_chars(phrase, 160);
      if (ag_text.find("audio already present") != std::string::npos ||
          ag_text.find("misclick") != std::string::npos || ag_text.find("default audio") != std::string::npos) {
        core::log("[Phase3] CUA abort '" + phrase +
                      "' indicates an audio card exists — proceeding to poll + download it (no-delete, no-fail)",
                  "WARN");
      } else {
        core::log("[Phase3] Audio generation aborted by CUA: " + phrase, "ERROR");
        control::FailPhaseArgs card;
        card.title = "Couldn't create the audio overview";
        card.details =
            "NotebookLM's audio step couldn't complete safely. Retry to try again — or open the notebook and make "
            "the audio overview yourself.";
        card.agent = "notebooklm";
        card.can_retry = true;
        control::fail_phase(3, card);
        co_return early();
      }
    }
  }

  // Start check.
  bool verified = reuse;
  if (!verified) {
    browser::VerifyFn check = [](cdp::PagePtr p) { return _check_audio_generating(std::move(p)); };
    browser::VerifyOptions vo;
    vo.browser = browser;
    vo.max_retries = 10;
    vo.interval = 5;
    vo.verbose = verbose;
    verified = co_await browser::wait_until_verified(check, browser->page, "Phase3-audio", vo);
    if (!verified) core::log("Could not verify audio generation started", "WARN");
  }

  co_await core::sleep_for(5s);
  {
    const int post_cards = co_await _count_nlm_audio_cards(browser->page);
    const int post_gen = co_await _count_nlm_audio_generating(browser->page);
    core::log("[Phase3] Post-generate inventory: " + std::to_string(post_cards) + " ready + " +
              std::to_string(post_gen) + " generating audio card(s)");
    if (post_cards == 0 && post_gen == 0) co_await _dump_nlm_audio_dom(browser->page, "post-generate");
    if (post_cards > 1)
      core::log("[Phase3] Post-generate: " + std::to_string(post_cards) +
                    " audio cards (duplicate) — continuing; resilient download will target the requested one "
                    "(no-delete, no-fail)",
                "WARN");
  }

  if (!reuse) core::log("Waiting 2 minutes before first audio check (generation takes ~10-20 min)...");
  {
    auto interrupt = co_await controls.interruptible_sleep(reuse ? 0 : 120, 10);
    if (interrupt == "stop") {
      core::log("[Phase3] STOP during initial wait — aborting", "WARN");
      co_return early();
    }
    if (interrupt == "pause") {
      paused_event();
      co_await controls.wait_if_paused();
      if (controls.is_stop()) co_return early();
    }
  }

  core::log("Polling for audio completion (every 3 min with refresh; outer soft-warn handles ceiling)...");
  const auto poll_start = core::wait_clock().now();
  // The ceiling counts active time: a pause (the user's, a sign-in pause) stops its clock.
  const auto paused_at_start = controls.paused_time();
  const auto ceiling = std::chrono::minutes(_audio_wait_ceiling_min(podcast_length));
  bool dup_logged = false;
  while (true) {
    if (controls.is_stop()) {
      core::log("[Phase3] STOP requested — aborting audio poll");
      break;
    }
    if (controls.is_pause()) {
      paused_event();
      co_await controls.wait_if_paused();
      if (controls.is_stop()) break;
    }
    if (browser_dead(browser)) {
      if (core::_login_interrupt_active()) {
        control::_runtime.last_failure_kind = "login_interrupt";
        core::log("[Phase3] Browser closed by the login command mid-audio-poll — pausing the run at its checkpoint",
                  "WARN");
        throw std::runtime_error("research browser closed by the login command (login interrupt)");
      }
      control::_runtime.last_failure_kind = "browser_crash";
      core::log("[Phase3] Browser closed mid-audio-poll — unwinding for checkpoint recovery", "WARN");
      throw std::runtime_error("research browser closed mid-audio-poll (browser crash)");
    }
    try {
      co_await browser->page->reload("domcontentloaded", cdp::Millis(15000));
      co_await core::sleep_for(5s);
    } catch (...) {
      (void)browser::ordinary_failure_text();
    }
    std::string pause_answer;
    try {
      auto wall = co_await control::_work_tab_signed_out(browser->page, "notebooklm", "NotebookLM");
      if (wall) {
        core::log("[Phase3] NotebookLM session expired mid-audio-poll — pausing on the notebook tab");
        pause_answer = co_await signin_pause(browser->page, notebook_url);
      }
    } catch (...) {
      (void)browser::ordinary_failure_text();
    }
    if (pause_answer == "stop" || pause_answer == "skipped") {
      core::log("[Phase3] audio poll ending on login pause result: " + pause_answer, "WARN");
      break;
    }
    const auto elapsed = core::wait_clock().now() - poll_start;
    if (elapsed >= 180s) {
      const int live_ready = co_await _count_nlm_audio_cards(browser->page);
      const int live_gen = co_await _count_nlm_audio_generating(browser->page);
      const int live = live_ready + live_gen;
      if (live > 1 && !dup_logged) {
        dup_logged = true;
        core::log("[Phase3] Mid-poll: " + std::to_string(live) + " audio cards (" + std::to_string(live_ready) +
                      " ready + " + std::to_string(live_gen) +
                      " generating, duplicate) — continuing; resilient download will target the requested one "
                      "(no-delete, no-fail)",
                  "WARN");
      }
    }
    if (co_await _check_audio_complete_dom(browser->page)) {
      core::log("Audio generation complete ✓ (DOM-detected)");
      audio_done = true;
      break;
    }
    {
      const std::string mission = outside::prompts::make_prompt_audio_check(podcast_length);
      browser::HotspotStep step;
      step.hotspot_id = "audio-check";
      step.phase = 3;
      step.platform = "notebooklm";
      step.current_step = "poll_audio_complete";
      step.context_hint =
          "READ ONLY — do not click anything. Is there a COMPLETED audio player with NO progress indicator/spinner? "
          "Say 'audio complete' only if fully done, otherwise say it is still generating.";
      step.expected_outcome = "an honest 'audio complete' verdict only when fully done";
      step.mission_prompt = mission;
      step.read_only = true;
      step.cua_coro_factory = [client, browser, mission, verbose] {
        return _nlm_mission(client, browser, mission,
                            "Check: Has audio generation FINISHED? Is there a completed audio player with NO "
                            "progress indicator? Answer 'audio complete' ONLY if fully done.",
                            3, verbose);
      };
      Record diag = co_await browser::_shadow_observed_cua(browser->page, std::move(step));
      if (lower(text_of(diag)).find("audio complete") != std::string::npos) {
        co_await _dump_nlm_audio_dom(browser->page, "cua-complete-dom-missed");
        core::log("Audio generation complete ✓ (CUA-detected)");
        audio_done = true;
        break;
      }
    }
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(core::wait_clock().now() - poll_start).count();
    const long long elapsed_min = 5 + secs / 60;
    core::log("[Phase3] Audio still generating... (" + std::to_string(elapsed_min) + "m total)");
    try {
      std::string key = lower(podcast_length);
      if (key.empty()) key = "default";
      const cloud::AudioRange* range = cloud::audio_typical_range(key);
      if (!range) range = cloud::audio_typical_range("default");
      const int lo = range ? range->low : 10, hi = range ? range->high : 20;
      cloud::emit_event("agent_progress", Record(3), "notebooklm",
                        Record{{"status", "generating"},
                               {"stage", "podcast"},
                               {"progress", "NotebookLM still generating audio overview… (" +
                                                std::to_string(elapsed_min) + "m total / " + std::to_string(lo) +
                                                "–" + std::to_string(hi) + "m typical)"},
                               {"elapsedSec", elapsed_min * 60},
                               {"expectedMinutes", hi}});
    } catch (...) {
      (void)browser::ordinary_failure_text();
    }
    const auto active = core::wait_clock().now() - poll_start - (controls.paused_time() - paused_at_start);
    if (active >= ceiling) {
      core::log("[Phase3] Audio overview still unfinished after " + std::to_string(ceiling.count()) +
                    " min (twice the typical upper time) — leaving the wait without audio",
                "WARN");
      break;
    }
    auto interrupt = co_await controls.interruptible_sleep(90, 10);
    if (interrupt == "stop") {
      core::log("[Phase3] STOP during poll wait — aborting");
      break;
    }
    if (interrupt == "pause") {
      paused_event();
      co_await controls.wait_if_paused();
      if (controls.is_stop()) break;
    }
  }

  co_return co_await _phase3_audio_deliver(browser, cua_client, notebook_url, queue_dir, verbose, podcast_length,
                                           audio_done);
}

}  // namespace zv::phases
