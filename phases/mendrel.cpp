/*
 * Connects coroutine code to the callback-style entries of a plug-in loaded at run time. The
 * plug-in's table is looked up once per loaded plug-in and cached under a mutex. For a probe or a
 * heal, a MendrelHostCall offers page operations, timers and the caller's check, while a shared
 * Pending takes the answer the calling coroutine waits for. Once that wait is over the call is
 * ended, and tasks it still runs are cancelled. The observe and try hooks turn failures into a log
 * line; the direct probe and heal let them through.
 */
#include "phases/mendrel.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "browser/page_script.hpp"
#include "cdp/errors.hpp"
#include "core/console.hpp"
#include "core/log_text.hpp"
#include "core/loop.hpp"
#include "core/plugins.hpp"

namespace zv::phases {

// --- the plug-in's table ---------------------------------------------------------------------

namespace {

// Stands in when a plug-in is loaded without a usable table. Callers then get a non-null table
// with null entries, so a null pointer keeps meaning that no plug-in is loaded.
const plugin::MendrelApi kNoEntries{};

// Guards the two cache variables below. The owner is held weakly, so the cache does not keep a
// plug-in loaded.
std::mutex g_api_mu;
std::weak_ptr<core::Plugin> g_api_owner;
const plugin::MendrelApi* g_api = nullptr;

bool same_owner(const std::weak_ptr<core::Plugin>& a, const std::shared_ptr<core::Plugin>& b) {
  // Compares control blocks, not object addresses. The weak pointer keeps its control block in
  // existence, so a new plug-in that lands at an old one's address is still told apart.
  return !a.owner_before(b) && !b.owner_before(a) && !a.expired();
}

[[noreturn]] void missing_entry(const char* name) {
  throw std::runtime_error(std::string("mendrel plug-in has no ") + name + " entry");
}

// The answer is not cached, so a switch flipped inside the plug-in counts from the next call on.
bool read_switch(bool (*fn)()) {
  if (!fn) return false;
  try {
    return fn();
  } catch (...) {
    return false;
  }
}

}  // namespace

const plugin::MendrelApi* _mendrel_api() {
  // The local copy keeps the plug-in alive while its symbol is looked up and called.
  std::shared_ptr<core::Plugin> plugin = core::mendrel;
  if (!plugin) return nullptr;
  std::lock_guard lk(g_api_mu);
  if (g_api && same_owner(g_api_owner, plugin)) return g_api;
  const plugin::MendrelApi* table = &kNoEntries;
  // The function found here runs while g_api_mu is held. That mutex is not recursive, so the
  // function must not lead back into _mendrel_api.
  if (auto fn = reinterpret_cast<plugin::MendrelApiFn>(plugin->symbol(ZV_MENDREL_API_SYMBOL))) {
    try {
      const plugin::MendrelApi* t = fn();
      if (t && t->version == ZV_MENDREL_API_VERSION) table = t;
    } catch (...) {
      // a table that cannot be read is a plug-in without entries
    }
  }
  // A failed lookup is cached too: kNoEntries stays in place for this plug-in, and the symbol is
  // not asked for again until a different plug-in is loaded.
  g_api_owner = plugin;
  g_api = table;
  return g_api;
}

bool _mendrel_is_enabled() {
  const plugin::MendrelApi* api = _mendrel_api();
  return api && read_switch(api->is_enabled);
}

bool _mendrel_act_enabled() {
  const plugin::MendrelApi* api = _mendrel_api();
  return api && read_switch(api->act_enabled);
}

// --- the host side of an asynchronous entry --------------------------------------------------

namespace {

// Uses Asio's own code for an aborted operation, so a refused request can be handled like one
// aborted midway.
std::exception_ptr cancellation() {
  return std::make_exception_ptr(asio::system_error(asio::error::operation_aborted));
}

// Swallows what the callback throws. It runs at the end of a task or in a posted handler, where no
// caller is waiting to deal with an exception.
template <class T>
void notify(const plugin::DoneWith<T>& done, std::exception_ptr err, T value) {
  if (!done) return;
  try {
    done(err, std::move(value));
  } catch (...) {
  }
}
void notify(const plugin::Done& done, std::exception_ptr err) {
  if (!done) return;
  try {
    done(err);
  } catch (...) {
  }
}

// Called inside the operations' try blocks, so a missing or closed page reaches the plug-in as an
// error through `done`.
cdp::PagePtr live(const cdp::PagePtr& page) {
  if (!page) throw cdp::TargetClosedError("no page");
  if (page->is_closed()) throw cdp::TargetClosedError();
  return page;
}

// Parameters are taken by value because the coroutine outlives the method that starts it. As in
// the other operations, the outcome is stored first and reported after the try block, so `done` is
// called once, either with an error and an empty value or with the result.
asio::awaitable<void> evaluate_op(cdp::PagePtr page, std::string script, Record arg,
                                  plugin::DoneWith<Record> done) {
  std::exception_ptr err;
  Record value;
  try {
    value = co_await browser::eval_script(live(page), std::move(script), std::move(arg));
  } catch (...) {
    err = std::current_exception();
  }
  notify(done, err, std::move(value));
}

asio::awaitable<void> click_op(cdp::PagePtr page, std::string selector, plugin::Done done) {
  std::exception_ptr err;
  try {
    co_await live(page)->click(std::move(selector));
  } catch (...) {
    err = std::current_exception();
  }
  notify(done, err);
}

asio::awaitable<void> sleep_op(double seconds, plugin::Done done) {
  std::exception_ptr err;
  try {
    // The comparison is false for NaN as well as for negatives, so both become a zero wait: 0.25
    // gives 250 ms, -2 gives 0.
    co_await core::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds > 0 ? seconds : 0.0)));
  } catch (...) {
    err = std::current_exception();
  }
  notify(done, err);
}

