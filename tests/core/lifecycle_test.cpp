#include "core/lifecycle.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>

#include "core/fileio.hpp"
#include "core/proc.hpp"
#include "core/record.hpp"
#include "testkit/testkit.hpp"

namespace zv::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::path p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// A real child process: the waiter as its starter runs it, with its streams appended to the
// lifecycle log, and the pieces it works with in one folder.
class WaiterTest : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  fs::path intent = dir.path() / "update_intent.json";
  fs::path result = dir.path() / "update_result.json";
  fs::path log = dir.path() / "upgrade.log";
  fs::path marks = dir.path() / "marks";

  WaiterTest() {
    fs::create_directories(marks);
    // The installer stand-in notes whether the launcher was gone when it started, then exits
    // with $RC.
    script(dir.path(), "installer",
           "if kill -0 \"$LAUNCHER\" 2>/dev/null; then echo alive > " +
               (marks / "launcher").string() + "; else echo gone > " +
               (marks / "launcher").string() +
               "; fi\n"
               "echo \"installer $*\"\nexit \"${RC:-0}\"");
    // The follow-up stand-in records its arguments and the result file as it found it, then
    // exits with $FOLLOW_RC.
    script(dir.path(), "restart",
           "echo \"$*\" > " + (marks / "follow").string() + "\ncat " + result.string() + " > " +
               (marks / "result_seen").string() + " 2>/dev/null\nexit \"${FOLLOW_RC:-0}\"");
  }

  // A launcher stand-in that ends after a moment, as an orphan (its exit is reaped by init).
  long long launcher_ending_soon() {
    ProcResult r = run_process({"/bin/sh", "-c", "sleep 0.4 </dev/null >/dev/null 2>&1 & echo $!"});
    return std::stoll(r.out);
  }

  struct Run {
    int status = -1;
    long long pid = 0;
  };
  // `into_log`: the starter hands the waiter the log as its output; otherwise its output goes
  // nowhere, as a transient unit's goes to the journal.
  Run run(const std::vector<std::string>& args, std::map<std::string, std::string> env, bool into_log = true) {
    std::string error;
    auto pid = spawn_detached(
        _lifecycle_waiter_argv(args),
        {.out = into_log ? Stdio::File : Stdio::Null,
         .err = into_log ? Stdio::File : Stdio::Null,
         .out_path = log.string(),
         .err_path = log.string(),
         .env_set = std::move(env),
         .env_unset = {"VX_LIFECYCLE_INTENT", "VX_LIFECYCLE_RESULT", "VX_LIFECYCLE_LOG",
                       "VX_LIFECYCLE_ACTION", "VX_LIFECYCLE_FROM", "VX_LIFECYCLE_TO"}},
        &error);
    Run r;
    if (!pid) {
      ADD_FAILURE() << error;
      return r;
    }
    r.pid = *pid;
    int st = 0;
    ::waitpid(*pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }
  std::map<std::string, std::string> upgrade_env(long long launcher, const std::string& rc) {
    return {{"VX_LIFECYCLE_INTENT", intent.string()}, {"VX_LIFECYCLE_RESULT", result.string()},
            {"VX_LIFECYCLE_LOG", log.string()},       {"VX_LIFECYCLE_ACTION", "upgrade"},
            {"VX_LIFECYCLE_FROM", "0.1.11"},          {"VX_LIFECYCLE_TO", "0.1.12"},
            {"LAUNCHER", std::to_string(launcher)},   {"RC", rc}};
  }
  // The id of a launcher that has already ended (and been reaped).
  static std::string gone() {
    auto pid = spawn_detached({"/bin/true"});
    int st = 0;
    ::waitpid(*pid, &st, 0);
    return std::to_string(*pid);
  }
  std::string installer() const { return (dir.path() / "installer").string(); }
  std::string restart() const { return (dir.path() / "restart").string(); }
};

