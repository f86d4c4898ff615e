// The start-up sweep's choice of targets, as one table with recording probes.
#include "supervisor/sweep.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>

namespace zv::supervisor {
namespace {

// Feeds process lists to _sweep_kill_targets and checks which pids it would kill, which it spares
// as healthy and which probes it makes on the way. A "serve" process is judged by its port: inside
// the range the health probe decides, outside it the process is chosen unasked. An "other" process
// is judged by its age, while the caller itself, daemons and unknown roles land in neither list.
// The probes are lambdas that record their arguments, so a needless or missing probe fails a case
// even when the chosen pids are right. A second test lets the probes throw.
TEST(SweepKillTargets, Table) {
  const pid_t self = 100;
  struct Case {
    const char* name;
    ProcList procs;
    // Both ends belong to the range: with 8001 to 8002 those two ports are probed, while 8000 and
    // 8003 are not.
    int lo, hi;
    // In hours, while the age probe answers in seconds: 0.5 means 1800 s, so an age of 1801 is
    // chosen and 1800 is not. Zero or less turns the age rule off, and then no age is asked for.
    double max_age_h;
    // Vectors and not sets, because input order and repeats count: pid 24 listed twice is wanted
    // twice.
    std::vector<pid_t> want_kill, want_skipped;
    std::vector<int> want_health_calls;
    std::vector<pid_t> want_age_calls;
  };
  // Healthy ports and ages of the machine the table describes.
  const std::set<int> healthy = {8000, 8001, 8002, 8005, 8009};
  // Pids 20 and 21 lie at four hours and one second beyond, so only 21 is chosen. Pid 30 is
  // missing on purpose: its age is unknown, and it is left alone.
  const std::map<pid_t, double> ages = {
      {20, 4 * 3600.0}, {21, 4 * 3600.0 + 1}, {22, 1801}, {23, 1800}, {24, 1e9}};
  // Two rows look alike but differ: "--serve" without a port option counts as 8000 and is probed,
  // while "--port8001" yields no port and is chosen without a probe, although 8001 is healthy and
  // in range.
  const Case cases[] = {
      {"empty", {}, 8001, 8002, 4, {}, {}, {}, {}},
      {"self_in_neither_list",
       {{self, "zelvane --serve --port 8009", "serve"}, {self, "zelvane --retire", "other"}},
       8000,
       8010,
       4,
       {},
       {},
       {},
       {}},
      {"daemon_never_chosen_nor_probed",
       {{1, "zelvane --daemon-loop --port 8001", "daemon-loop"},
        {24, "zelvane --daemon-loop", "daemon-loop"}},
       8001,
       8002,
       4,
       {},
       {},
       {},
       {}},
      {"range_ends_inside",
       {{2, "zelvane --serve --port 8001", "serve"}, {3, "zelvane --serve --port=8002", "serve"}},
       8001,
       8002,
       4,
       {},
       {2, 3},
       {8001, 8002},
       {}},
      {"one_outside_the_range_not_probed",
       {{4, "zelvane --serve --port 8000", "serve"}, {5, "zelvane --serve --port 8003", "serve"}},
       8001,
       8002,
       4,
       {4, 5},
       {},
       {},
       {}},
      {"in_range_but_unhealthy",
       {{6, "zelvane --serve --port 8004", "serve"}},
       8003,
       8004,
       4,
       {6},
       {},
       {8004},
       {}},
      {"no_port_option_is_8000",
       {{7, "zelvane --serve", "serve"}},
       8000,
       8000,
       4,
       {},
       {7},
       {8000},
       {}},
      {"no_port_at_all_not_probed",
       {{8, "zelvane --port8001", "serve"}},
       8000,
       8010,
       4,
       {8},
       {},
       {},
       {}},
      {"other_age_boundary",
       {{20, "zelvane --doctor", "other"}, {21, "zelvane --doctor", "other"}},
       8000,
       8000,
       4,
       {21},
       {},
       {},
       {20, 21}},
      {"other_age_unknown_left_alone",
       {{30, "zelvane --doctor", "other"}},
       8000,
       8000,
       4,
       {},
       {},
       {},
       {30}},
      {"fractional_limit",
       {{22, "zelvane", "other"}, {23, "zelvane", "other"}},
       8000,
       8000,
       0.5,
       {22},
       {},
       {},
       {22, 23}},
      {"age_rule_off_at_zero", {{24, "zelvane", "other"}}, 8000, 8000, 0, {}, {}, {}, {}},
      {"age_rule_off_below_zero", {{24, "zelvane", "other"}}, 8000, 8000, -1, {}, {}, {}, {}},
      {"unknown_role_left_alone", {{24, "zelvane", "stranger"}}, 8000, 8000, 4, {}, {}, {}, {}},
      {"input_order_kept_and_duplicates_counted",
       {{24, "zelvane", "other"},
        {9, "zelvane --serve --port 8007", "serve"},
        {10, "zelvane --serve --port 8005", "serve"},
        {24, "zelvane", "other"},
        {11, "zelvane --serve --port 8006", "serve"}},
       8005,
       8006,
       4,
       {24, 9, 24, 11},
       {10},
       {8005, 8006},
       {24, 24}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> health_calls;
    std::vector<pid_t> age_calls;
    auto health = [&](int port) {
      health_calls.push_back(port);
      return healthy.contains(port);
    };
    auto age = [&](pid_t pid) -> std::optional<double> {
      age_calls.push_back(pid);
      auto it = ages.find(pid);
      return it == ages.end() ? std::nullopt : std::optional<double>(it->second);
    };
    SweepTargets got = _sweep_kill_targets(c.procs, self, c.lo, c.hi, c.max_age_h, health, age);
    EXPECT_EQ(got.kill_pids, c.want_kill);
    EXPECT_EQ(got.skipped_healthy, c.want_skipped);
    EXPECT_EQ(health_calls, c.want_health_calls);
    EXPECT_EQ(age_calls, c.want_age_calls);
  }
}

// An exception from a probe reaches the caller instead of counting as unhealthy or as an unknown
// age. The list holds one process for each probe: pid 1 leads to the health check, pid 2 to the
// age.
TEST(SweepKillTargets, AProbeThatThrowsEndsTheCall) {
  ProcList procs = {{1, "zelvane --serve --port 8000", "serve"}, {2, "zelvane", "other"}};
  auto ok_health = [](int) { return true; };
  auto ok_age = [](pid_t) -> std::optional<double> { return 1e9; };
  auto bad_health = [](int) -> bool { throw std::runtime_error("probe"); };
  auto bad_age = [](pid_t) -> std::optional<double> { throw std::runtime_error("age"); };
  EXPECT_THROW(_sweep_kill_targets(procs, 0, 8000, 8000, 4, bad_health, ok_age),
               std::runtime_error);
  // The health probe succeeds this time, so the exception can only come from the age probe.
  EXPECT_THROW(_sweep_kill_targets(procs, 0, 8000, 8000, 4, ok_health, bad_age),
               std::runtime_error);
}

}  // namespace
}  // namespace zv::supervisor
