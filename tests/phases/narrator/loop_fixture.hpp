// The narrator loop's test stand: an armed run with no Firestore behind it, the text call's
// seam scripted (each call recorded with the simulated time it came at), and the loop driven on
// simulated time until a given moment.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <system_error>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/connection.hpp"
#include "cloud/events.hpp"
#include "cloud/research_doc.hpp"
#include "control/alert_copy.hpp"
#include "control/controls.hpp"
#include "core/capture.hpp"
#include "core/loop.hpp"
#include "core/naming.hpp"
#include "core/state.hpp"
#include "outside/models.hpp"
#include "phases/narrator/narrator.hpp"
#include "testkit/records.hpp"
#include "testkit/wait_clocks.hpp"
#include "testkit/testkit.hpp"

namespace zv::phases::test {

using namespace std::chrono_literals;
using Result = std::pair<std::optional<std::string>, int>;

struct Call {
  std::string system, user, key;
  bool use_gemini = true;
  int max_tokens = 0;
  double at = 0;  // simulated seconds
  // What kind of call: "phase", "agent:<key>" or "tier3:<key>".
  std::string kind() const {
    if (system.starts_with("You narrate ONE human sentence summarizing")) return "phase";
    for (const char* k : {"chatgpt", "gemini", "claude"}) {
      std::string up(k);
      for (auto& c : up) c = static_cast<char>(c - 'a' + 'A');
      if (system.starts_with("You narrate ONE human sentence about what the " + up)) return "agent:" + std::string(k);
      if (system.starts_with("You narrate what the " + up)) return "tier3:" + std::string(k);
    }
    return "?";
  }
};

// Simulated time for the narrator loop: time moves only while the loop sleeps. While it awaits a
// model call (on the pool) the clock stands still and the driver waits for the answer, so no
// scheduled action (a pause, a resume, the end of the run) can overtake a call in flight.
class LoopClock final : public testkit::TestWaitClock {
 public:
  LoopClock() : start_(Clock::time_point(std::chrono::hours(1000))), now_(start_) {}
  Clock::time_point now() override { return now_; }
  Clock::duration elapsed() const { return now_ - start_; }
  double seconds() const { return std::chrono::duration<double>(elapsed()).count(); }

  asio::awaitable<void> sleep(Clock::duration d) override {
    co_await core::throw_if_cancelled();
    record(d);
    if (d <= Clock::duration::zero()) co_return;
    auto s = std::make_shared<Sleeper>(co_await asio::this_coro::executor);
    s->timer.expires_at(Clock::time_point::max());
    auto it = sleepers_.emplace(now_ + d, s);
    std::error_code ec;
    co_await s->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (s->woken) co_return;
    sleepers_.erase(it);
    throw std::system_error(asio::error::operation_aborted, "cancelled");
  }

  // Runs `fn` on the driving thread once time reaches `at` (only ever while the loop sleeps).
  void at(Clock::duration at, std::function<void()> fn) { actions_.emplace(start_ + at, std::move(fn)); }

  void clear_actions() { actions_.clear(); }

  // Drives `ctx` until `task` has ended.
  void drive(asio::io_context& ctx, const core::Task& task) {
    auto guard = asio::make_work_guard(ctx);
    for (;;) {
      ctx.restart();
      while (ctx.poll() > 0) {
      }
      if (task.done()) return;
      if (sleepers_.empty()) {
        ctx.restart();
        ctx.run_one();  // a blocking job's answer
        continue;
      }
      Clock::time_point next = sleepers_.begin()->first;
      if (!actions_.empty() && actions_.begin()->first < next) next = actions_.begin()->first;
      if (next > now_) now_ = next;
      while (!actions_.empty() && actions_.begin()->first <= now_) {
        auto fn = std::move(actions_.begin()->second);
        actions_.erase(actions_.begin());
        fn();
      }
      while (!sleepers_.empty() && sleepers_.begin()->first <= now_) {
        auto sl = sleepers_.begin()->second;
        sleepers_.erase(sleepers_.begin());
        sl->woken = true;
        sl->timer.cancel();
      }
    }
  }

