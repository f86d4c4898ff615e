#include "plugins/vision/observe.hpp"

#include <algorithm>
#include <chrono>
#include <cctype>

#include "plugins/vision/bound.hpp"
#include "plugins/vision/client.hpp"
#include "plugins/vision/default_client.hpp"
#include "plugins/vision/log.hpp"
#include "plugins/vision/shadow_log.hpp"

namespace zv::vision {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t millis_since(Clock::time_point start) {
  return static_cast<std::int64_t>(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string failure_text(const std::exception_ptr& err) {
  return error_type_name(err) + ": " + first_chars(error_text(err), 200);
}

// One observation under its bound: the Vision block, and whether the call was cancelled.
void observe_once(const std::shared_ptr<plugin::Call>& call, const std::shared_ptr<VisionClient>& vc,
                  const Record& flow_context, const std::string& hotspot_id,
                  const std::optional<std::string>& run_id, std::function<void(Record)> then) {
  const auto start = Clock::now();
  const double bound = loaded()->DEFAULT_TIMEOUT_S + 8;
  auto work = [call, vc, flow_context, hotspot_id, run_id](plugin::DoneWith<ActionResult> fin) {
    vc->screenshot(call, [call, vc, flow_context, hotspot_id, run_id, fin](std::exception_ptr err, Shot shot) {
      if (err) return fin(err, ActionResult{});
      auto png = std::make_shared<std::string>(std::move(shot.png));
      const ImgMeta meta = shot.meta;
      _harvest_fixture(call, *png, hotspot_id, run_id,
                       [call, vc, flow_context, fin, png, meta](std::optional<std::string>) {
                         AskOptions o;
                         o.transport_retry = false;
                         vc->ask(call, *png, meta, flow_context, o, fin);
                       });
    });
  };
  bounded<ActionResult>(call, bound, work,
                        [start, then, call](bool timed_out, std::exception_ptr err, ActionResult r) {
                          if (call->cancelled()) return;
                          if (timed_out) return then(Record{{"timeout", true}, {"elapsed_ms", millis_since(start)}});
                          if (err) {
                            try {
                              std::rethrow_exception(err);
                            } catch (const Cancelled&) {
                              return;
                            } catch (...) {
                            }
                            return then(Record{{"error", failure_text(err)}, {"elapsed_ms", millis_since(start)}});
                          }
                          then(_classify_observation(r));
                        });
}

}  // namespace

Record _classify_observation(const ActionResult& r) {
  if (r.action == "declare_failure") {
    const std::string reason = lower(r.reason);
    const auto elapsed = static_cast<std::int64_t>(r.latency_ms);
    if (reason.find("timeout") != std::string::npos)
      return Record{{"timeout", true}, {"elapsed_ms", elapsed}, {"reason", r.reason}};
    if (reason.rfind("transport error", 0) == 0 || reason.rfind("unexpected error", 0) == 0 ||
        reason.find("did not return") != std::string::npos)
      return Record{{"error", r.reason}, {"elapsed_ms", elapsed}};
  }
  return _observe_action_record(r);
}

namespace {

struct ShadowRun : std::enable_shared_from_this<ShadowRun> {
  std::shared_ptr<plugin::Call> call;
  plugin::ShadowArgs args;
  plugin::DoneWith<Record> done;
  bool over = false;
  bool vision_done = false, cua_done = false;
  Record vision_block;
  std::exception_ptr cua_err;
  Record cua_result;
  double cua_ms = 0.0;

  void give(std::exception_ptr err, Record r) {
    if (over) return;
    over = true;
    auto d = std::move(done);
    done = nullptr;
    if (d) d(err, std::move(r));
  }

  void start() {
    auto self = shared_from_this();
    call->on_cancel([self] { self->give(std::make_exception_ptr(Cancelled()), Record()); });
    default_client(call, [self](std::exception_ptr err, std::shared_ptr<VisionClient> vc) {
      if (self->over) return;
      if (err) return self->give(err, Record());
      self->legs(std::move(vc));
    });
  }

