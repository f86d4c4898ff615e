#include "core/console.hpp"
#include "core/platform.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace zv::core {
namespace {

using test::captured;

using test::ColorSwitch;

std::string now_hms() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[16];
  std::strftime(b, sizeof b, "%H:%M:%S", &tm);
  return b;
}

TEST(Log, LineHasLocalTimeLevelAndMessage) {
  std::string before = now_hms();
  std::string out = captured([] { log("hello"); });
  std::string after = now_hms();
  static const Regex line(R"(^\[(\d\d:\d\d:\d\d)\] \[INFO\] hello\n$)");
  auto m = line.match(out);
  ASSERT_TRUE(m) << out;
  std::string t = out.substr(1, 8);
  EXPECT_TRUE(t == before || t == after) << t;
}

TEST(Log, LevelsAndValuesPrintInTheirTextForm) {
  struct Case {
    std::function<void()> call;
    std::string tail;  // what follows "[HH:MM:SS] "
  };
  std::vector<Case> cases = {
      {[] { log("dbg", "DEBUG"); }, "[DEBUG] dbg\n"},
      {[] { log("w", "WARN"); }, "[WARN] w\n"},
      {[] { log(std::string("e"), std::string("ERROR")); }, "[ERROR] e\n"},
      {[] { log("two\nlines"); }, "[INFO] two\nlines\n"},
      {[] { log(42); }, "[INFO] 42\n"},
      {[] { log(1800.0); }, "[INFO] 1800.0\n"},
      {[] { log(std::runtime_error("boom")); }, "[INFO] boom\n"},
      {[] { log("x", 7); }, "[7] x\n"},
      {[] { log(""); }, "[INFO] \n"},
      {[] {
         log(Record{{"a", 1}});
       },
       "[INFO] {\"a\": 1}\n"},
  };
  for (const auto& c : cases) {
    std::string out = captured(c.call);
    ASSERT_GE(out.size(), 11u);
    EXPECT_EQ(out.substr(11), c.tail);
    EXPECT_EQ(out[0], '[');
    EXPECT_EQ(out.substr(9, 2), "] ");
  }
}

TEST(Log, LinesFromManyThreadsStayWhole) {
  std::string out = captured([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i)
          log(fmt::format("thread {} line {} {}", t, i, std::string(100, 'x')));
      });
    for (auto& th : threads) th.join();
  });
  auto lines = splitlines(out);
  ASSERT_EQ(lines.size(), 8u * 200u);
  static const Regex whole(R"(^\[\d\d:\d\d:\d\d\] \[INFO\] thread \d line \d+ x{100}$)");
  std::set<std::string> distinct;
  for (const auto& l : lines) {
    EXPECT_TRUE(whole.match(l)) << l;
    distinct.insert(l.substr(18));
  }
  EXPECT_EQ(distinct.size(), lines.size());
}

TEST(Log, ActionLine) {
  std::string plain = captured([] { log_action("click", ""); });
  EXPECT_EQ(plain.substr(10), " [ACTION] click\n");
  std::string with = captured([] { log_action("type", "hello"); });
  EXPECT_EQ(with.substr(10), " [ACTION] type \u2014 hello\n");
}

TEST(Log, SweepLogObeysQuietSwitch) {
  _BROWSER_SWEEP_QUIET = true;
  std::string quiet =
      captured([] { _sweep_log("Closing orphaned Chrome PID 12 (stale)", "WARN"); });
  _BROWSER_SWEEP_QUIET = false;
  std::string loud = captured([] { _sweep_log("Closing orphaned Chrome PID 12 (stale)", "WARN"); });
  EXPECT_EQ(quiet, "");
  EXPECT_EQ(loud.substr(10), " [WARN] Closing orphaned Chrome PID 12 (stale)\n");
  // `log` itself is never silenced by the switch.
  _BROWSER_SWEEP_QUIET = true;
  std::string direct = captured([] { log("direct"); });
  _BROWSER_SWEEP_QUIET = false;
  EXPECT_EQ(direct.substr(10), " [INFO] direct\n");
}

TEST(Colour, ConstantsHoldTheirSequences) {
  EXPECT_EQ(_ACCENT, "\x1b[38;5;75m");
  EXPECT_EQ(_DIM, "\x1b[38;5;244m");
  EXPECT_EQ(_OK, "\x1b[38;5;108m");
  EXPECT_EQ(_WARN, "\x1b[38;5;214m");
  EXPECT_EQ(_BRIGHT, "\x1b[38;5;231m");
  EXPECT_EQ(_RED, "\x1b[38;5;160m");
  EXPECT_EQ(_ERR, _RED);
  EXPECT_EQ(_BOLD, "\x1b[1m");
  EXPECT_EQ(_RESET, "\x1b[0m");
}

TEST(Colour, ColouringFollowsTheSwitch) {
  {
    ColorSwitch on(true);
    EXPECT_EQ(_c(_BOLD + _ACCENT, "x"), "\x1b[1m\x1b[38;5;75mx\x1b[0m");
    EXPECT_EQ(_c(_DIM, ""), _DIM + _RESET);
  }
  {
    ColorSwitch off(false);
    EXPECT_EQ(_c(_BOLD + _ACCENT, "x"), "x");
    EXPECT_EQ(_c(_DIM, ""), "");
  }
}

TEST(Colour, DecidedFromStandardOutput) {
  ColorSwitch keep(_USE_COLOR);
  // Standard output of a test run is a pipe or file here, never a terminal.
  _USE_COLOR = true;
  _init_use_color();
  EXPECT_EQ(_USE_COLOR, static_cast<bool>(isatty(STDOUT_FILENO)));
}

TEST(Wordings, FixedTexts) {
  EXPECT_EQ(_kill_pid_hint(), "kill -9 <pid>");
  EXPECT_EQ(_kill_pid_hint(4242), "kill -9 4242");
  EXPECT_EQ(_kill_pid_hint("77"), "kill -9 77");
  EXPECT_EQ(_process_manager_label(), "your shell (e.g. `ps aux | grep zelvane`)");
  // The start-at-login artefact as each platform names it.
  for (const auto& [platform, label] : std::vector<std::pair<std::string, std::string>>{
           {"Linux", "systemd-user unit"}, {"Darwin", "LaunchAgent"}, {"Windows", "Scheduled Task"}}) {
    _set_supervisor_platform_for_tests(platform);
    EXPECT_EQ(_supervisor_artifact_label(), label) << platform;
  }
  _set_supervisor_platform_for_tests("");
}

}  // namespace
}  // namespace zv::core
