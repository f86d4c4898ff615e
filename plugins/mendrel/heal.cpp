#include "plugins/mendrel/heal.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "plugins/mendrel/log.hpp"
#include "plugins/mendrel/match.hpp"
#include "plugins/mendrel/overlay.hpp"
#include "plugins/mendrel/probe.hpp"
#include "plugins/mendrel/text.hpp"
#include "plugins/mendrel/toggle.hpp"

namespace zv::mendrel {

const char* const _RESOLVE_CLICK_JS = R"JS((p) => {
  const ws = (s) => String(s == null ? '' : s).replace(/\s+/g, ' ').trim();
  const norm = (s) => ws(s).toLowerCase();
  const cutNorm = (s) => {
    const t = ws(s);
    return (t.length > 80 ? t.slice(0, 80) : t).toLowerCase();
  };
  let root = document.body;
  if (p.scopeSel) {
    const anchor = document.querySelector(p.scopeSel);
    if (anchor) {
      let s = anchor;
      for (let i = 0; i < p.scopeClimb && s.parentElement; i++) s = s.parentElement;
      root = s;
    }
  }
  const value = p.value == null ? '' : String(p.value);
  const bar = value.indexOf('|');
  const rolePart = bar < 0 ? '' : value.slice(0, bar);
  const rest = bar < 0 ? value : value.slice(bar + 1);
  const visible = (e) => e.getClientRects().length > 0 || e.offsetParent !== null;
  const roleOf = (e) => (e.getAttribute('role') || e.tagName).toLowerCase();
  const matches = (e) => {
    if (p.by === 'testid') return (e.getAttribute('data-testid') || '') === value;
    if (rolePart && rolePart !== roleOf(e)) return false;
    switch (p.by) {
      case 'role+name': return cutNorm(e.getAttribute('aria-label')) === rest;
      case 'role+text': return cutNorm(e.textContent) === rest;
      case 'role+haspopup': return norm(e.getAttribute('aria-haspopup')) === rest;
      case 'role+placeholder':
        return norm(e.getAttribute('data-placeholder') || e.getAttribute('placeholder')) === rest;
      case 'role': return roleOf(e) === rest;
      default: return false;
    }
  };
  const sel = 'button, [role="button"], [role="menuitem"], [role="menuitemradio"], [role="option"], ' +
              'a, li, [role="switch"], [role="checkbox"]';
  const found = [];
  for (const e of root.querySelectorAll(sel)) if (visible(e) && matches(e)) found.push(e);
  if (found.length === 0) return {matched: 0, clicked: false};
  if (found.length > 1) return {matched: found.length, clicked: false, ambiguous: true};
  const e = found[0];
  let clicked = false;
  if (p.doClick) {
    try {
      e.click();
      clicked = true;
    } catch (err) {
      clicked = false;
    }
  }
  return {matched: 1, clicked: clicked, role: roleOf(e), text: (e.textContent || '').trim().slice(0, 40)};
})JS";