// The waiter's own status is 0 whatever the follow-up's; a follow-up that failed is said in the
// log and added to the result it found complete.
TEST_F(WaiterTest, SuccessfulUpgradeRecordsThenRestarts) {
  for (const char* follow_rc : {"0", "5"}) {
    SCOPED_TRACE(std::string("the restart exits ") + follow_rc);
    fs::remove(result);
    fs::remove(log);
    fs::remove(marks / "result_seen");
    write_file_in_place(
        intent,
        R"({"action": "upgrade", "waiter_pid": null, "at": 17, "current": "0.1.11", "latest": "0.1.12"})");
    long long launcher = launcher_ending_soon();
    auto t0 = std::chrono::steady_clock::now();
    std::int64_t before = now_ms();
    auto env = upgrade_env(launcher, "0");
    env["FOLLOW_RC"] = follow_rc;
    Run r = run({std::to_string(launcher), installer(), "upgrade", "zelvane", "--then--", restart(),
                 "--restart"},
                env);
    EXPECT_EQ(r.status, 0) << read_file(log).value_or("");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s)
        << "the grace pause comes before the command";

    EXPECT_EQ(read_file(intent).value_or(""),
              R"({"action": "upgrade", "waiter_pid": )" + std::to_string(r.pid) +
                  R"(, "at": 17, "current": "0.1.11", "latest": "0.1.12"})");
    EXPECT_EQ(read_file(marks / "launcher").value_or(""), "gone\n");
    auto text = read_file(marks / "result_seen").value_or("");
    auto rec = parse_record(text);
    ASSERT_TRUE(rec) << text;
    std::int64_t at = (*rec)["at"].get<std::int64_t>();
    EXPECT_GE(at, before);
    EXPECT_LE(at, now_ms());
    const std::string complete =
        R"({"action": "upgrade", "rc": 0, "at": )" + std::to_string(at) +
        R"(, "current": "0.1.11", "latest": "0.1.12", "restarting": true, "log_tail": ""})";
    EXPECT_EQ(text, complete) << "the result is complete before the follow-up";
    EXPECT_EQ(read_file(marks / "follow").value_or(""), "--restart\n");
    const std::string failed_line =
        "lifecycle waiter: the restart after the upgrade failed (exit 5); run `zelvane --resurrect` to start "
        "the backend again\n";
    if (std::string(follow_rc) == "0") {
      EXPECT_EQ(read_file(result).value_or(""), complete);
      EXPECT_EQ(read_file(log).value_or("").find("the restart after the upgrade failed"), std::string::npos);
    } else {
      EXPECT_EQ(read_file(result).value_or(""), complete.substr(0, complete.size() - 1) + R"(, "restart_rc": 5})");
      EXPECT_NE(read_file(log).value_or("").find(failed_line), std::string::npos) << read_file(log).value_or("");
    }
    EXPECT_NE(read_file(log).value_or("").find("installer upgrade zelvane"), std::string::npos);
    for (const auto& e : fs::directory_iterator(dir.path()))
      EXPECT_FALSE(e.path().filename().string().starts_with(".update-result-")) << e.path();
  }
}

TEST_F(WaiterTest, FailedCommandRecordsTheLogTailAndNeverRestarts) {
  // An earlier part of the log beyond the last 4096 bytes, then text the tail must carry:
  // non-ASCII, a quote, and invalid UTF-8 at the end.
  std::string filler(5000, 'a');
  write_file_in_place(log, filler + "\nstep \"2\" caf\xc3\xa9 \xf0\x9f\x98\x80 bad:\xff\xe2\x82\n");
  Run r =
      run({gone(), installer(), "upgrade", "zelvane", "--then--", restart()}, upgrade_env(1, "3"));
  EXPECT_EQ(r.status, 0);
  auto text = read_file(result).value_or("");
  auto rec = parse_record(text);
  ASSERT_TRUE(rec) << text;
  EXPECT_EQ((*rec)["rc"], 3);
  EXPECT_EQ((*rec)["restarting"], false);
  std::string tail = (*rec)["log_tail"].get<std::string>();
  const std::string end =
      "\nstep \"2\" caf\u00e9 \U0001F600 bad:\uFFFD\uFFFD\ninstaller upgrade zelvane";
  ASSERT_TRUE(tail.ends_with(end)) << tail.substr(tail.size() > 200 ? tail.size() - 200 : 0);
  size_t a_count = tail.size() - end.size();
  EXPECT_EQ(tail.substr(0, a_count), std::string(a_count, 'a'));
  // 1200 characters in all: the emoji counts as one.
  EXPECT_EQ(a_count + 49, 1200u);
  EXPECT_NE(text.find("caf\\u00e9 \\ud83d\\ude00 bad:\\ufffd\\ufffd\\ninstaller"),
            std::string::npos)
      << text;
  EXPECT_FALSE(fs::exists(marks / "follow")) << "no restart onto a failed installation";
}

