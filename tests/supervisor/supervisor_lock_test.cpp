// The supervisor lock between real processes: one holds, the others are refused, and a killed
// holder's lock is taken over at once.
#include "supervisor/supervisor_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "core/proc.hpp"
#include "core/serving_claim.hpp"
#include "supervisor/ports.hpp"
#include "testkit/testkit.hpp"

namespace zv::supervisor {
namespace {

namespace fs = std::filesystem;

class SupervisorLockTest : public testkit::HomeTest {
 protected:
  fs::path lock_file() const { return home() / ".zelvane" / ".supervisor.lock"; }

  // A child that tries the lock (the supervisor's unless another child is named); its verdict
  // lands in `report`.
  pid_t start_child(const fs::path& report, std::map<std::string, std::string> env = {},
                    const char* child = ZV_TEST_LOCK_CHILD) {
    std::string error;
    core::ProcOptions o;
    o.env_set = std::move(env);
    auto pid = core::spawn_detached({child, report.string()}, o, &error);
    EXPECT_TRUE(pid.has_value()) << error;
    children_.emplace_back(*pid);
    return *pid;
  }
  std::string verdict(const fs::path& report) {
    EXPECT_TRUE(testkit::wait_until([&] { return fs::exists(report); }));
    return core::read_file(report).value_or("");
  }
  // A child that takes worker `k`'s serving claim; its verdict lands in `report`. Given `argv`,
  // it runs under the launcher's file name with those words after its own, as a worker's
  // command line reads.
  pid_t start_serving_claim_child(int k, const fs::path& report, std::map<std::string, std::string> env = {},
                                  const std::vector<std::string>& argv = {}) {
    std::string error;
    core::ProcOptions o;
    o.env_set = std::move(env);
    std::vector<std::string> cmd = {ZV_TEST_SERVING_CLAIM_CHILD, std::to_string(k), report.string()};
    if (!argv.empty()) {
      const fs::path as_launcher = home() / "program" / "zelvane";
      fs::create_directories(as_launcher.parent_path());
      if (!fs::exists(as_launcher)) fs::copy_file(ZV_TEST_SERVING_CLAIM_CHILD, as_launcher);
      cmd[0] = as_launcher.string();
      cmd.insert(cmd.end(), argv.begin(), argv.end());
    }
    auto pid = core::spawn_detached(cmd, o, &error);
    EXPECT_TRUE(pid.has_value()) << error;
    children_.emplace_back(*pid);
    return *pid;
  }
  static fs::path beside(const fs::path& report, const char* suffix) { return report.string() + suffix; }
  // Orphans, collected by init: each is signalled only while its pid still names it. Ended
  // (its files closed) on return.
  void end_child(pid_t pid) {
    std::erase_if(children_, [pid](const testkit::StartedProcess& c) {
      if (c.pid() != pid) return false;
      c.kill(SIGKILL);
      EXPECT_TRUE(testkit::wait_until([&] { return !c.runs(); }, std::chrono::seconds(10)));
      return true;
    });
  }
  ~SupervisorLockTest() override {
    for (const auto& c : children_) c.kill(SIGKILL);
  }