asio::awaitable<void> check_op(MendrelCheck check, plugin::DoneWith<bool> done) {
  std::exception_ptr err;
  bool value = false;
  try {
    value = co_await check();
  } catch (...) {
    err = std::current_exception();
  }
  notify(done, err, value);
}

// One call of an entry: the page, timers and checks it started, and its cancellation.
class MendrelHostCall final : public plugin::MendrelCall,
                              public plugin::MendrelPage,
                              public std::enable_shared_from_this<MendrelHostCall> {
 public:
  MendrelHostCall(cdp::PagePtr page, asio::any_io_executor ex)
      : page_(std::move(page)), ex_(std::move(ex)) {}

  plugin::MendrelPage& page() override { return *this; }

  void evaluate(std::string script, Record arg, plugin::DoneWith<Record> done) override {
    if (refuse(done, Record())) return;
    track(core::Task::start(ex_, evaluate_op(page_, std::move(script), std::move(arg), std::move(done))));
  }
  void click(std::string selector, plugin::Done done) override {
    if (refuse(done)) return;
    track(core::Task::start(ex_, click_op(page_, std::move(selector), std::move(done))));
  }
  bool is_closed() const override { return !page_ || page_->is_closed(); }

  void sleep(double seconds, plugin::Done done) override {
    if (refuse(done)) return;
    track(core::Task::start(ex_, sleep_op(seconds, std::move(done))));
  }
  void post(std::function<void()> fn) override {
    if (!fn) return;
    // Posted work is neither refused nor tracked, so it still runs after the call has ended.
    // Exceptions stop here because one leaving a handler would come out of the event loop's run
    // call.
    asio::post(ex_, [fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
      }
    });
  }
  void on_cancel(std::function<void()> fn) override {
    if (!fn) return;
    // After a cancellation the callback is posted, so registering it does not call back into the
    // plug-in on the spot. After a normal end it is dropped, since cancel() then does nothing.
    if (cancelled_) {
      post(std::move(fn));
      return;
    }
    if (!ended_) cancel_fns_.push_back(std::move(fn));
  }
  bool cancelled() const override { return cancelled_; }

  // The caller's check as the plug-in asks it.
  plugin::CheckActive checker(MendrelCheck check) {
    if (!check) return {};
    // Requires that a shared_ptr already owns this object. The weak pointer lets a plug-in store
    // the checker without keeping the call alive; asked after the call is gone, the checker
    // answers at once with the cancellation error.
    std::weak_ptr<MendrelHostCall> self = weak_from_this();
    return [self, check](plugin::DoneWith<bool> done) {
      auto call = self.lock();
      if (!call) {
        notify(done, cancellation(), false);
        return;
      }
      if (call->refuse(done, false)) return;
      call->track(core::Task::start(call->ex_, check_op(check, std::move(done))));
    };
  }

  void cancel() {
    if (ended_) return;
    // Must be set before end(), which otherwise discards the callbacks that are about to run.
    cancelled_ = true;
    end();
    // Moved out before the loop because a callback may register another one. With cancelled_ set
    // that one goes to post(), and the list being walked stays unchanged.
    auto fns = std::move(cancel_fns_);
    cancel_fns_.clear();
    for (auto& fn : fns) {
      try {
        fn();
      } catch (...) {
      }
    }
  }
  void end() {
    // Set before the tasks are cancelled, so a request made in reaction to a cancelled task is
    // refused and not added to the list being walked.
    ended_ = true;
    for (auto& t : tasks_) t.cancel();
    tasks_.clear();
    if (!cancelled_) cancel_fns_.clear();
  }

 private:
  // True means `done` has been moved away and will be answered with the cancellation; false leaves
  // it intact for the caller to use. The answer is posted so that the plug-in is not re-entered
  // from within its own request.
  template <class T>
  bool refuse(plugin::DoneWith<T>& done, T empty) {
    if (!ended_) return false;
    asio::post(ex_, [done = std::move(done), empty]() mutable { notify(done, cancellation(), empty); });
    return true;
  }
  bool refuse(plugin::Done& done) {
    if (!ended_) return false;
    asio::post(ex_, [done = std::move(done)]() mutable { notify(done, cancellation()); });
    return true;
  }
  void track(core::Task t) {
    // Finished tasks are dropped at each start, so a plug-in that sleeps in a loop does not pile
    // up handles.
    std::erase_if(tasks_, [](const core::Task& x) { return x.done(); });
    tasks_.push_back(std::move(t));
  }

  cdp::PagePtr page_;
  asio::any_io_executor ex_;
  // While the call runs both flags are false; a normal end sets ended_ alone, cancel() sets both.
  // No lock protects the flags or the two lists, so calls on this object must not overlap on
  // different threads.
  bool cancelled_ = false;
  bool ended_ = false;
  std::vector<core::Task> tasks_;
  std::vector<std::function<void()>> cancel_fns_;
};