// Started through systemd-run, the waiter's output would go to the journal: it writes its own
// and the installer's into the log it reports from, so the failure's reason is this log's.
TEST_F(WaiterTest, TheLogTailIsTheWaitersOwnWhateverItsOutput) {
  Run r = run({gone(), installer(), "upgrade", "zelvane"}, upgrade_env(1, "4"), false);
  EXPECT_EQ(r.status, 0);
  auto rec = parse_record(read_file(result).value_or(""));
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["rc"], 4);
  EXPECT_EQ((*rec)["log_tail"], "installer upgrade zelvane");
  EXPECT_EQ(read_file(log).value_or(""), "installer upgrade zelvane\n");
  // A log that cannot be opened: the waiter still runs and records, with no tail.
  auto env = upgrade_env(1, "4");
  env["VX_LIFECYCLE_LOG"] = (dir.path() / "missing" / "upgrade.log").string();
  r = run({gone(), installer(), "upgrade", "zelvane"}, env, false);
  EXPECT_EQ(r.status, 0);
  rec = parse_record(read_file(result).value_or(""));
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["rc"], 4);
  EXPECT_EQ((*rec)["log_tail"], "");
}

TEST_F(WaiterTest, WhatRunsAndWhatIsRecorded) {
  struct Case {
    std::string name;
    std::vector<std::string> tail_args;  // after the launcher pid
    bool with_result;
    std::string rc;
    int status;
    bool result_written;
    bool restarting;
    bool follow_runs;
  } cases[] = {
      {"no follow-up", {"upgrade", "zelvane"}, true, "0", 0, true, false, false},
      {"separator last", {"upgrade", "zelvane", "--then--"}, true, "0", 0, true, false, false},
      {"uninstall records nothing", {"uninstall", "zelvane"}, false, "3", 0, false, false, false},
      {"second separator stays in the follow-up",
       {"upgrade", "--then--", "@restart", "--then--", "x"},
       true,
       "0",
       0,
       true,
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(result);
    fs::remove(marks / "follow");
    std::vector<std::string> args = {gone(), installer()};
    for (const auto& a : c.tail_args) args.push_back(a == "@restart" ? restart() : a);
    auto env = upgrade_env(1, c.rc);
    if (!c.with_result) {
      env.erase("VX_LIFECYCLE_RESULT");
      env.erase("VX_LIFECYCLE_INTENT");
      env["VX_LIFECYCLE_ACTION"] = "uninstall";
    }
    Run r = run(args, env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(fs::exists(result), c.result_written);
    if (c.result_written) {
      auto rec = parse_record(read_file(result).value_or(""));
      ASSERT_TRUE(rec);
      EXPECT_EQ((*rec)["restarting"], c.restarting);
    }
    EXPECT_EQ(fs::exists(marks / "follow"), c.follow_runs);
    if (c.follow_runs) {
      EXPECT_EQ(read_file(marks / "follow").value_or(""), "--then-- x\n");
    }
  }
}

TEST_F(WaiterTest, BadStarts) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
  } cases[] = {
      {"no pid", {}},
      {"pid not a number", {"12a", "true"}},
      {"command not found", {gone(), (dir.path() / "no-such-installer").string(), "upgrade"}},
      {"no command", {gone(), "--then--", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file_in_place(intent, R"({"action": "upgrade", "waiter_pid": null})");
    fs::remove(log);
    Run r = run(c.args, upgrade_env(1, "0"));
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(read_file(log).value_or("").empty()) << "an error text on the error output";
    EXPECT_FALSE(fs::exists(result));
    if (c.args.empty() || c.args[0] == "12a") {
      EXPECT_EQ(read_file(intent).value_or(""), R"({"action": "upgrade", "waiter_pid": null})")
          << "no claim";
    }
  }
}

TEST_F(WaiterTest, ClaimForms) {
  struct Case {
    std::string before;
    std::string after;  // "PID" stands for the waiter's id; empty: unchanged
  } cases[] = {
      {R"({"action": "upgrade", "at": 5})", R"({"action": "upgrade", "at": 5, "waiter_pid": PID})"},
      {R"({"waiter_pid": 77, "note": "\"waiter_pid\": 1"})",
       R"({"waiter_pid": PID, "note": "\"waiter_pid\": 1"})"},
      {"{}", R"({"waiter_pid": PID})"},
      {"[1, 2]", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    write_file_in_place(intent, c.before);
    Run r = run({gone(), "true"}, upgrade_env(1, "0"));
    EXPECT_EQ(r.status, 0);
    std::string want = c.after.empty() ? c.before : c.after;
    if (size_t at = want.find("PID"); at != std::string::npos)
      want.replace(at, 3, std::to_string(r.pid));
    EXPECT_EQ(read_file(intent).value_or(""), want);
  }
  fs::remove(intent);
  EXPECT_EQ(run({gone(), "true"}, upgrade_env(1, "0")).status, 0)
      << "no launch record: the run goes on";
  EXPECT_FALSE(fs::exists(intent));
}