 private:
  std::vector<testkit::StartedProcess> children_;
};

TEST_F(SupervisorLockTest, TwoProcessesRaceAndAKilledHolderIsTakenOver) {
  fs::path a = home() / "a", b = home() / "b";
  pid_t pa = start_child(a);
  pid_t pb = start_child(b);
  std::string va = verdict(a), vb = verdict(b);
  ASSERT_TRUE((va == "held" && vb == "refused") || (va == "refused" && vb == "held"))
      << va << " / " << vb;
  pid_t holder = va == "held" ? pa : pb;
  EXPECT_EQ(core::read_file(lock_file()), std::to_string(holder) + "\n");

  // This process is refused too, and the file still names the holder.
  {
    SupervisorLock mine = _acquire_supervisor_lock();
    EXPECT_EQ(mine.state(), SupervisorLock::State::refused);
    EXPECT_EQ(mine.fd(), -1);
  }
  EXPECT_EQ(core::read_file(lock_file()), std::to_string(holder) + "\n");

  end_child(holder);
  SupervisorLock mine = _acquire_supervisor_lock();
  ASSERT_TRUE(mine.is_held());
  EXPECT_EQ(core::read_file(lock_file()), std::to_string(::getpid()) + "\n");
  // Workers started by the holder do not inherit the lock.
  EXPECT_TRUE(::fcntl(mine.fd(), F_GETFD) & FD_CLOEXEC);

  // Released when the value goes.
  mine = SupervisorLock::no_lock();
  fs::path c = home() / "c";
  start_child(c);
  EXPECT_EQ(verdict(c), "held");
}

TEST_F(SupervisorLockTest, CreatesTheFileAndReplacesAStalePid) {
  {
    SupervisorLock lock = _acquire_supervisor_lock();
    ASSERT_TRUE(lock.is_held());
    EXPECT_EQ(core::read_file(lock_file()), std::to_string(::getpid()) + "\n");
  }
  std::ofstream(lock_file(), std::ios::trunc) << "99999999\nold text that is longer\n";
  SupervisorLock lock = _acquire_supervisor_lock();
  ASSERT_TRUE(lock.is_held());
  EXPECT_EQ(core::read_file(lock_file()), std::to_string(::getpid()) + "\n");
}

// A home folder on a file system that gives no locks: only EWOULDBLOCK means another holder;
// every other answer of the lock call is no lock, with its errno.
TEST_F(SupervisorLockTest, OnlyAHeldLockRefuses) {
  struct Case {
    const char* answer;
    std::string verdict;
  } cases[] = {
      {"ENOLCK", "no_lock " + std::to_string(ENOLCK)},
      {"ENOSYS", "no_lock " + std::to_string(ENOSYS)},
      {"EINVAL", "no_lock " + std::to_string(EINVAL)},
      {"EWOULDBLOCK", "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    fs::path report = home() / (std::string("verdict-") + c.answer);
    start_child(report, {{"LD_PRELOAD", ZV_TEST_NO_LOCKS},
                         {"ZVTEST_NO_LOCKS_DIR", home().string()},
                         {"ZVTEST_NO_LOCKS_ERRNO", c.answer}});
    EXPECT_EQ(verdict(report), c.verdict);
  }
  // Elsewhere the same preload locks as usual.
  fs::path report = home() / "verdict-elsewhere";
  start_child(report, {{"LD_PRELOAD", ZV_TEST_NO_LOCKS}, {"ZVTEST_NO_LOCKS_DIR", "/nonexistent"}});
  EXPECT_EQ(verdict(report), "held");
}

// The same home folder for the device's other locked files: the config and the run-duration
// history are still written unlocked, and the clipboard lock is taken in a folder of the
// machine, each with one WARN for the process.
TEST_F(SupervisorLockTest, TheOtherLocksGoOnWithOneWarnEach) {
  const std::vector<std::string> heads = {"Config lock unavailable (", "Analytics lock unavailable ("};
  struct Case {
    const char* answer;  // nullptr: a file system that locks
    std::string reason;
  } cases[] = {{"ENOLCK", std::strerror(ENOLCK)}, {"EINVAL", std::strerror(EINVAL)}, {nullptr, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer ? c.answer : "locks");
    fs::remove_all(home() / ".zelvane");
    core::ProcOptions o;
    if (c.answer)
      o.env_set = {{"LD_PRELOAD", ZV_TEST_NO_LOCKS},
                   {"ZVTEST_NO_LOCKS_DIR", home().string()},
                   {"ZVTEST_NO_LOCKS_ERRNO", c.answer}};
    o.timeout = std::chrono::seconds(60);
    auto r = core::run_process({ZV_TEST_NO_LOCKS_CHILD}, o);
    ASSERT_TRUE(r.ok()) << r.error << r.out << r.err;
    const std::string out = "\n" + r.out;
    EXPECT_NE(out.find("\nconfig 3\n"), std::string::npos) << r.out;
    EXPECT_NE(out.find("\nclipboard held,held\n"), std::string::npos) << r.out;
    EXPECT_NE(out.find("\nanalytics 2\n"), std::string::npos) << r.out;
    for (const auto& head : heads) {
      size_t warns = 0, at = 0;
      while ((at = r.out.find("[WARN] " + head, at)) != std::string::npos) {
        ++warns;
        EXPECT_EQ(r.out.compare(at + 7 + head.size(), c.reason.size(), c.reason), 0) << r.out;
        ++at;
      }
      EXPECT_EQ(warns, c.answer ? 1u : 0u) << head << "\n" << r.out;
    }
    // The clipboard lock's line says where it is held instead, never that it is unavailable.
    EXPECT_EQ(r.out.find("Clipboard lock unavailable"), std::string::npos) << r.out;
    std::vector<std::string> held;
    for (size_t at = r.out.find("[WARN] Clipboard lock held in "); at != std::string::npos;
         at = r.out.find("[WARN] Clipboard lock held in ", at + 1))
      held.push_back(r.out.substr(at, r.out.find('\n', at) - at));
    if (c.answer) {
      ASSERT_EQ(held.size(), 1u) << r.out;
      const std::string tmp_spot = "/tmp/zelvane-" + std::to_string(::getuid()) + "/clipboard.lock";
      EXPECT_NE(held[0].find(tmp_spot), std::string::npos) << held[0];
      EXPECT_NE(held[0].find(" (the state folder gives no lock: " + c.reason + ": " + (home() / ".zelvane").string()),
                std::string::npos)
          << held[0];
    } else {
      EXPECT_TRUE(held.empty()) << r.out;
    }
  }
}

// The desktop clipboard is one for the whole machine: two workers never use it at once, even
// on a home folder that gives no locks (the lock is then taken in a folder of the machine). A
// second taker waits until the first lets go; where no folder gives a lock, the clipboard
// steps are refused, so that their fallbacks run.
TEST_F(SupervisorLockTest, TheClipboardLockIsHeldByOneProcessAtATime) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"a home that locks", {}},
      {"a home that gives no locks",
       {{"LD_PRELOAD", ZV_TEST_NO_LOCKS}, {"ZVTEST_NO_LOCKS_DIR", home().string()}, {"ZVTEST_NO_LOCKS_ERRNO", "ENOLCK"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path a = home() / (std::string("clip-a-") + c.name), b = home() / (std::string("clip-b-") + c.name);
    start_child(a, c.env, ZV_TEST_CLIPBOARD_LOCK_CHILD);
    const std::string va = verdict(a);
    ASSERT_TRUE(va.starts_with("held ")) << va;
    start_child(b, c.env, ZV_TEST_CLIPBOARD_LOCK_CHILD);
    ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(beside(b, ".trying")); }));
    std::ofstream(beside(a, ".release")) << "go";
    const std::string vb = verdict(b);
    ASSERT_TRUE(vb.starts_with("held ")) << vb;
    ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(beside(a, ".released")); }));
    const long long released = std::stoll(core::read_file(beside(a, ".released")).value_or("0"));
    EXPECT_GE(std::stoll(vb.substr(5)), released) << "the second taker got the lock while the first held it";
    std::ofstream(beside(b, ".release")) << "go";
    ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(beside(b, ".released")); }));
  }
  // No folder of the machine gives a lock either.
  const fs::path lone = home() / "clip-nowhere";
  start_child(lone, {{"LD_PRELOAD", ZV_TEST_NO_LOCKS}, {"ZVTEST_NO_LOCKS_DIR", "/"}},
              ZV_TEST_CLIPBOARD_LOCK_CHILD);
  EXPECT_EQ(verdict(lone), "clipboard lock unavailable: " + std::string(std::strerror(ENOLCK)) + ": " +
                               (home() / ".zelvane" / ".clipboard.lock").string());
}