// Shared between the waiter and the callback, because the plug-in may keep its callback longer
// than the waiter lives.
struct Pending {
  core::Event done;
  bool fired = false;
  std::exception_ptr err;
  Record value;
};

plugin::DoneWith<Record> completion(std::shared_ptr<Pending> p) {
  return [p](std::exception_ptr err, Record value) {
    // The first answer wins. An entry that answers and then throws gets here twice, and the second
    // report is ignored. The event is set last, so the waiter finds the other fields filled.
    if (p->fired) return;
    p->fired = true;
    p->err = err;
    if (!err) p->value = std::move(value);
    p->done.set();
  };
}

// Waits for the entry's answer; a cancelled waiter cancels the call and passes the
// cancellation on. The plug-in's error is rethrown.
asio::awaitable<Record> await_answer(std::shared_ptr<MendrelHostCall> call, std::shared_ptr<Pending> p) {
  std::exception_ptr cancelled;
  try {
    co_await p->done.wait();
  } catch (...) {
    cancelled = std::current_exception();
  }
  // The plug-in's cancel callbacks run before the waiter's exception travels on.
  if (cancelled) {
    call->cancel();
    std::rethrow_exception(cancelled);
  }
  // Runs for an error answer too: timers and checks still pending are cancelled, and the on_cancel
  // callbacks are dropped without being run.
  call->end();
  if (p->err) std::rethrow_exception(p->err);
  co_return std::move(p->value);
}