TEST(LifecycleEnv, PathAndValues) {
  testkit::TempDir home;
  testkit::ScopedEnv h("HOME", home.path().string());
  testkit::ScopedEnv p("PATH", "/usr/bin:/usr/local/bin:/bin");
  testkit::ScopedEnv keep("VX_LIFECYCLE_FROM", "kept");
  auto env =
      _lifecycle_env({{"VX_LIFECYCLE_ACTION", "upgrade"}, {"VX_LIFECYCLE_FROM", std::nullopt}});
  const std::string hp = home.path().string();
  EXPECT_EQ(env["PATH"], "/opt/homebrew/bin:/usr/local/bin:" + hp + "/.local/bin:" + hp +
                             "/.cargo/bin:/usr/bin:/bin");
  EXPECT_EQ(env["VX_LIFECYCLE_ACTION"], "upgrade");
  EXPECT_EQ(env["VX_LIFECYCLE_FROM"], "kept");
  testkit::ScopedEnv empty("PATH", "");
  EXPECT_TRUE(_lifecycle_env({})["PATH"].ends_with("/.cargo/bin:/bin:/usr/bin"));
  // Empty entries (the current folder) are left out wherever they stand.
  for (const char* value : {":/usr/bin", "/usr/bin:", "/usr/bin::/bin", "::", ":"}) {
    SCOPED_TRACE(value);
    testkit::ScopedEnv holes("PATH", value);
    const std::string path = _lifecycle_env({})["PATH"];
    EXPECT_EQ(path.find("::"), std::string::npos) << path;
    EXPECT_FALSE(path.starts_with(":") || path.ends_with(":")) << path;
    EXPECT_TRUE(path.starts_with("/opt/homebrew/bin:/usr/local/bin:" + hp + "/.local/bin:" + hp + "/.cargo/bin"))
        << path;
  }
}

TEST(LifecycleEnv, EscapePrefixOnlyWithAUserManager) {
  std::map<std::string, std::string> env = {
      {"PATH", "/bin"}, {"VX_LIFECYCLE_LOG", "/l"}, {"VX_LIFECYCLE_TO", ""}};
  {
    testkit::ScopedEnv x("XDG_RUNTIME_DIR", std::nullopt);
    testkit::ScopedEnv d("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    EXPECT_TRUE(_lifecycle_escape_prefix(env, {"VX_LIFECYCLE_LOG"}).empty());
  }
  // A systemd-run of our own first on PATH: the prefix names the one found.
  testkit::TempDir bin;
  const std::string run = (bin.path() / "systemd-run").string();
  write_file_in_place(run, "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(run, std::filesystem::perms::owner_all);
  testkit::ScopedEnv p("PATH", bin.path().string() + ":/usr/bin:/bin");
  EXPECT_TRUE(_lifecycle_escape_prefix(env, {"VX_LIFECYCLE_LOG"}).empty()) << "no user manager";
  testkit::ScopedEnv x("XDG_RUNTIME_DIR", "/run/user/1000");
  EXPECT_EQ(_lifecycle_escape_prefix(env, {"VX_LIFECYCLE_LOG", "VX_LIFECYCLE_TO"}),
            (std::vector<std::string>{run, "--user", "--collect", "--quiet",
                                      "--setenv=PATH=/bin", "--setenv=VX_LIFECYCLE_LOG=/l", "--"}));
  EXPECT_EQ(_cgroup_escape_prefix(), (std::vector<std::string>{run, "--user", "--collect", "--quiet", "--"}));
  testkit::ScopedEnv nox("XDG_RUNTIME_DIR", "");
  testkit::ScopedEnv d("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus");
  EXPECT_EQ(_cgroup_escape_prefix().size(), 5u) << "the session bus alone is enough";
}

}  // namespace
}  // namespace zv::core