TEST_F(SupervisorLockTest, NoLockWhenTheFolderCannotBeMade) {
  std::ofstream(home() / ".zelvane") << "a file where the folder should be";
  SupervisorLock lock = _acquire_supervisor_lock();
  EXPECT_EQ(lock.state(), SupervisorLock::State::no_lock);
  EXPECT_FALSE(lock.is_refused());
}

// One `--serve` process per worker slot: the serving claim between real processes. A second
// taker of a served slot is refused and told who serves it, another slot stands free beside it,
// the supervisor's freeing ends the holder (never itself), and a home without locks gives none.
TEST_F(SupervisorLockTest, AServedSlotRefusesEveryOtherTakerAndNamesItsHolder) {
  core::_init_profile_dir();
  const pid_t holder = start_serving_claim_child(2, home() / "a", {}, {"--serve", "--port", "8001", "--worker-id", "2"});
  ASSERT_EQ(verdict(home() / "a"), "held " + std::to_string(holder));
  EXPECT_EQ(core::read_file(core::_serving_claim_path(2)), std::to_string(holder) + "\n");
  start_serving_claim_child(2, home() / "b");
  EXPECT_EQ(verdict(home() / "b"), "refused " + std::to_string(holder));
  const pid_t beside_it = start_serving_claim_child(3, home() / "c");
  EXPECT_EQ(verdict(home() / "c"), "held " + std::to_string(beside_it)) << "slot 3 is not slot 2";
  // The refusal leaves the holder's file as it was.
  EXPECT_EQ(core::read_file(core::_serving_claim_path(2)), std::to_string(holder) + "\n");
  EXPECT_EQ(core::_serving_claim_holder(2), holder);
  EXPECT_EQ(core::_serving_claim_holder(4), std::nullopt) << "a slot nobody served";

  // A claim's holder is ended only while it is this installation's worker for the slot's port:
  // a holder that is no worker, or serves another port, stays.
  EXPECT_TRUE(_free_serving_slot(3, 8002).empty()) << "slot 3's holder runs no --serve";
  EXPECT_EQ(core::_serving_claim_holder(3), beside_it);
  EXPECT_TRUE(_free_serving_slot(2, 8005).empty()) << "slot 2's holder serves 8001";
  EXPECT_EQ(core::_serving_claim_holder(2), holder);
  // The supervisor frees the slot as it frees a taken port: the holder ends, and the slot's own
  // worker takes the claim.
  EXPECT_EQ(_free_serving_slot(2, 8001), std::vector<pid_t>{holder});
  int status = 0;
  EXPECT_TRUE(testkit::wait_until([&] { return ::waitpid(holder, &status, WNOHANG) == holder; }));
  EXPECT_EQ(core::_serving_claim_holder(2), std::nullopt);
  EXPECT_TRUE(_free_serving_slot(2, 8001).empty());
  const auto mine = core::_take_serving_claim(2);
  ASSERT_EQ(mine.state, core::ServingClaimOutcome::State::held);
  EXPECT_EQ(core::read_file(core::_serving_claim_path(2)), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(core::_serving_claim_holder(2), ::getpid());
  EXPECT_TRUE(_free_serving_slot(2, 8001).empty()) << "the supervisor never ends itself";
  start_serving_claim_child(2, home() / "d");
  EXPECT_EQ(verdict(home() / "d"), "refused " + std::to_string(::getpid()));
  // No child the worker starts (its Chrome) keeps the claim: its descriptor closes at exec.
  size_t claim_fds = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) != core::_serving_claim_path(2)) continue;
    ++claim_fds;
    const std::string info = core::read_file("/proc/self/fdinfo/" + e.path().filename().string()).value_or("");
    const size_t at = info.find("flags:");
    ASSERT_NE(at, std::string::npos) << info;
    EXPECT_TRUE(std::stoul(info.substr(at + 6), nullptr, 8) & O_CLOEXEC) << info;
  }
  EXPECT_EQ(claim_fds, 1u);

  // A file system without locks: no claim, and nobody refused.
  start_serving_claim_child(5, home() / "e", {{"LD_PRELOAD", ZV_TEST_NO_LOCKS}, {"ZVTEST_NO_LOCKS_DIR", home().string()}});
  EXPECT_EQ(verdict(home() / "e"), "no_lock " + std::to_string(ENOLCK));
}

}  // namespace
}  // namespace zv::supervisor