asio::awaitable<Record> probe(const plugin::MendrelApi* api, cdp::PagePtr page, Record region) {
  if (!api->probe_region) missing_entry("probe_region");
  // Host operations are started on the waiting coroutine's own executor.
  auto call = std::make_shared<MendrelHostCall>(std::move(page), co_await asio::this_coro::executor);
  auto pending = std::make_shared<Pending>();
  auto done = completion(pending);
  try {
    api->probe_region(call, std::move(region), done);
  } catch (...) {
    // A throw from the entry itself becomes an error answer; without this the wait below would
    // have nothing to wake it.
    done(std::current_exception(), Record());
  }
  co_return co_await await_answer(call, pending);
}

asio::awaitable<Record> heal(const plugin::MendrelApi* api, cdp::PagePtr page, Record intent,
                             MendrelCheck check, bool confirmed_off, bool do_act = true) {
  if (!api->heal_once) missing_entry("heal_once");
  auto call = std::make_shared<MendrelHostCall>(std::move(page), co_await asio::this_coro::executor);
  auto pending = std::make_shared<Pending>();
  auto done = completion(pending);
  plugin::HealArgs args;
  args.intent = std::move(intent);
  // An empty `check` gives an empty check_active, not a function that answers false.
  args.check_active = call->checker(std::move(check));
  args.confirmed_off = confirmed_off;
  args.do_act = do_act;
  try {
    api->heal_once(call, std::move(args), done);
  } catch (...) {
    done(std::current_exception(), Record());
  }
  co_return co_await await_answer(call, pending);
}

// A record that is not an object also gives null, so plug-in answers of any shape can be read
// without a test first.
Record field(const Record& r, const char* key) {
  if (r.is_object()) {
    auto it = r.find(key);
    if (it != r.end()) return *it;
  }
  return Record();
}

// The contract stored under `intent_id`, or an empty record.
Record intent_of(const plugin::MendrelApi* api, const std::string& intent_id) {
  if (!api->load_intents) missing_entry("load_intents");
  Record all = api->load_intents();
  Record rec = field(all, intent_id.c_str());
  // An entry of another type counts as no contract, so callers need only test empty().
  if (!rec.is_object() || rec.empty()) return Record::object();
  return rec;
}

// Serves the hooks' catch handlers, from which a failing log call would otherwise escape to the
// hook's caller.
void log_quietly(const std::string& line) {
  try {
    core::log(line);
  } catch (...) {
  }
}

}  // namespace

// --- the two records -------------------------------------------------------------------------

Record _mendrel_platform(const Record& intent, const std::string& intent_id) {
  Record p = field(intent, "platform");
  // An empty platform counts as unset: "chatgpt.select_model" then gives "chatgpt". A set value is
  // returned in its stored type, which need not be text.
  if (core::truthy(p)) return p;
  auto dot = intent_id.find('.');
  return dot == std::string::npos ? intent_id : intent_id.substr(0, dot);
}

Record _mendrel_observation_record(const Record& intent, const std::string& intent_id,
                                   bool outcome_pass, const Record& snapshot,
                                   const Record& decision) {
  Record r = Record::object();
  r["platform"] = _mendrel_platform(intent, intent_id);
  r["intent"] = intent_id;
  r["tier"] = "builtin";
  r["outcome_pass"] = outcome_pass;
  // Follows the step's own outcome check, not the match reported in `decision`.
  r["would_heal"] = !outcome_pass;
  // Counts top-level entries: an array of 7 gives 7, an object with 3 keys gives 3, null gives 0.
  r["probe_count"] = (snapshot.is_array() || snapshot.is_object()) ? snapshot.size() : 0;
  r["selector_or_box"] = nullptr;
  r["confidence"] = nullptr;
  r["resolved_by"] = "shadow";
  r["heal_match_found"] = field(decision, "match_found");
  r["heal_confidence"] = field(decision, "match_confidence");
  r["heal_selector"] = field(decision, "inferred_selector");
  r["heal_reason"] = field(decision, "match_reason");
  r["ui_fingerprint"] = field(decision, "ui_fingerprint");
  return r;
}