 private:
  struct Sleeper {
    explicit Sleeper(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool woken = false;
  };
  Clock::time_point start_, now_;
  std::multimap<Clock::time_point, std::shared_ptr<Sleeper>> sleepers_;
  std::multimap<Clock::time_point, std::function<void()>> actions_;
};

inline LoopClock*& sim_for_events() {
  static LoopClock* clock = nullptr;
  return clock;
}

inline std::int64_t sim_epoch_ms() {
  auto* c = sim_for_events();
  const auto ms = c ? std::chrono::duration_cast<std::chrono::milliseconds>(c->elapsed()).count() : 0;
  return 1'767'000'000'000LL + ms;
}

class NarratorLoopTest : public testkit::HomeTest {
 protected:
  void SetUp() override {
    cloud::_firebase_db.store(nullptr);
    cloud::clear_run_identity();
    cloud::set_emitter_hooks({});
    cloud::detail::clear_recent_events();
    control::_controls.reset();
    core::init_tracks("run_20260101_120000");
    outside::models::GEMINI_TEXT = "gemini-narr";
    outside::models::NARRATOR_HAIKU = "haiku-narr";
    saved_clock_ = cloud::detail::emit_clock_ms;
    sim_for_events() = &clock;
    cloud::detail::emit_clock_ms = &sim_epoch_ms;
    // A call the loop abandoned when it was cancelled may still run on the pool after its run()
    // returned: run() waits at its end for one that is inside the hook, and once the test is
    // over the gate turns late ones away, so none touches a fixture that is gone.
    auto gate = gate_;
    control::set_text_narrator([this, gate](const std::string& system, const std::string& user,
                                            const std::string& key, bool use_gemini, Record* holder,
                                            int max_tokens) -> Result {
      {
        std::lock_guard lk(gate->mu);
        if (!gate->open) return Result(std::nullopt, 0);
        ++gate->in_flight;
      }
      struct Leave {
        std::shared_ptr<Gate> g;
        ~Leave() {
          std::lock_guard lk(g->mu);
          --g->in_flight;
          g->cv.notify_all();
        }
      } leave{gate};
      Call c{system, user, key, use_gemini, max_tokens, clock.seconds()};
      std::function<Result(const Call&, Record*)> fn;
      {
        std::lock_guard lk(mu);
        calls.push_back(c);
        fn = answer;
      }
      return fn(c, holder);
    });
  }
  void TearDown() override {
    {
      std::unique_lock lk(gate_->mu);
      gate_->open = false;
      gate_->cv.wait(lk, [&] { return gate_->in_flight == 0; });
    }
    control::set_text_narrator(nullptr);
    cloud::detail::emit_clock_ms = saved_clock_;
    sim_for_events() = nullptr;
    control::_controls.reset();
    core::clear_tracks();
  }

  // Runs the loop of `phase` until simulated time `until`, then cancels it; what it printed.
  std::string run(int phase, std::chrono::steady_clock::duration until) {
    // A call the cancel abandoned may still be inside the hook: wait for it before the test
    // changes the calls or the answer.
    struct Settle {
      Gate& g;
      ~Settle() {
        std::unique_lock lk(g.mu);
        g.cv.wait(lk, [&] { return g.in_flight == 0; });
      }
    } settle{*gate_};
    return core::test::captured([&] {
      asio::io_context ctx;
      task = core::Task::start(ctx.get_executor(), _narrator_loop(phase));
      clock.at(until, [this] { task.cancel(); });
      clock.drive(ctx, task);
      clock.clear_actions();
      ended_at = clock.seconds();
    });
  }


 public:
  // An event emitted now (simulated time), as the agents' pollers would.
  static void emit(const std::string& type, int phase, const std::string& agent, Record data) {
    cloud::emit_event(type, Record(phase), agent, std::move(data));
  }
 protected:
  std::vector<std::string> texts(const std::string& type, const std::string& agent = "") {
    std::vector<std::string> out;
    for (const auto& e : testkit::recent_events_of(type))
      if (agent.empty() || e.value("agent", std::string()) == agent) out.push_back(e["data"]["text"]);
    return out;
  }
  std::vector<Call> calls_of(const std::string& kind) {
    std::lock_guard lk(mu);
    std::vector<Call> out;
    for (const auto& c : calls)
      if (c.kind() == kind) out.push_back(c);
    return out;
  }

  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = true;
    int in_flight = 0;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  LoopClock clock;
  core::Task task;
  double ended_at = 0;
  std::mutex mu;
  std::vector<Call> calls;
  std::function<Result(const Call&, Record*)> answer = [](const Call&, Record*) {
    return Result(std::nullopt, 0);
  };
  testkit::ScopedEnv gemini_key_{"GEMINI_API_KEY", "gk-narrator"};
  testkit::ScopedEnv no_haiku_{"VX_NARRATOR_USE_HAIKU", std::nullopt};
  testkit::ScopedEnv no_gemini_switch_{"VX_NARRATOR_USE_GEMINI", std::nullopt};

 private:
  std::int64_t (*saved_clock_)() = nullptr;
};

}  // namespace zv::phases::test