namespace {

std::string message_of(const std::exception_ptr& err) {
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

const Record* member(const Record& r, const char* k) {
  if (!r.is_object()) return nullptr;
  auto it = r.find(k);
  return it == r.end() ? nullptr : &*it;
}

class Writer {
 public:
  void submit(std::function<void()> job) {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    jobs_.push_back(std::move(job));
    cv_.notify_one();
  }
  ~Writer() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
      } catch (...) {
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::thread thread_;
  bool stop_ = false;
};

Writer& writer() {
  static Writer w;
  return w;
}

}  // namespace

void run_off_loop(std::function<void()> job) { writer().submit(std::move(job)); }

Record resolve_params(const Record& region, const Record& strategy, bool do_click) {
  Record spec = Record::object();
  if (region.is_string()) {
    const Record& table = REGIONS();
    auto it = table.find(region.get<std::string>());
    if (it != table.end()) spec = *it;
  } else if (region.is_object()) {
    spec = region;
  }
  Record p = Record::object();
  const Record* v = member(spec, "scopeSel");
  p["scopeSel"] = (v && !v->is_null()) ? *v : Record("");
  v = member(spec, "scopeClimb");
  p["scopeClimb"] = v ? probe_params(Record{{"scopeClimb", *v}})["scopeClimb"] : Record(0);
  v = member(strategy, "by");
  p["by"] = v ? *v : Record();
  v = member(strategy, "value");
  p["value"] = (v && !v->is_null()) ? *v : Record("");
  p["doClick"] = do_click;
  return p;
}

void resolve_and_click(std::shared_ptr<plugin::MendrelCall> call, Record region, Record strategy,
                       bool do_click, plugin::DoneWith<Record> done) {
  Record params = resolve_params(region, strategy, do_click);
  struct State {
    std::shared_ptr<plugin::MendrelCall> call;
    std::string what;
    plugin::DoneWith<Record> done;
    bool fired = false;
    void finish(std::exception_ptr err, Record value) {
      if (fired) return;
      fired = true;
      if (err) {
        if (call->cancelled()) {
          done(err, Record::object());
          return;
        }
        log(Level::Debug, "resolve_and_click(" + what + ") failed: " + message_of(err));
        done(nullptr, Record::object());
        return;
      }
      done(nullptr, value.is_object() ? std::move(value) : Record::object());
    }
  };
  auto st = std::make_shared<State>();
  st->call = call;
  st->what = repr(strategy);
  st->done = std::move(done);
  try {
    call->page().evaluate(_RESOLVE_CLICK_JS, std::move(params),
                          [st](std::exception_ptr err, Record value) { st->finish(err, std::move(value)); });
  } catch (...) {
    st->finish(std::current_exception(), Record());
  }
}

namespace {

// The host stopped waiting for the call.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("cancelled") {}
};

class Heal : public std::enable_shared_from_this<Heal> {
 public:
  Heal(std::shared_ptr<plugin::MendrelCall> call, plugin::HealArgs args, plugin::DoneWith<Record> done)
      : call_(std::move(call)), args_(std::move(args)), done_(std::move(done)) {}

  void start() {
    const Record& intent = args_.intent;
    auto text = [&](const char* k) {
      const Record* v = member(intent, k);
      return (v && v->is_string()) ? v->get<std::string>() : (v && !v->is_null() ? core::dumps(*v) : "None");
    };
    key_ = text("platform") + "." + text("intent_id");
    result_ = Record{{"intent", key_}, {"tier", nullptr}, {"acted", false}, {"healed", false}, {"reason", ""}};
    // A cancelled call ends here, once: a step still in flight (an overlay write off the
    // loop, a page operation) finds the heal over and reports nothing.
    auto self = shared_from_this();
    call_->on_cancel([self] {
      if (self->finished_) return;
      self->finished_ = true;
      self->done_(std::make_exception_ptr(Cancelled()), Record());
    });
    guard([&] {
      const Record* r = member(intent, "region");
      region_ = (r && core::truthy(*r)) ? *r : Record("document");
      const Record* h = member(intent, "signal_hints");
      hints_ = (h && core::truthy(*h)) ? *h : Record::object();
      const Record* t = member(intent, "type");
      toggle_ = t && t->is_string() && t->get<std::string>() == "toggle";
      const Record* irr = member(intent, "irreversible");
      irreversible_ = irr && core::truthy(*irr);
      probe_region(call_, region_, [self](std::exception_ptr err, Record snap) {
        self->guard([&] {
          if (err) std::rethrow_exception(err);
          self->after_probe(std::move(snap));
        });
      });
    });
  }

 private:
  // Runs one step of the heal unless it is over (finished or cancelled).
  template <class F>
  void guard(F&& f) {
    if (finished_) return;
    try {
      f();
    } catch (...) {
      fail(std::current_exception());
    }
  }
  void fail(std::exception_ptr err) {
    if (finished_) return;
    if (call_->cancelled()) {
      finished_ = true;
      done_(err, Record());
      return;
    }
    std::string msg = message_of(err);
    log(Level::Debug, "heal_once(" + repr(key_) + ") failed: " + msg);
    result_["reason"] = "error:" + msg;
    finish();
  }
  void finish() {
    if (finished_) return;
    finished_ = true;
    done_(nullptr, result_);
  }
  void end_with(const char* reason) {
    result_["reason"] = reason;
    finish();
  }