Record _mendrel_heal_record(const Record& intent, const std::string& intent_id, const Record& result) {
  Record r = Record::object();
  // Has no fallback to the id, unlike the observation record, so an intent without a platform is
  // logged with null.
  r["platform"] = field(intent, "platform");
  r["intent"] = intent_id;
  r["tier"] = field(result, "tier");
  r["outcome_pass"] = field(result, "healed");
  r["would_heal"] = false;
  r["acted"] = field(result, "acted");
  r["selector_or_box"] = field(result, "strategy");
  r["confidence"] = nullptr;
  r["resolved_by"] = "heal";
  r["reason"] = field(result, "reason");
  r["ui_fingerprint"] = field(result, "fingerprint");
  return r;
}

// --- the hooks -------------------------------------------------------------------------------

asio::awaitable<Record> _mendrel_heal(cdp::PagePtr page, Record intent, MendrelCheck check_active,
                                      bool confirmed_off, bool do_act) {
  const plugin::MendrelApi* api = _mendrel_api();
  if (!api) co_return Record();
  co_return co_await heal(api, std::move(page), std::move(intent), std::move(check_active), confirmed_off,
                          do_act);
}

asio::awaitable<Record> _mendrel_probe(cdp::PagePtr page, Record region) {
  const plugin::MendrelApi* api = _mendrel_api();
  if (!api) co_return Record();
  co_return co_await probe(api, std::move(page), std::move(region));
}

asio::awaitable<void> _mendrel_shadow_observe(cdp::PagePtr page, std::string intent_id, bool outcome_pass) {
  const plugin::MendrelApi* api = _mendrel_api();
  if (!api) co_return;
  try {
    Record intent = intent_of(api, intent_id);
    Record region = field(intent, "region");
    // An intent without a contract is still observed, over this default region; _mendrel_try gives
    // up in that case.
    if (!core::truthy(region)) region = "document";
    Record snapshot = co_await probe(api, page, std::move(region));
    if (!api->shadow_heal_decision) missing_entry("shadow_heal_decision");
    Record decision = api->shadow_heal_decision(snapshot, intent);
    if (!api->shadow_log) missing_entry("shadow_log");
    // Written before the capture, so a failing or missing capture entry leaves the observation in
    // the log.
    api->shadow_log(_mendrel_observation_record(intent, intent_id, outcome_pass, snapshot, decision));
    if (!api->capture_snapshot) missing_entry("capture_snapshot");
    Record fp = field(decision, "ui_fingerprint");
    std::optional<std::string> fingerprint;
    if (fp.is_string()) fingerprint = fp.get<std::string>();
    else if (!fp.is_null()) fingerprint = core::plain_form(fp);
    api->capture_snapshot(core::plain_form(_mendrel_platform(intent, intent_id)), intent_id, snapshot,
                          outcome_pass, fingerprint);
  } catch (...) {
    // The failure text is built before log_quietly is entered, so an exception raised while
    // building it leaves the hook. It takes no argument and therefore has to be called inside the
    // handler.
    log_quietly("[mendrel] shadow observe " + intent_id + " skipped: " + browser::ordinary_failure_text());
  }
}

asio::awaitable<bool> _mendrel_try(cdp::PagePtr page, std::string intent_id, MendrelCheck check_active,
                                   bool confirmed_off) {
  const plugin::MendrelApi* api = _mendrel_api();
  if (!api) co_return false;
  try {
    Record intent = intent_of(api, intent_id);
    if (intent.empty()) co_return false;
    Record result = co_await heal(api, page, intent, std::move(check_active), confirmed_off);
    // No co_await lies in this inner block, so its catch-all cannot swallow a cancellation of the
    // coroutine.
    try {
      core::log("[mendrel] heal " + intent_id + ": tier=" + core::plain_form(field(result, "tier")) +
                " acted=" + core::plain_form(field(result, "acted")) +
                " healed=" + core::plain_form(field(result, "healed")) +
                " reason=" + core::plain_form(field(result, "reason")));
      if (!api->shadow_log) missing_entry("shadow_log");
      api->shadow_log(_mendrel_heal_record(intent, intent_id, result));
    } catch (...) {
      // the record is telemetry: its failure leaves the heal's answer as it is
    }
    co_return core::truthy(field(result, "healed"));
  } catch (...) {
    log_quietly("[mendrel] heal " + intent_id + " skipped: " + browser::ordinary_failure_text());
  }
  co_return false;
}

}  // namespace zv::phases
