// A process's age: the elapsed-time and creation-date parsers as tables, and the real `ps`.
#include "supervisor/process_age.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>

#include "supervisor_testkit.hpp"

namespace zv::supervisor {
namespace {

using test::exited;
using test::ScriptedCommands;

// A day count before the dash adds 86400 seconds each, so "2-01:02:03" is 172800 + 3723 = 176523.
// After it come either two fields (minutes, seconds) or three (hours first). Minutes may exceed
// 59, as "99:00" gives 5940, and blanks around a field are accepted. A lone number, an empty
// field, four fields or a sign gives no age at all, not zero, while "00:00" is a real age of 0.
TEST(ParseEtime, Forms) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"   05:07\n", 307},    {"01:02:03", 3723},        {"2-01:02:03", 176523},
      {"2-03:04", 172984},    {"99:00", 5940},           {" 1 : 2 : 3 ", 3723},
      {"00:00", 0},           {"", std::nullopt},        {"   \n", std::nullopt},
      {"42", std::nullopt},   {"1:2:3:4", std::nullopt}, {"x-01:02", std::nullopt},
      {"1::2", std::nullopt}, {"01:0a", std::nullopt},   {"-05:00", std::nullopt},
      {"2-", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_parse_etime(c.text), c.want) << '"' << c.text << '"';
}

// A CreationDate stamp for a local time `ago` seconds before `now`.
std::string stamp_before(std::time_t now, long ago) {
  // The stamp is written in local time, so the parser has to read it back as local time for the
  // ages to match. The fraction and the "+060" offset added at the end are expected to have no
  // effect.
  std::time_t t = now - ago;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y%m%d%H%M%S", &tm);
  return std::string(buf) + ".123456+060";
}

TEST(CreationDate, AgeFromWmicOutput) {
  // The clock is read once and used both for the stamps and as the parser's idea of now, so the
  // expected ages don't depend on how long the test takes.
  std::time_t now = std::time(nullptr);
  std::string s100 = stamp_before(now, 100);
  struct Case {
    const char* name;
    std::string out;
    std::optional<double> want;
  };
  // A line with an empty value is passed over and the search goes on, but 14 characters that form
  // no real date, such as month 13, end it even when a good line follows.
  const Case cases[] = {
      {"plain", "\r\r\nCreationDate=" + s100 + "\r\r\n\r\r\n", 100.5},
      {"blanks_around_the_value", "CreationDate=   " + s100 + "  \n", 100.5},
      {"first_usable_line_wins", "Other=1\nCreationDate=\nCreationDate=" + s100 + "\n", 100.5},
      {"only_the_first_14_characters", "CreationDate=" + s100.substr(0, 14) + "\n", 100.5},
      {"no_value", "CreationDate=\n", std::nullopt},
      {"too_short", "CreationDate=2024010112\n", std::nullopt},
      {"leading_blanks_before_the_key", "  CreationDate=" + s100 + "\n", std::nullopt},
      {"key_in_other_case", "creationdate=" + s100 + "\n", std::nullopt},
      {"not_a_date_ends_the_reading",
       "CreationDate=20241301000000.000000+000\nCreationDate=" + s100 + "\n", std::nullopt},
      {"thirtieth_of_february", "CreationDate=20240230000000.000000+000\n", std::nullopt},
      {"letters", "CreationDate=2024010100000x.000000+000\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra half second shows that the fraction of now is kept and that of the stamp dropped:
    // the result is 100.5, whereas counting ".123456" would give 100.376544.
    auto got = detail::age_from_creation_date(c.out, static_cast<double>(now) + 0.5);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.want);
    }
  }
  // A creation time after now is not clamped.
  std::string future = stamp_before(now, -30);
  EXPECT_EQ(detail::age_from_creation_date("CreationDate=" + future, static_cast<double>(now)),
            -30.0);
}

TEST(ProcAge, CommandsAsRun) {
  ScriptedCommands cmds;
  cmds.on("ps", exited(0, "  01:00\n"));
  cmds.on("wmic", exited(3, "CreationDate=19990101000000.000000+000\n"));
  EXPECT_EQ(_proc_age_seconds_posix(42), 60.0);
  auto win = _proc_age_seconds_windows(43);  // exit status not looked at
  ASSERT_TRUE(win.has_value());
  // The age depends on the real clock, so only a lower bound is checked: 20 years of 365 days
  // after the 1999 stamp.
  EXPECT_GT(*win, 20.0 * 365 * 86400);
  auto calls = cmds.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"ps", "-o", "etime=", "-p", "42"}));
  EXPECT_EQ(calls[0].timeout, std::chrono::seconds(5));
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"wmic", "process", "where", "ProcessId=43",
                                                     "get", "CreationDate", "/format:list"}));
  EXPECT_EQ(calls[1].timeout, std::chrono::seconds(10));

  EXPECT_EQ(detail::proc_age_on("Linux", 42), 60.0);
  EXPECT_EQ(detail::proc_age_on("Darwin", 42), 60.0);
  // Comparing the number of calls before and after shows that an unknown platform gives no age
  // without running any command.
  size_t before = cmds.calls().size();
  EXPECT_EQ(detail::proc_age_on("Unsupported", 42), std::nullopt);
  EXPECT_EQ(cmds.calls().size(), before);
}

TEST(ProcAge, FailuresGiveNoAge) {
  // Each answer is given to both tools. The first fails for different reasons: ps output is
  // dropped because of exit status 1, while wmic's status is ignored and its text simply has no
  // CreationDate line.
  for (const auto& answer : {exited(1, "01:00\n"), exited(0, ""), exited(0, "garbage"),
                             test::not_started(), test::timed_out()}) {
    ScriptedCommands cmds;
    cmds.on("ps", answer);
    cmds.on("wmic", answer);
    EXPECT_EQ(_proc_age_seconds_posix(42), std::nullopt);
    EXPECT_EQ(_proc_age_seconds_windows(42), std::nullopt);
  }
}

TEST(ProcAge, RealPs) {
  // No scripted commands exist here, so the real tool is run. It reports whole seconds, so a
  // process that has just started may have age 0; the upper bound only assumes the test program
  // started less than ten minutes ago.
  auto mine = _proc_age_seconds(::getpid());
  ASSERT_TRUE(mine.has_value());
  EXPECT_GE(*mine, 0.0);
  EXPECT_LT(*mine, 600.0);
  // A pid that no process has (above the largest pid the system hands out).
  EXPECT_EQ(_proc_age_seconds(0x3ffffff), std::nullopt);
}

}  // namespace
}  // namespace zv::supervisor
