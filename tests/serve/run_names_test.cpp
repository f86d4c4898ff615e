// A served start's folder name, reserved on the whole device from its hand-off to its take-up:
// a file beside the queue files that every worker's pick of a name and every removal's keep list
// reads, standing while its holder lives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../core/capture.hpp"
#include "core/epoch_clock.hpp"
#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "core/proc.hpp"
#include "run/folder_lock.hpp"
#include "serve/run_folders.hpp"
#include "serve/server.hpp"
#include "testkit/testkit.hpp"

namespace zv::serve {
namespace {

namespace fs = std::filesystem;

class RunNames : public testkit::HomeTest {
 protected:
  RunNames() { core::_set_program_dir_for_tests(prog_.path()); }
  ~RunNames() override {
    if (sibling_) {
      ::kill(*sibling_, SIGKILL);
      ::waitpid(*sibling_, nullptr, 0);
    }
    core::_set_program_dir_for_tests({});
  }
  fs::path queues() const { return prog_.path() / "queues"; }
  // A reservation another process of the device made, as its file says.
  void reserved_by(long long pid, const std::string& name, const std::string& rid) {
    fs::create_directories(queues());
    core::write_file_atomic(queues() / (".reserved." + name),
                            core::dumps(Record{{"pid", pid}, {"research_id", rid}, {"reserved_at", core::epoch_now_ms()}}));
  }
  // A reservation another live start holds: its file, locked by that process (as a taker holds
  // it) and naming it.
  void held_by_sibling(const std::string& name, const std::string& rid) {
    fs::create_directories(queues());
    const fs::path file = queues() / (".reserved." + name);
    std::ofstream(file) << "";
    sibling_ = core::spawn_detached({"flock", "-x", file.string(), "/bin/sleep", "300"});
    ASSERT_TRUE(sibling_);
    ASSERT_TRUE(testkit::wait_until([&] { return reserved_for(name).has_value(); })) << "the sibling's lock";
    std::ofstream(file) << core::dumps(
        Record{{"pid", static_cast<long long>(*sibling_)}, {"research_id", rid}, {"reserved_at", core::epoch_now_ms()}});
  }
  Record file_of(const std::string& name) const {
    return core::parse_record(core::read_file(queues() / (".reserved." + name)).value_or("")).value_or(Record());
  }
  long long live_sibling() {
    sibling_ = core::spawn_detached({"/bin/sleep", "300"});
    return *sibling_;
  }
  static long long ended_pid() {
    auto pid = core::spawn_detached({"/bin/true"});
    ::waitpid(*pid, nullptr, 0);
    return *pid;
  }
  testkit::TempDir prog_;
  std::optional<pid_t> sibling_;
};

TEST_F(RunNames, AStartsNameIsReservedOnTheDeviceFromItsHandOffToItsTakeUp) {
  const std::string base = "Tides_20260101_120000";
  const long long me = ::getpid();
  // Another worker holds the second name for its own start; a worker that died left the third's.
  held_by_sibling(base + "_2", "r-sibling");
  reserved_by(ended_pid(), base + "_3", "r-dead");

  EXPECT_EQ(reserve_run_name(base, "r1"), base);
  EXPECT_EQ(file_of(base).value("pid", 0LL), me);
  EXPECT_EQ(file_of(base).value("research_id", ""), "r1");
  // Two starts of one topic in one second get two names; a dead holder's name is free.
  EXPECT_EQ(reserve_run_name(base, "r2"), base + "_3");
  EXPECT_EQ(file_of(base + "_3").value("pid", 0LL), me);
  EXPECT_EQ(file_of(base + "_3").value("research_id", ""), "r2");
  EXPECT_EQ(file_of(base + "_2").value("research_id", ""), "r-sibling") << "a live sibling's reservation was taken";

  // Every removal's keep list reads them, and so does the owner check of a folder not yet made.
  const auto in_line = run_folders_in_line();
  for (const std::string& name : {base, base + "_2", base + "_3"}) EXPECT_TRUE(in_line.count(name)) << name;
  EXPECT_EQ(reserved_for(base), "r1");
  EXPECT_EQ(reserved_for(base + "_2"), "r-sibling");
  EXPECT_EQ(reserved_for(base + "_4"), std::nullopt);

  // The take-up makes the folder and lets go of the reservation; a sibling's stays.
  EXPECT_EQ(take_up_start_folder(base, "r1"), base);
  EXPECT_TRUE(fs::is_directory(queues() / base));
  EXPECT_FALSE(fs::exists(queues() / (".reserved." + base)));
  EXPECT_EQ(reserved_for(base), std::nullopt);
  release_run_name(base + "_2");
  EXPECT_EQ(file_of(base + "_2").value("research_id", ""), "r-sibling");
  // A job that ends without a take-up gives its name back.
  release_run_name(base + "_3");
  EXPECT_FALSE(fs::exists(queues() / (".reserved." + base + "_3")));
  EXPECT_EQ(reserve_run_name(base, "r4"), base + "_3");
}

TEST_F(RunNames, AHandOffThatGaveNoJobItsNameLetsGoOfIt) {
  const std::string base = "Harbours_20260101_120000";
  {
    ReservedRunName failed(base, "r1");
    EXPECT_EQ(failed.name(), base);
    EXPECT_EQ(reserved_for(base), "r1");
  }
  EXPECT_EQ(reserved_for(base), std::nullopt) << "a hand-off that failed kept its name";
  {
    ReservedRunName handed(base, "r2");
    handed.keep();
  }
  EXPECT_EQ(reserved_for(base), "r2") << "the job's name went with its hand-off";
  // A name left by a worker that died (its job restored by the next process) goes at the take-up.
  reserved_by(ended_pid(), base + "_2", "r3");
  EXPECT_EQ(take_up_start_folder(base + "_2", "r3"), base + "_2");
  EXPECT_FALSE(fs::exists(queues() / (".reserved." + base + "_2")));
}

// A run whose look found the folder just before the removal hid it makes its lock file there
// again once the removal has taken the old one away (the run then finds its folder gone and
// looks again). The folder still goes whole; one whose lock file keeps coming back stays
// hidden, never put back emptied under its name for the next run to take as its own.
TEST_F(RunNames, ALockFileMadeAgainInTheHiddenFolderIsNeverPutBackEmptied) {
  struct Case {
    const char* name;
    int made_again;  // how many times the lock file is made again
    FolderFate fate;
  };
  const Case cases[] = {
      {"made again once", 1, FolderFate::removed},
      {"made again every time", 1000, FolderFate::failed},
  };
  const fs::path folder = queues() / "Tides_20260101_120000";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(folder / "documents");
    core::write_file_atomic(folder / "meta.json", R"({"status": "stopped"})");
    core::write_file_atomic(folder / "documents" / "brief.md", "# Brief");
    int made = 0;
    std::vector<fs::path> hidden_at;
    detail::after_removal_lock_file = [&](const fs::path& hidden) {
      hidden_at.push_back(hidden);
      if (made < c.made_again) {
        ++made;
        std::ofstream(hidden / run::kFolderLockName) << "a run (test)\n";
      }
    };
    FolderRemoval r;
    const std::string out = core::test::captured([&] { r = remove_run_folder(folder, {}, "[test] "); });
    detail::after_removal_lock_file = nullptr;
    EXPECT_EQ(r.fate, c.fate) << r.detail << "\n" << out;
    EXPECT_FALSE(fs::exists(folder)) << "an emptied folder was put back under its name";
    ASSERT_FALSE(hidden_at.empty());
    EXPECT_EQ(hidden_at.front().filename().string().rfind(".removing.", 0), 0u) << hidden_at.front();
    if (c.fate == FolderFate::removed) {
      EXPECT_FALSE(fs::exists(hidden_at.front()));
    }
    fs::remove_all(hidden_at.front());
  }
}

// A run that takes its folder's lock while a removal empties it never holds an emptied folder:
// the removal puts the folder out of every road's way first, so a take either comes before the
// removal (which then keeps the folder whole) or finds no folder.
TEST_F(RunNames, ALockTakenDuringARemovalNeverHoldsAnEmptiedFolder) {
  const fs::path folder = queues() / "Tides_20260101_120000";
  int emptied = 0, removed = 0, kept = 0;
  const std::string out = core::test::captured([&] {
    for (int round = 0; round < 200; ++round) {
      fs::create_directories(folder / "documents");
      core::write_file_atomic(folder / "meta.json", R"({"status": "stopped"})");
      core::write_file_atomic(folder / "documents" / "brief.md", "# Brief");
      std::atomic<bool> go{true};
      std::atomic<int> emptied_seen{0};
      std::thread taker([&] {
        while (go.load()) {
          try {
            if (auto lock = run::FolderLock::take(folder, "a run (test)")) {
              std::error_code ec;
              bool only_lock = true;
              for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
                if (it->path().filename() != run::kFolderLockName) only_lock = false;
              if (only_lock) ++emptied_seen;
            }
          } catch (const std::exception&) {
            // no folder to lock
          }
        }
      });
      const FolderRemoval r = remove_run_folder(folder, {}, "[test] ");
      go = false;
      taker.join();
      emptied += emptied_seen.load();
      if (r.fate == FolderFate::removed) {
        ++removed;
        EXPECT_FALSE(fs::exists(folder)) << "round " << round;
      } else {
        ++kept;
        EXPECT_EQ(r.fate, FolderFate::held) << r.detail;
        EXPECT_EQ(core::read_file(folder / "documents" / "brief.md"), "# Brief") << "a kept folder was emptied";
      }
      fs::remove_all(folder);
    }
  });
  // What a round found wrong inside the capture is said there: the log shows it.
  EXPECT_EQ(emptied, 0) << removed << " removed, " << kept << " kept\n" << out;
  EXPECT_GT(removed, 0) << "the removal never ran before the take";
  // No hidden folder of a removal is left behind.
  for (const auto& e : fs::directory_iterator(queues()))
    EXPECT_EQ(e.path().filename().string().rfind(".removing.", 0), std::string::npos) << e.path();
}

// What a removal that died left under its removal name is no run folder: the start-up's sweep
// removes it whatever its age or delivery, and leaves alone the one a live process's removal is
// still emptying.
TEST_F(RunNames, WhatADeadRemovalLeftGoesAtTheStartUpAndALiveOnesStays) {
  const fs::path dead = queues() / (".removing.Tides_20260101_120000." + std::to_string(ended_pid()));
  const fs::path live = queues() / (".removing.Harbours_20260101_120000." + std::to_string(live_sibling()));
  for (const fs::path& dir : {dead, live}) {
    fs::create_directories(dir / "documents");
    core::write_file_atomic(dir / "delivery.json", R"({"status": "completed"})");
    core::write_file_atomic(dir / "documents" / "brief.md", "# Brief");
    core::write_file_atomic(dir / run::kFolderLockName, "");
  }
  const fs::path kept = queues() / "Kept_20260101_120000";
  fs::create_directories(kept);
  core::write_file_atomic(kept / "delivery.json", R"({"status": "completed"})");
  const std::string out = core::test::captured([&] { detail::startup_sweep(queues(), core::epoch_now_ms() / 1000); });
  EXPECT_FALSE(fs::exists(dead)) << out;
  EXPECT_EQ(core::read_file(live / "documents" / "brief.md"), "# Brief") << "a live removal's folder was touched";
  EXPECT_TRUE(fs::exists(kept / "delivery.json"));
  EXPECT_NE(out.find("[startup-sweep] removed what 1 unfinished folder removal(s) left"), std::string::npos) << out;
}

// A reservation stands only while its taker holds its lock: one left empty (its taker ended
// between the create and the write), one whose holder died and whose pid an unrelated process
// has now, one of a job cancelled since, none of them keeps its name, and the start-up's sweep
// removes them; a live start's, held, stays through it.
TEST_F(RunNames, AReservationNobodyHoldsIsNoneAndTheStartUpRemovesIt) {
  const std::string base = "Tides_20260101_120000";
  auto unrelated = core::spawn_detached({"/bin/sleep", "300"});
  ASSERT_TRUE(unrelated);
  fs::create_directories(queues());
  std::ofstream(queues() / (".reserved." + base)) << "";
  reserved_by(*unrelated, base + "_2", "r-reused");
  reserved_by(ended_pid(), base + "_3", "r-cancelled");
  held_by_sibling(base + "_4", "r-live");
  for (const char* n : {"", "_2", "_3"}) EXPECT_EQ(reserved_for(base + n), std::nullopt) << n;
  const auto in_line = run_folders_in_line();
  for (const char* n : {"", "_2", "_3"}) EXPECT_FALSE(in_line.count(base + n)) << n;
  EXPECT_TRUE(in_line.count(base + "_4"));

  const std::string out = core::test::captured([&] { detail::startup_sweep(queues(), core::epoch_now_ms() / 1000); });
  for (const char* n : {"", "_2", "_3"}) EXPECT_FALSE(fs::exists(queues() / (".reserved." + base + n))) << n << out;
  EXPECT_EQ(file_of(base + "_4").value("research_id", ""), "r-live") << "a live start's reservation was touched";
  EXPECT_NE(out.find("[startup-sweep] removed 3 run-name reservation(s) no live start holds"), std::string::npos) << out;
  // The names are free again, the live start's excepted.
  EXPECT_EQ(reserve_run_name(base, "r1"), base);
  EXPECT_EQ(reserve_run_name(base, "r2"), base + "_2");
  EXPECT_EQ(reserve_run_name(base, "r3"), base + "_3");
  EXPECT_EQ(reserve_run_name(base, "r5"), base + "_5");
  ::kill(static_cast<pid_t>(*unrelated), SIGKILL);
  ::waitpid(static_cast<pid_t>(*unrelated), nullptr, 0);
}

}  // namespace
}  // namespace zv::serve
