/*
 * Runs a mission as a chain of callbacks around one shared ActRun: each round takes a screenshot,
 * asks the model for one action, passes it through the checks, carries it out and starts the next
 * round. The callbacks hold shared pointers to the run, which keep it alive between events.
 * Ordinary endings pass through end(), which writes the final shadow record before give() hands
 * over the result; set-up errors and cancellation go to give() directly. The `over` flag makes the
 * first ending win, so later events find the run closed.
 */
#include "plugins/vision/act.hpp"

#include <fmt/format.h>

#include <tuple>
#include <utility>
#include <vector>

#include "plugins/vision/actions.hpp"
#include "plugins/vision/bound.hpp"
#include "plugins/vision/client.hpp"
#include "plugins/vision/default_client.hpp"
#include "plugins/vision/log.hpp"
#include "plugins/vision/shadow_log.hpp"

namespace zv::vision {

std::optional<std::string> _act_mission_text(const std::optional<std::string>& mission_prompt) {
  if (!mission_prompt || mission_prompt->empty()) return std::nullopt;
  return "MULTI-STEP MISSION \u2014 you are driving this mission ONE action per response; after "
         "each action you receive a fresh screenshot to continue from (your recent actions appear "
         "in last_action). The mission brief below was written for a computer-use agent; wherever "
         "it says to say/answer/respond with a status phrase, verdict, or extracted value, that "
         "means: finish with declare_success and put that exact output in `reason` verbatim. Never "
         "type status phrases into the page.\n--- MISSION BRIEF ---\n" +
         *mission_prompt +
         "\n--- END BRIEF ---\nIf the mission cannot proceed from what you can see (wrong page, "
         "target absent, captcha/human-verification), respond escalate_to_cua.";
}

// The model_used value is the mark by which end() tells the loop's own escalations from answers of
// the model, so both places must use the same text.
ActionResult _act_synth(const std::string& reason) {
  ActionResult r;
  r.action = "escalate_to_cua";
  r.reason = reason;
  r.confidence = 0.0;
  r.model_used = "act_loop";
  return r;
}

namespace {

using Signature = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>,
                             std::optional<std::string>, std::optional<std::string>>;

// Rounding gives the repeat check its tolerance: 0.501 and 0.499 both become "0.50" and match,
// while 0.504 and 0.506 become "0.50" and "0.51" and differ.
std::optional<std::string> two_places(const std::optional<double>& v) {
  if (!v) return std::nullopt;
  return fmt::format("{:.2f}", *v);
}

// Reason and confidence are left out, so a reworded explanation does not hide a repeat. Scroll
// distance and wait time do not count either.
Signature signature_of(const ActionResult& r) {
  return {r.action, two_places(r.x_ratio), two_places(r.y_ratio), r.text, r.key};
}

struct LookAnswer {
  ActionResult result;
  ImgMeta meta{};
};

struct ActRun : std::enable_shared_from_this<ActRun> {
  std::shared_ptr<plugin::Call> call;
  plugin::ActArgs args;
  plugin::DoneWith<ActionResult> done;
  std::shared_ptr<VisionClient> vc;
  Record ctx;
  std::optional<std::string> task_text;
  std::vector<std::string> breadcrumbs;
  std::optional<Signature> last_sig;
  int repeat_count = 0;
  std::string outcome = "escalate";
  int steps_used = 0;
  bool over = false;

  // `over` is set and `done` is moved out before the call, so a second ending, or a callback that
  // re-enters the run, finds nothing left to do.
  void give(std::exception_ptr err, ActionResult r) {
    if (over) return;
    over = true;
    auto d = std::move(done);
    done = nullptr;
    if (d) d(err, std::move(r));
  }

  void start() {
    auto self = shared_from_this();
    call->on_cancel([self] { self->give(std::make_exception_ptr(Cancelled()), ActionResult{}); });
    default_client(call, [self](std::exception_ptr err, std::shared_ptr<VisionClient> client) {
      if (self->over) return;
      if (err) return self->give(err, ActionResult{});
      self->vc = std::move(client);
      // executed() later writes a key into this context, which needs an object. Checking here
      // means that a bad context costs no screenshot and no model call.
      if (!self->args.flow_context.is_object())
        return self->give(std::make_exception_ptr(TypeError("flow_context is not a mapping")), ActionResult{});
      self->ctx = self->args.flow_context;
      self->task_text = _act_mission_text(self->args.mission_prompt);
      self->step(1);
    });
  }

