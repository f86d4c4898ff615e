// The auto-skip and park windows: the unanswered-card setting and its fallback, armed
// time-outs, park deadlines and the completion readings of a polled agent.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "control/windows.hpp"
#include "core/capture.hpp"
#include "testkit/testkit.hpp"

namespace zv::control {
namespace {

using core::test::captured;
using core::test::log_tails;
using zv::testkit::ScopedEnv;

// Each row changes the variable within one process, so a value kept from the first read would fail
// the later rows. Blanks around a number are accepted (" 45 \n" gives 45) and "0" is a valid
// setting, while an empty value falls back to 1800 with a warning, unlike an unset one, which
// falls back silently.
TEST(AutoSkipWindows, TheUnansweredCardSettingIsReadOnEveryCall) {
  struct Case {
    std::optional<std::string> value;
    long long sec;
    bool warns;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 1800, false},
      {"600", 600, false},
      {" 45 \n", 45, false},
      {"0", 0, false},
      {"", 1800, true},
      {"12.5", 1800, true},
      {"ten", 1800, true},
      {"600s", 1800, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("VX_AUTO_SKIP_UNACTED_SEC", c.value);
    long long got = 0;
    double window = -1;
    // Both functions read the setting inside one capture, so a bad value is met twice and the line
    // count below can show that the second read stays quiet.
    auto out = captured([&] {
      got = auto_skip_unacted_sec();
      window = unacted_window_sec(true);
    });
    EXPECT_EQ(got, c.sec);
    EXPECT_EQ(window, static_cast<double>(c.sec));
    // With false the window is zero whatever the setting holds, also when the setting falls back
    // to 1800.
    EXPECT_EQ(unacted_window_sec(false), 0.0);
    auto lines = log_tails(out);
    if (c.warns) {
      // Two reads of one bad value, one line.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "[WARN] VX_AUTO_SKIP_UNACTED_SEC=\"" + *c.value +
                              "\" is not a whole number; using 1800");
    } else {
      EXPECT_TRUE(lines.empty()) << out;
    }
  }
}

// The memory of warned values covers all earlier ones, not just the last: remembering one value
// alone would print abc, x1, abc, x1, four lines instead of two. It outlasts each ScopedEnv, so a
// value already used by another test in the same process would be silent here.
TEST(AutoSkipWindows, EachDistinctBadValueWarnsOnce) {
  std::string out = captured([] {
    for (const char* v : {"abc", "abc", "x1", "abc", "x1"}) {
      ScopedEnv env("VX_AUTO_SKIP_UNACTED_SEC", v);
      EXPECT_EQ(auto_skip_unacted_sec(), 1800);
    }
    // A good value after bad ones takes effect at once and adds no line to the two expected below.
    ScopedEnv good("VX_AUTO_SKIP_UNACTED_SEC", "7");
    EXPECT_EQ(auto_skip_unacted_sec(), 7);
  });
  auto lines = log_tails(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_NE(lines[0].find("\"abc\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"x1\""), std::string::npos);
}

// A time-out is armed only by the exact lower-case word together with a number above zero; null,
// zero and negative numbers leave it unarmed.
TEST(AutoSkipWindows, ArmedTimeouts) {
  struct Case {
    std::string decision;
    Record armed;
    bool want;
  };
  const std::vector<Case> cases = {
      {"timeout", 1800.0, true}, {"timeout", 1, true},        {"timeout", 0, false},
      {"timeout", 0.0, false},   {"timeout", nullptr, false}, {"timeout", -5.0, false},
      {"retry", 1800.0, false},  {"skip", 1800.0, false},     {"Timeout", 1800.0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_armed_timeout(c.decision, c.armed), c.want)
        << c.decision << " " << core::dumps(c.armed);
  }
  // Text in place of a number throws, but only once the decision is "timeout". The next line
  // passes the same text with "skip" and gets false, so the decision has to be tested before the
  // value is converted.
  EXPECT_THROW(is_armed_timeout("timeout", Record("1800")), std::invalid_argument);
  EXPECT_FALSE(is_armed_timeout("skip", Record("1800")));
}

TEST(AutoSkipWindows, ParkWindows) {
  // A fixed clock makes the limits exact. A record without `since` counts from zero, so 1,000,000
  // seconds have passed: more than a window of 600, less than one of 2e6.
  const double now = 1'000'000.0;
  struct Case {
    std::optional<Record> parked;  // none: no record at all
    double ago;                    // `now` minus this is the park's start, unless given
    bool want;
  };
  // Leaves the `timeout` key out when none is given, which differs from a null one: an absent key
  // means 300 seconds (299 is too early, 300 is enough), whereas null, zero or a negative number
  // means the park never runs out, even after 1e9 seconds.
  auto park = [&](double ago, std::optional<Record> timeout) {
    Record r = {{"kind", "error"}, {"key", "k"}, {"since", now - ago}};
    if (timeout) r["timeout"] = *timeout;
    return r;
  };
  const std::vector<Case> cases = {
      {park(299, std::nullopt), 0, false},
      {park(300, std::nullopt), 0, true},
      {park(60, Record(60)), 0, true},
      {park(59.5, Record(60)), 0, false},
      {park(1e9, Record(0)), 0, false},
      {park(1e9, Record(nullptr)), 0, false},
      {park(1e9, Record(-1)), 0, false},
      {std::nullopt, 0, true},              // counts from time zero
      {Record(nullptr), 0, true},           // a null record is empty
      {Record{{"timeout", 600}}, 0, true},  // no `since`
      {Record{{"since", nullptr}, {"timeout", 600}}, 0, true},
      {Record{{"since", 0}, {"timeout", 2e6}}, 0, false},  // a window longer than the epoch
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(park_window_elapsed(c.parked ? &*c.parked : nullptr, now), c.want) << i;
  }
  // Without `now` the wall clock decides.
  const double wall =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // One hour of window against ages of about zero and two hours leaves wide margins, so the time
  // the test itself takes cannot change either answer.
  Record fresh = {{"since", wall}, {"timeout", 3600}};
  Record old = {{"since", wall - 7200}, {"timeout", 3600}};
  EXPECT_FALSE(park_window_elapsed(&fresh));
  EXPECT_TRUE(park_window_elapsed(&old));
  Record bad = {{"since", "yesterday"}};
  EXPECT_THROW(park_window_elapsed(&bad, now), std::invalid_argument);
}

// Either reading alone marks the entry as done if it is not zero. The count is cut to an integer
// first, so 0.5 becomes 0 and does not count.
TEST(AutoSkipWindows, CompletionReadingsAreReadAndErasedTogether) {
  struct Case {
    Record entry;
    bool want;
  };
  const std::vector<Case> cases = {
      {Record::object(), false},
      {{{"done_count", 1}}, true},
      {{{"done_marker_first_at", 1700000000.5}}, true},
      {{{"done_count", 0}, {"done_marker_first_at", 0.0}}, false},
      {{{"done_count", nullptr}, {"done_marker_first_at", nullptr}}, false},
      {{{"done_count", 0.5}}, false},  // an integer reading: truncated
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inflight_looks_done(c.entry), c.want) << core::dumps(c.entry);
  }
  Record p = {{"kind", "dr"}, {"done_count", 2}, {"tab", "t1"}, {"done_marker_first_at", 12.0}};
  void_completion_signals(p);
  EXPECT_FALSE(inflight_looks_done(p));
  // Voiding sets both readings to zero but keeps their keys and places, and leaves the other
  // fields alone; comparing the whole dump catches a dropped or moved key.
  EXPECT_EQ(core::dumps(p),
            R"({"kind": "dr", "done_count": 0, "tab": "t1", "done_marker_first_at": 0.0})");
  EXPECT_THROW(inflight_looks_done(Record{{"done_count", "2"}}), std::invalid_argument);
}

}  // namespace
}  // namespace zv::control