  void legs(std::shared_ptr<VisionClient> vc) {
    auto self = shared_from_this();
    const auto cua_start = Clock::now();
    auto leg = std::move(args.cua_leg);
    args.cua_leg = nullptr;
    try {
      leg([self, cua_start](std::exception_ptr err, Record rec) {
        if (self->cua_done) return;
        self->cua_done = true;
        self->cua_ms = std::chrono::duration<double, std::milli>(Clock::now() - cua_start).count();
        self->cua_err = err;
        self->cua_result = std::move(rec);
        self->maybe_finish();
      });
    } catch (...) {
      if (!cua_done) {
        cua_done = true;
        cua_err = std::current_exception();
      }
    }
    try {
      observe_once(call, vc, args.flow_context, args.hotspot_id, args.run_id, [self](Record block) {
        self->vision_block = std::move(block);
        self->vision_done = true;
        self->maybe_finish();
      });
    } catch (...) {
      vision_block = Record{{"error", "gather: " + failure_text(std::current_exception())}};
      vision_done = true;
    }
    maybe_finish();
  }

  void maybe_finish() {
    if (over || !vision_done || !cua_done) return;
    Record rec = _shadow_envelope(args.run_id, args.hotspot_id, args.flow_context);
    rec["vision"] = vision_block;
    if (cua_err) {
      rec["cua"] = Record{{"error", failure_text(cua_err)}};
    } else {
      std::string head;
      if (cua_result.is_object()) {
        auto it = cua_result.find("text");
        if (it != cua_result.end() && core::truthy(*it)) head = first_chars(plain_text(*it), 200);
      }
      rec["cua"] = Record{{"latency_ms", static_cast<std::int64_t>(cua_ms)}, {"text_head", head}};
    }
    _append_shadow_record(rec);
    if (cua_err) return give(cua_err, Record());
    give(nullptr, std::move(cua_result));
  }
};

struct ObserveRun : std::enable_shared_from_this<ObserveRun> {
  std::shared_ptr<plugin::Call> call;
  plugin::ObserveArgs args;
  plugin::DoneWith<Record> done;
  bool over = false;

  void give(std::exception_ptr err, Record r) {
    if (over) return;
    over = true;
    auto d = std::move(done);
    done = nullptr;
    if (d) d(err, std::move(r));
  }

  void start() {
    auto self = shared_from_this();
    call->on_cancel([self] { self->give(std::make_exception_ptr(Cancelled()), Record()); });
    default_client(call, [self](std::exception_ptr err, std::shared_ptr<VisionClient> vc) {
      if (self->over) return;
      if (err) return self->give(err, Record());
      observe_once(self->call, vc, self->args.flow_context, self->args.hotspot_id, self->args.run_id,
                   [self](Record block) {
                     if (self->over) return;
                     Record rec = _shadow_envelope(self->args.run_id, self->args.hotspot_id, self->args.flow_context);
                     rec["source"] = "dom_success";
                     rec["vision"] = std::move(block);
                     const Record& truth = self->args.dom_ground_truth;
                     rec["dom_ground_truth"] = core::truthy(truth) ? truth : Record::object();
                     _append_shadow_record(rec);
                     self->give(nullptr, std::move(rec));
                   });
    });
  }
};

}  // namespace

void shadow_observe_then_cua(std::shared_ptr<plugin::Call> call, plugin::ShadowArgs args,
                             plugin::DoneWith<Record> done) {
  auto run = std::make_shared<ShadowRun>();
  run->call = std::move(call);
  run->args = std::move(args);
  run->done = std::move(done);
  run->start();
}

void observe_only(std::shared_ptr<plugin::Call> call, plugin::ObserveArgs args, plugin::DoneWith<Record> done) {
  auto run = std::make_shared<ObserveRun>();
  run->call = std::move(call);
  run->args = std::move(args);
  run->done = std::move(done);
  run->start();
}

}  // namespace zv::vision
