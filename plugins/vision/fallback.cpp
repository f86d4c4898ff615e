/*
 * Runs an operation and, when it fails, takes one vision step before trying it once more or
 * handing over to the computer-use callback. Control goes from `start` to `run_primary`, then on
 * an error through `failed` to `proposed`, which picks the ending. The callbacks share one
 * heap-allocated run and keep it alive by capturing it. Every ending goes through `give`, so the
 * caller hears one outcome even when a cancellation races with a late answer.
 */
#include "plugins/vision/fallback.hpp"

#include "plugins/vision/actions.hpp"
#include "plugins/vision/default_client.hpp"
#include "plugins/vision/log.hpp"

namespace zv::vision {

namespace {

struct FallbackRun : std::enable_shared_from_this<FallbackRun> {
  std::shared_ptr<plugin::Call> call;
  PrimaryFn primary;
  Record flow_context;
  CuaFallbackFn cua;
  std::shared_ptr<VisionClient> vc;
  bool high_stakes = false;
  plugin::DoneWith<FallbackResult> done;
  std::exception_ptr first_error;
  // Set by the first outcome; later steps test it so that a cancelled run starts no further work
  // when a pending callback arrives.
  bool over = false;

  void give(std::exception_ptr err, FallbackResult r = {}) {
    if (over) return;
    over = true;
    // Taking the callback out before calling it also releases whatever it captured, even if the
    // run itself lives on in other callbacks.
    auto d = std::move(done);
    done = nullptr;
    if (d) d(err, std::move(r));
  }

  void start() {
    auto self = shared_from_this();
    call->on_cancel([self] { self->give(std::make_exception_ptr(Cancelled())); });
    if (vc) return run_primary();
    default_client(call, [self](std::exception_ptr err, std::shared_ptr<VisionClient> client) {
      if (self->over) return;
      if (err) return self->give(err);
      self->vc = std::move(client);
      self->run_primary();
    });
  }

  void run_primary() {
    auto self = shared_from_this();
    // An operation that throws directly is handled like one that reports its error through the
    // callback.
    try {
      primary([self](std::exception_ptr err, Record value) {
        if (self->over) return;
        if (!err) return self->give(nullptr, FallbackResult{std::move(value), std::nullopt});
        self->failed(err);
      });
    } catch (...) {
      failed(std::current_exception());
    }
  }

  void failed(std::exception_ptr err) {
    // Rethrowing is how the stored error's type is examined: a cancellation ends the run here, and
    // anything else goes on to vision.
    try {
      std::rethrow_exception(err);
    } catch (const Cancelled&) {
      return give(err);
    } catch (...) {
    }
    first_error = err;
    Record ctx = flow_context.is_object() ? flow_context : Record::object();
    // A std::invalid_argument with the text "bad id" becomes "playwright failed: ValueError: bad
    // id"; the error text is cut by `first_chars` at 200. A context that is not an object is
    // replaced by an empty one first, so that the key can be set.
    ctx["context_hint"] = "playwright failed: " + error_type_name(err) + ": " + first_chars(error_text(err), 200);
    auto self = shared_from_this();
    AskOptions o;
    o.high_stakes = high_stakes;
    vc->act(call, ctx, o, [self, ctx](std::exception_ptr e, ActionResult r) {
      if (self->over) return;
      if (e) return self->give(e);
      self->proposed(ctx, std::move(r));
    });
  }

  void proposed(const Record& ctx, ActionResult r) {
    // Tested before the confidence flag, so a declared success ends the run even when it is marked
    // low confidence.
    if (r.action == "declare_success") return give(nullptr, FallbackResult{std::nullopt, std::move(r)});
    auto self = shared_from_this();
    if (r.action == "escalate_to_cua" || r.action == "declare_failure" || r.low_confidence) {
      // Without a computer-use callback the caller gets the operation's own error, not vision's
      // reason.
      if (!cua) return give(first_error);
      try {
        cua(ctx, r.reason, [self](std::exception_ptr e, Record value) {
          if (e) return self->give(e);
          self->give(nullptr, FallbackResult{std::move(value), std::nullopt});
        });
      } catch (...) {
        give(std::current_exception());
      }
      return;
    }
    auto proposal = std::make_shared<ActionResult>(std::move(r));
    // Only the metadata of this second screenshot is used: the action is carried out against the
    // viewport as it is now.
    vc->screenshot(call, [self, proposal](std::exception_ptr e, Shot shot) {
      if (self->over) return;
      if (e) return self->give(e);
      auto meta = std::make_shared<ImgMeta>(shot.meta);
      // The callback captures `meta` and `proposal` because the action receives only a raw pointer
      // and a reference; both objects must outlive its asynchronous work.
      execute_action(self->call, *proposal, meta.get(), [self, meta, proposal](std::exception_ptr ex) {
        if (self->over) return;
        if (ex) return self->give(ex);
        try {
          // This second attempt reports its error straight to the caller, which limits a run to
          // one vision step.
          self->primary([self](std::exception_ptr again, Record value) {
            if (again) return self->give(again);
            self->give(nullptr, FallbackResult{std::move(value), std::nullopt});
          });
        } catch (...) {
          self->give(std::current_exception());
        }
      });
    });
  }
};

}  // namespace

void with_vision_fallback(std::shared_ptr<plugin::Call> call, PrimaryFn primary_fn, Record flow_context,
                          CuaFallbackFn cua_fallback, std::shared_ptr<VisionClient> vision, bool high_stakes,
                          plugin::DoneWith<FallbackResult> done) {
  auto run = std::make_shared<FallbackRun>();
  run->call = std::move(call);
  run->primary = std::move(primary_fn);
  run->flow_context = std::move(flow_context);
  run->cua = std::move(cua_fallback);
  run->vc = std::move(vision);
  run->high_stakes = high_stakes;
  run->done = std::move(done);
  run->start();
}

}  // namespace zv::vision
