// The clean-kill loop and the daemon-start wait, with scripted listers and against real
// processes of the fake launcher (the real lister narrowed to this test's own processes, so
// nothing else of the machine is touched).
#include "supervisor/clean_kill.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "supervisor/process_kill.hpp"
#include "supervisor_testkit.hpp"

namespace zv::supervisor {
namespace {

using Clock = std::chrono::steady_clock;

// The real listing, keeping only the given pids (read at each call).
EnumerateFn only(const std::set<pid_t>* mine) {
  return [mine] {
    ProcList out;
    for (auto& p : _enumerate_research_py_procs_posix()) {
      if (mine->contains(p.pid)) out.push_back(p);
    }
    return out;
  };
}

TEST(KillUntilClean, ScriptedPasses) {
  pid_t self = ::getpid();
  struct Case {
    const char* name;
    std::vector<ProcList> listings;  // one per pass; the last repeats
    std::vector<std::vector<pid_t>> want_kills;
    int want_total;
  };
  const Case cases[] = {
      {"nothing_running", {{}}, {}, 0},
      {"only_other", {{{5, "zelvane --doctor", "other"}}}, {}, 0},
      {"self_never_killed",
       {{{self, "zelvane --daemon-loop", "daemon-loop"}, {self, "zelvane --serve", "serve"}}},
       {},
       0},
      {"daemon_then_workers_in_one_pass",
       {{{3, "zelvane --serve", "serve"},
         {1, "zelvane --daemon-loop", "daemon-loop"},
         {4, "zelvane --serve --port 8001", "serve"},
         {9, "zelvane --retire", "other"}},
        {{9, "zelvane --retire", "other"}}},
       {{1}, {3, 4}},
       3},
      {"only_workers", {{{3, "zelvane --serve", "serve"}}, {}}, {{}, {3}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t pass = 0;
    std::vector<std::vector<pid_t>> kills;
    auto lister = [&] { return c.listings[std::min(pass++, c.listings.size() - 1)]; };
    auto killer = [&](const std::vector<pid_t>& pids) {
      kills.push_back(pids);
      return static_cast<int>(pids.size());
    };
    EXPECT_EQ(_kill_until_clean(lister, killer), c.want_total);
    EXPECT_EQ(kills, c.want_kills);
  }
}

TEST(KillUntilClean, ASurvivorEndsTheLoopAtTheDeadline) {
  int listings = 0;
  auto lister = [&] {
    ++listings;
    return ProcList{{7, "zelvane --serve", "serve"}};
  };
  auto killer = [](const std::vector<pid_t>&) { return 0; };
  auto t0 = Clock::now();
  EXPECT_EQ(_kill_until_clean(lister, killer, 1.0), 0);
  auto took = Clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_EQ(listings, 3);  // at 0, 0.5 and 1.0 s
  listings = 0;
  EXPECT_EQ(_kill_until_clean(lister, killer, 0.0), 0);
  EXPECT_EQ(listings, 1);
}

TEST(KillUntilClean, RealDaemonAndWorkers) {
  test::FakeLaunchers fakes;
  std::set<pid_t> mine = {fakes.start({"--daemon-loop"}),
                          fakes.start({"--serve", "--port", "8001", "--ignore-term"}),
                          fakes.start({"--serve", "--port", "8002"}), fakes.start({"--doctor"})};
  auto lister = only(&mine);
  ASSERT_EQ(lister().size(), 4u);
  EXPECT_EQ(_kill_until_clean(lister, _kill_pids_posix), 3);
  ProcList left = lister();
  ASSERT_EQ(left.size(), 1u);  // the "other" is left alone
  EXPECT_EQ(left[0].role, "other");
}

TEST(WaitForDaemonLoop, SeesADaemonThatAppearsLate) {
  test::FakeLaunchers fakes;
  std::set<pid_t> mine = {fakes.start({"--serve"})};
  auto real = only(&mine);
  int listings = 0;
  pid_t daemon = -1;
  // The daemon starts only once the wait has looked and found none.
  auto lister = [&] {
    ProcList now = real();
    if (++listings == 2) {
      daemon = fakes.start({"--daemon-loop"});
      mine.insert(daemon);
    }
    return now;
  };
  auto found = _wait_for_daemon_loop(lister, 10.0);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, daemon);
  EXPECT_EQ(listings, 3);
}

TEST(WaitForDaemonLoop, FirstListedAndTimeOuts) {
  auto two = [] {
    return ProcList{{2, "zelvane --serve", "serve"},
                    {5, "zelvane --daemon-loop", "daemon-loop"},
                    {4, "zelvane --daemon-loop", "daemon-loop"}};
  };
  EXPECT_EQ(_wait_for_daemon_loop(two), 5);

  int listings = 0;
  auto none = [&] {
    ++listings;
    return ProcList{};
  };
  auto t0 = Clock::now();
  EXPECT_EQ(_wait_for_daemon_loop(none, 1.0), std::nullopt);
  auto took = Clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  listings = 0;
  EXPECT_EQ(_wait_for_daemon_loop(none, 0.0), std::nullopt);
  EXPECT_EQ(listings, 0);
}

}  // namespace
}  // namespace zv::supervisor
