#include "core/settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/epoch_clock.hpp"
#include "core/loop.hpp"
#include "testkit/testkit.hpp"

namespace zv::core {
namespace {

using testkit::ScopedEnv;

const char* const kIntVars[] = {
    "CUA_SCREEN_WIDTH",       "CUA_SCREEN_HEIGHT",    "POLL_PRO",        "POLL_DEEP_RESEARCH",
    "MAX_WAIT_PRO",           "MAX_WAIT_DEEP",        "PHASE_1_MAX_MIN", "PHASE_2_MAX_MIN",
    "PHASE_3_UPLOAD_MAX_MIN", "PHASE_3_AUDIO_MAX_MIN"};

// Every load-time variable unset for the test's lifetime.
struct CleanEnv {
  std::vector<std::unique_ptr<ScopedEnv>> vars;
  CleanEnv() {
    for (const char* v : kIntVars) vars.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
    for (const char* v :
         {"VX_SECURITY_DENY_HOSTS", "VX_SECURITY_DENY_LIST_ENABLED", "VX_VISION_OBSERVE_SUCCESS"})
      vars.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
  }
};

// First in the file: it sees the values before any test of this process read the settings.
TEST(Settings, TheScreenSizeStandsBeforeTheLoad) {
  EXPECT_EQ(API_WIDTH, 1280);
  EXPECT_EQ(API_HEIGHT, 800);
}

TEST(Settings, DefaultsWithNothingSet) {
  CleanEnv env;
  _read_int_settings();
  _read_security_settings();
  std::vector<long long> got = {API_WIDTH,
                                API_HEIGHT,
                                POLL_PRO,
                                POLL_DEEP_RESEARCH,
                                MAX_WAIT_PRO,
                                MAX_WAIT_DEEP,
                                PHASE_1_MAX_MIN,
                                PHASE_2_MAX_MIN,
                                PHASE_3_UPLOAD_MAX_MIN,
                                PHASE_3_AUDIO_MAX_MIN};
  EXPECT_EQ(got, (std::vector<long long>{1280, 800, 30, 120, 45, 90, 60, 120, 15, 90}));
  EXPECT_EQ(_SECURITY_DENY_HOSTS, (std::vector<std::string>(_SECURITY_DENY_HOSTS_DEFAULT.begin(),
                                                            _SECURITY_DENY_HOSTS_DEFAULT.end())));
  EXPECT_TRUE(VX_SECURITY_DENY_LIST_ENABLED);
  EXPECT_FALSE(_OBSERVE_SUCCESS);
  EXPECT_FALSE(observe_success_enabled());
}

TEST(Settings, IntegerRule) {
  struct Case {
    std::optional<std::string> value;
    std::optional<long long> want;  // no value: the read fails
  } cases[] = {
      {" 42 ", 42},
      {"-5", -5},
      {"+7", 7},
      {"0", 0},
      {"\t15\n", 15},
      {std::nullopt, 30},
      {"", std::nullopt},
      {"12.5", std::nullopt},
      {"thirty", std::nullopt},
      {"4 2", std::nullopt},
      {"0x10", std::nullopt},
      {"--5", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    CleanEnv env;
    ScopedEnv poll("POLL_PRO", c.value);
    if (c.want) {
      _read_int_settings();
      EXPECT_EQ(POLL_PRO, *c.want);
    } else {
      try {
        _read_int_settings();
        ADD_FAILURE() << "the read did not fail";
      } catch (const InvalidSettingError& e) {
        EXPECT_EQ(e.name(), "POLL_PRO");
        EXPECT_EQ(e.value(), *c.value);
        EXPECT_NE(std::string(e.what()).find("'" + *c.value + "'"), std::string::npos) << e.what();
      }
    }
  }
}

TEST(Settings, EveryIntegerSettingStopsOnABadValue) {
  for (const char* var : kIntVars) {
    SCOPED_TRACE(var);
    CleanEnv env;
    ScopedEnv bad(var, "1.0");
    EXPECT_THROW(_read_int_settings(), InvalidSettingError);
  }
}

TEST(Settings, DenyHostsOnlyAdd) {
  const std::vector<std::string> base(_SECURITY_DENY_HOSTS_DEFAULT.begin(),
                                      _SECURITY_DENY_HOSTS_DEFAULT.end());
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> added;
  } cases[] = {
      {std::nullopt, {}},
      {"   ", {}},
      {"Evil.Example.ORG, ,tracker.test ,evil.example.org", {"evil.example.org", "tracker.test"}},
      {std::string(_SECURITY_DENY_HOSTS_DEFAULT[1]) + ",x.test", {"x.test"}},
      {",,,", {}},
      {" A.test,a.TEST ", {"a.test"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("VX_SECURITY_DENY_HOSTS", c.value);
    auto want = base;
    want.insert(want.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(_read_security_deny_hosts(), want);
  }
}

TEST(Settings, DenyHostMatchesWholeLabelsOnly) {
  CleanEnv env;
  const std::string first(_SECURITY_DENY_HOSTS_DEFAULT[0]);
  ScopedEnv extra("VX_SECURITY_DENY_HOSTS", "tracker.test, ads.tracker.test, api." + first);
  _read_security_settings();
  struct Case {
    std::string host;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::nullopt},
      {first, first},
      {"api." + first, first},
      {"A.B." + first, first},
      {"evil" + first, std::nullopt},
      {first + ".evil.test", std::nullopt},
      {"TRACKER.test", "tracker.test"},
      // The first entry in order wins, so the wider addition is what a subdomain reports.
      {"x.ads.tracker.test", "tracker.test"},
      // ... and a default ahead of a narrower addition.
      {"v2.api." + first, first},
      // A host's one trailing dot names the same host.
      {"tracker.test.", "tracker.test"},
      {"tracker.test..", std::nullopt},
      {"other.test", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(_matches_security_deny_host(c.host), c.want);
  }
}

TEST(Settings, LoadTimeSwitches) {
  struct Case {
    std::optional<std::string> deny_enabled;
    bool deny_want;
  } deny[] = {{std::nullopt, true}, {"0", false}, {" 0", true}, {"00", true},
              {"false", true},      {"no", true}, {"", true},   {"1", true}};
  for (const auto& c : deny) {
    SCOPED_TRACE(c.deny_enabled.value_or("<unset>"));
    ScopedEnv env("VX_SECURITY_DENY_LIST_ENABLED", c.deny_enabled);
    _read_security_settings();
    EXPECT_EQ(VX_SECURITY_DENY_LIST_ENABLED, c.deny_want);
  }
  struct ObsCase {
    std::optional<std::string> value;
    bool want;
  } obs[] = {{std::nullopt, false}, {"", false},   {" YES ", true}, {"1", true},
             {"True", true},        {"on", false}, {"2", false},    {"yes please", false}};
  for (const auto& c : obs) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("VX_VISION_OBSERVE_SUCCESS", c.value);
    _read_security_settings();
    EXPECT_EQ(_OBSERVE_SUCCESS, c.want);
  }
}

TEST(Settings, CallSiteSwitchConventions) {
  struct Case {
    std::optional<std::string> value;
    bool default_on, default_off, any, exactly_one;
  } cases[] = {
      // value          on-default off-default any   exactly "1"
      {std::nullopt, true, false, false, false}, {"", true, false, false, false},
      {"0", false, false, false, false},         {" FALSE ", false, false, false, false},
      {"no", false, false, false, false},        {"1", true, true, true, true},
      {" 1 ", true, true, true, false},          {"Yes", true, true, true, false},
      {"true", true, true, true, false},         {"on", true, false, true, false},
      {"off", true, false, true, false},         {"2", true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("VX_TEST_SWITCH", c.value);
    EXPECT_EQ(env_switch("VX_TEST_SWITCH", true), c.default_on);
    EXPECT_EQ(env_switch("VX_TEST_SWITCH", false), c.default_off);
    EXPECT_EQ(env_switch_any("VX_TEST_SWITCH"), c.any);
    EXPECT_EQ(env_exactly_one("VX_TEST_SWITCH"), c.exactly_one);
  }
}

// Runs `aw` on a loop of its own to its end; the real time it took.
template <class T>
std::chrono::steady_clock::duration run_timed(asio::awaitable<T> aw, std::optional<T>* out = nullptr) {
  asio::io_context ctx;
  std::exception_ptr failure;
  asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr e, T v) {
    failure = e;
    if (out && !e) out->emplace(std::move(v));
  });
  const auto t0 = std::chrono::steady_clock::now();
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  return std::chrono::steady_clock::now() - t0;
}

TEST(Settings, TheTestWaitDivisorInstallsItsClockOnlyForANumberInRange) {
  struct Case {
    const char* value;
    bool cut;
  } cases[] = {{"50", true}, {"", false}, {"1", false}, {"fifty", false}, {"50s", false}, {"100000", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::optional<ScopedEnv> divisor;
    divisor.emplace("ZV_TEST_WAIT_DIVISOR", c.value);
    _read_int_settings();
    std::optional<bool> slept;
    const auto took = run_timed(sleep_for(std::chrono::milliseconds(400)), &slept);
    EXPECT_EQ(slept, std::optional<bool>(true));
    if (c.cut) {
      EXPECT_LT(took, std::chrono::milliseconds(300));
      EXPECT_GE(took, std::chrono::milliseconds(8));
    } else {
      EXPECT_GE(took, std::chrono::milliseconds(400));
    }
    set_wait_clock(nullptr);
  }
}

// One clock under the divisor: waits for a page, a model or the user take 1/N of their length,
// a deadline measured by the clock's time passes after as many sleeps as for a user, a bound on
// real I/O lasts its whole length, and epoch stamps keep the wall's pace.
TEST(Settings, TheTestWaitDivisorRunsOneScaledClock) {
  using namespace std::chrono_literals;
  ScopedEnv divisor("ZV_TEST_WAIT_DIVISOR", "50");
  _read_int_settings();
  struct Restore {
    ~Restore() { set_wait_clock(nullptr); }
  } restore;
  WaitClock& clock = wait_clock();

  // The clock's time runs 50 times as fast as the wall; epoch stamps do not.
  const auto c0 = clock.now();
  const auto e0 = epoch_now_ms();
  const auto r0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(300ms);
  const auto real = std::chrono::steady_clock::now() - r0;
  EXPECT_GE(clock.now() - c0, real * 50);
  const auto stamped = std::chrono::milliseconds(epoch_now_ms() - e0);
  EXPECT_GE(stamped, 300ms);
  EXPECT_LT(stamped, real + 2s);

  // A 10 s deadline polled every second passes after at most ten sleeps, as for a user.
  auto poll = [](WaitClock& clock) -> asio::awaitable<int> {
    const auto deadline = clock.now() + 10s;
    int sleeps = 0;
    while (clock.now() < deadline) {
      co_await clock.sleep(1s);
      ++sleeps;
    }
    co_return sleeps;
  };
  std::optional<int> sleeps;
  const auto polled = run_timed(poll(clock), &sleeps);
  ASSERT_TRUE(sleeps);
  EXPECT_GE(*sleeps, 1);
  EXPECT_LE(*sleeps, 10);
  EXPECT_LT(polled, 2s);

  // A reply that takes 200 ms of real time: a 2 s bound on the page's road is cut and gives up
  // before it; the same bound on real I/O waits for it.
  auto reply = []() -> asio::awaitable<int> {
    co_return co_await run_blocking_abandonable([] {
      std::this_thread::sleep_for(200ms);
      return 7;
    });
  };
  auto bounded = [](asio::awaitable<int> aw, std::chrono::steady_clock::duration d) -> asio::awaitable<bool> {
    try {
      (void)co_await with_timeout(std::move(aw), d);
      co_return true;
    } catch (const TimeoutError&) {
      co_return false;
    }
  };
  std::optional<bool> in_time;
  run_timed(bounded(reply(), 2s), &in_time);
  EXPECT_EQ(in_time, std::optional<bool>(false));
  in_time.reset();
  run_timed(bounded(reply(), io_bound(2s)), &in_time);
  EXPECT_EQ(in_time, std::optional<bool>(true));
  EXPECT_EQ(io_bound(2s), std::chrono::steady_clock::duration(100s));
  EXPECT_EQ(io_bound(std::chrono::steady_clock::duration::max()), std::chrono::steady_clock::duration::max());

  // The real clock keeps every bound as it is.
  set_wait_clock(nullptr);
  EXPECT_EQ(io_bound(2s), std::chrono::steady_clock::duration(2s));
}

}  // namespace
}  // namespace zv::core