  void log_step(int step, Record vision, bool is_final = false, const std::string& outc = "") {
    Record rec = _shadow_envelope(args.run_id, args.hotspot_id, ctx);
    rec["source"] = "act";
    rec["step"] = step;
    rec["max_steps"] = args.max_steps;
    rec["vision"] = std::move(vision);
    if (is_final) {
      rec["final"] = true;
      rec["outcome"] = outc;
      rec["steps_used"] = steps_used;
    }
    _append_shadow_record(rec);
  }

  // A terminal answer of the model already has its own step record, so the final record names just
  // the verb. A synthesized result has not been logged before and is written out in full.
  void end(ActionResult final) {
    if (over) return;
    if (final.model_used == "act_loop") {
      log_step(steps_used, _observe_action_record(final), true, "escalate");
    } else {
      log_step(steps_used, Record{{"terminal", final.action}}, true, outcome);
    }
    give(nullptr, std::move(final));
  }

  void step(int n) {
    if (over) return;
    // With max_steps 5, step(6) ends here while steps_used is still 5; with max_steps 0 the run
    // ends before the first screenshot.
    if (n > args.max_steps)
      return end(_act_synth(fmt::format("step cap ({}) reached without a terminal action", args.max_steps)));
    steps_used = n;
    if (args.should_abort) {
      bool stop = false;
      try {
        stop = args.should_abort();
      } catch (...) {
        stop = false;  // a probe that raises counts as false
      }
      if (stop) return end(_act_synth("aborted by caller before step " + std::to_string(n)));
    }
    auto self = shared_from_this();
    // Covers the whole round of screenshot, harvest and ask. An ask can use its time limit twice
    // when a transport error is retried, and 12 seconds are left for the rest: a limit of 20 gives
    // 52.
    const double bound = loaded()->DEFAULT_TIMEOUT_S * 2 + 12;
    bounded<LookAnswer>(
        call, bound, [self](plugin::DoneWith<LookAnswer> fin) { self->look(std::move(fin)); },
        [self, n](bool timed_out, std::exception_ptr err, LookAnswer answer) {
          self->looked(n, timed_out, err, std::move(answer));
        });
  }

  void look(plugin::DoneWith<LookAnswer> fin) {
    auto self = shared_from_this();
    vc->screenshot(call, [self, fin](std::exception_ptr err, Shot shot) {
      if (err) return fin(err, LookAnswer{});
      auto png = std::make_shared<std::string>(std::move(shot.png));
      const ImgMeta meta = shot.meta;
      _harvest_fixture(self->call, *png, self->args.hotspot_id, self->args.run_id,
                       [self, fin, png, meta](std::optional<std::string>) {
                         // A round that timed out has already ended the run, so a screenshot that
                         // arrives late must not lead to a model call.
                         if (self->over) return;
                         AskOptions o;
                         o.prompt = self->task_text;
                         o.high_stakes = self->args.high_stakes;
                         self->vc->ask(self->call, *png, meta, self->ctx, o,
                                       [fin, meta](std::exception_ptr e, ActionResult r) {
                                         fin(e, LookAnswer{std::move(r), meta});
                                       });
                       });
    });
  }