  // The overlay write leaves the loop; `then` runs on it again afterwards.
  void record(bool success, std::function<void(Heal&)> then) {
    auto self = shared_from_this();
    std::string key = key_, fp = fp_;
    Record rank = rank_;
    run_off_loop([self, key, fp, rank, success, then = std::move(then)] {
      record_heal(key, fp, rank, success);
      self->call_->post([self, then] { self->guard([&] { then(*self); }); });
    });
  }

  void check(std::function<void(Heal&, bool)> then) {
    if (!args_.check_active) {
      then(*this, false);
      return;
    }
    auto self = shared_from_this();
    args_.check_active([self, then = std::move(then)](std::exception_ptr err, bool value) {
      self->guard([&] {
        if (err) std::rethrow_exception(err);
        then(*self, value);
      });
    });
  }

  void after_probe(Record snap) {
    snap_ = std::move(snap);
    fp_ = ui_fingerprint(snap_);
    result_["fingerprint"] = fp_;
    Record overlay = load_selectors();
    const Record* entry = member(overlay, _registry_key(key_, fp_).c_str());
    const Record* rank = entry ? member(*entry, "strategy_rank") : nullptr;
    if (!rank || !rank->is_array() || rank->empty()) {
      semantic();
      return;
    }
    Record stored = *rank;
    auto self = shared_from_this();
    resolve_and_click(call_, region_, stored[0], false, [self, stored](std::exception_ptr err, Record r) {
      self->guard([&] {
        if (err) std::rethrow_exception(err);
        const Record* m = member(r, "matched");
        if (m && core::truthy(*m)) {
          self->adopt(stored, "registry");
          return;
        }
        if (!self->args_.do_act) {
          self->semantic();
          return;
        }
        // A stale entry counts one failure; the semantic heal goes on after the write.
        self->rank_ = stored;
        self->record(false, [](Heal& h) { h.semantic(); });
      });
    });
  }

  void semantic() {
    auto m = semantic_match(snap_, hints_);
    if (!m) {
      end_with("no_candidate");
      return;
    }
    adopt(selector_inference((*m)["element"]), "heal");
  }

  void adopt(Record rank, const char* tier) {
    rank_ = std::move(rank);
    result_["tier"] = tier;
    result_["strategy"] = rank_[0];
    if (!toggle_) {
      act();
      return;
    }
    check([](Heal& h, bool active) {
      std::string verdict = decide_toggle(active, h.args_.confirmed_off);
      if (verdict == "skip") {
        h.result_["healed"] = true;
        h.end_with("already_active");
      } else if (verdict == "ambiguous") {
        h.end_with("ambiguous_no_act");
      } else {
        h.act();
      }
    });
  }

  void act() {
    if (!args_.do_act) {
      end_with("shadow_no_act");
      return;
    }
    if (irreversible_) {
      end_with("irreversible_no_act");
      return;
    }
    auto self = shared_from_this();
    resolve_and_click(call_, region_, rank_[0], true, [self](std::exception_ptr err, Record r) {
      self->guard([&] {
        if (err) std::rethrow_exception(err);
        const Record* c = member(r, "clicked");
        bool clicked = c && core::truthy(*c);
        self->result_["acted"] = clicked;
        if (!clicked) {
          const Record* a = member(r, "ambiguous");
          std::string reason = (a && core::truthy(*a)) ? "ambiguous_match" : "click_failed";
          self->record(false, [reason](Heal& h) { h.end_with(reason.c_str()); });
          return;
        }
        self->check([](Heal& h, bool ok) {
          h.result_["healed"] = ok;
          h.record(ok, [ok](Heal& h2) { h2.end_with(ok ? "verified" : "act_did_not_satisfy_predicate"); });
        });
      });
    });
  }

  std::shared_ptr<plugin::MendrelCall> call_;
  plugin::HealArgs args_;
  plugin::DoneWith<Record> done_;
  Record result_;
  std::string key_;
  Record region_;
  Record hints_;
  bool toggle_ = false;
  bool irreversible_ = false;
  Record snap_;
  std::string fp_;
  Record rank_;
  bool finished_ = false;
};

}  // namespace

void heal_once(std::shared_ptr<plugin::MendrelCall> call, plugin::HealArgs args, plugin::DoneWith<Record> done) {
  auto h = std::make_shared<Heal>(std::move(call), std::move(args), std::move(done));
  h->start();
}

}  // namespace zv::mendrel