  void looked(int n, bool timed_out, std::exception_ptr err, LookAnswer answer) {
    if (over || call->cancelled()) return;
    if (timed_out) return end(_act_synth(fmt::format("act step {} timed out (screenshot hung?)", n)));
    if (err) {
      try {
        std::rethrow_exception(err);
      } catch (const Cancelled&) {
        // The handler registered in start() reports the cancellation; an escalation from here
        // would add a final record to a cancelled run.
        return;
      } catch (const BudgetExceeded& e) {
        return end(_act_synth(std::string("vision budget exhausted: ") + e.what()));
      } catch (...) {
      }
      return end(_act_synth(fmt::format("act step {} error: {}: {}", n, error_type_name(err),
                                        first_chars(error_text(err), 200))));
    }
    ActionResult r = std::move(answer.result);
    log_step(n, _observe_action_record(r));
    if (r.action == "declare_failure" || r.action == "escalate_to_cua") {
      outcome = r.action == "declare_failure" ? "failure" : "escalate";
      return end(std::move(r));
    }
    if (r.action == "declare_success") {
      // A doubtful success becomes an escalation, whereas failure and escalation are accepted
      // above at any confidence, since neither claims that the mission is done.
      if (r.low_confidence)
        return end(_act_synth(fmt::format("low-confidence success claim ({:.2f}) \u2014 not trusted: {}",
                                          r.confidence, first_chars(r.reason, 160))));
      outcome = "success";
      return end(std::move(r));
    }
    if (r.low_confidence)
      return end(_act_synth(fmt::format("low-confidence {} proposal ({:.2f}) \u2014 not acted on: {}", r.action,
                                        r.confidence, first_chars(r.reason, 160))));
    // Terminal answers have returned by now, so a read-only run can still succeed or fail; only
    // acting is refused.
    if (args.read_only)
      return end(_act_synth("read-only hotspot \u2014 vision proposed " + r.action + "; deferring to CUA"));
    Signature sig = signature_of(r);
    // Counts consecutive equal proposals: A, A, B, A gives 1, 2, 1, 1. The limit is tested before
    // the action runs, so at a limit of 3 the third equal proposal is not carried out.
    repeat_count = (last_sig && *last_sig == sig) ? repeat_count + 1 : 1;
    last_sig = sig;
    if (repeat_count >= ACT_REPEAT_LIMIT)
      return end(_act_synth(fmt::format("repeated identical {} {}x with no progress", r.action, repeat_count)));
    // A missing duration stays missing and takes its default in execute_action. The step record
    // above was made before this cap.
    if (r.action == "wait" && r.duration_ms.value_or(0) > ACT_MAX_WAIT_MS) r.duration_ms = ACT_MAX_WAIT_MS;
    auto self = shared_from_this();
    // execute_action takes the viewport by raw pointer and the proposal by reference; capturing
    // both in the callback keeps them alive until the page operation reports.
    auto meta = std::make_shared<ImgMeta>(answer.meta);
    auto proposal = std::make_shared<ActionResult>(r);
    execute_action(call, *proposal, meta.get(), [self, n, meta, proposal](std::exception_ptr e) {
      self->executed(n, *proposal, e);
    });
  }

  void executed(int n, const ActionResult& r, std::exception_ptr err) {
    if (over || call->cancelled()) return;
    if (err)
      return end(_act_synth(fmt::format("execute_action({}) failed at step {}: {}: {}", r.action, n,
                                        error_type_name(err), first_chars(error_text(err), 200))));
    // Pause for the page to react before the next screenshot. A "wait" has already paused inside
    // execute_action, so it gets none here.
    double settle = 0.0;
    if (r.action == "click" || r.action == "type" || r.action == "key") settle = ACT_STEP_SETTLE_S;
    else if (r.action == "scroll") settle = ACT_STEP_SETTLE_S / 2;
    std::string where;
    if (r.x_ratio && r.y_ratio) where = fmt::format("({:.2f},{:.2f})", *r.x_ratio, *r.y_ratio);
    breadcrumbs.push_back(fmt::format("step {}/{}: {}{} \u2014 {}", n, args.max_steps, r.action, where,
                                      first_chars(r.reason, 120)));
    std::string last;
    // Takes the last three entries: with five breadcrumbs it starts at index 2. The size is tested
    // first because an unsigned 2 - 3 would wrap around.
    for (size_t i = breadcrumbs.size() > 3 ? breadcrumbs.size() - 3 : 0; i < breadcrumbs.size(); ++i)
      last += (last.empty() ? "" : " | ") + breadcrumbs[i];
    ctx["last_action"] = last;
    if (settle <= 0.0) return step(n + 1);
    auto self = shared_from_this();
    call->sleep(settle, [self, n](std::exception_ptr e) {
      if (e || self->over) return;
      self->step(n + 1);
    });
  }
};

}  // namespace

// Once this returns, the callbacks registered by start() own the run. It must be created by
// make_shared because start() calls shared_from_this().
void act_loop(std::shared_ptr<plugin::Call> call, plugin::ActArgs args, plugin::DoneWith<ActionResult> done) {
  auto run = std::make_shared<ActRun>();
  run->call = std::move(call);
  run->args = std::move(args);
  run->done = std::move(done);
  run->start();
}

}  // namespace zv::vision
