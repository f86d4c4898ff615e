// Supervision detection: each platform's probe runs the service manager's own command line.
// Those tools cannot run here, so small scripts of the same names on PATH stand in for them:
// they record their arguments and answer with the exit status and output a case asks for.
#include "supervisor/platform_probe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "../core/capture.hpp"
#include "core/fileio.hpp"
#include "core/text.hpp"
#include "testkit/testkit.hpp"

namespace zv::supervisor {
namespace {

namespace fs = std::filesystem;
using core::test::captured;

// A folder put first on PATH holding fake tools.
class FakeTools {
 public:
  // The folder goes in front of the old PATH instead of replacing it, so a fake wins over a real
  // tool of the same name while its body can still find programs such as `sleep`.
  FakeTools() : path_env_("PATH", dir_.path().string() + ":" + std::string(std::getenv("PATH"))) {}

  // A tool that appends its arguments (one line per call) to calls.log and then runs `body`
  // (shell text).
  void add(const std::string& name, const std::string& body) {
    fs::path p = dir_.path() / name;
    // The stream is a temporary, closed at the end of this statement: Linux refuses to run a file
    // that is still open for writing. The call is logged before the body runs, so a body that
    // exits or execs is recorded too. `$*` joins the arguments with spaces, so the log doesn't
    // show where one argument ends.
    std::ofstream(p) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << log_path().string() << "'\n"
                     << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  // No log yet means no tool ran, which reads as an empty list.
  std::vector<std::string> calls() const {
    return core::splitlines(core::read_file(log_path()).value_or(""));
  }
  fs::path log_path() const { return dir_.path() / "calls.log"; }

 private:
  // Must stay declared before path_env_, whose initializer reads this folder's path; members are
  // built in declaration order and destroyed in reverse.
  testkit::TempDir dir_;
  testkit::ScopedEnv path_env_;
};

TEST(ProbeArgv, CommandLinesOfEveryPlatform) {
  std::string uid = std::to_string(::getuid());
  using V = std::vector<std::vector<std::string>>;
  EXPECT_EQ(detail::macos_probe_argvs(),
            (V{{"launchctl", "print", "gui/" + uid + "/com.vxresearch.supervisor"},
               {"launchctl", "list", "com.vxresearch.supervisor"}}));
  EXPECT_EQ(detail::linux_probe_argvs(),
            (V{{"systemctl", "--user", "is-enabled", "vxresearch-supervisor.service"},
               {"systemctl", "--user", "is-active", "vxresearch-supervisor.service"}}));
  EXPECT_EQ(detail::windows_probe_argv(),
            (std::vector<std::string>{"schtasks", "/Query", "/TN", "ZelvaneBackend"}));
}

TEST(ProbeLinux, AnswersOfSystemctl) {
  struct Case {
    const char* name;
    const char* enabled_body;  // the fake's answer to is-enabled
    const char* active_body;   // and to is-active
    bool want;
  };
  // Either probe is enough for a yes, by its word or by its exit status. "static" with status 1
  // counts, blanks around it and all; after "disabled", is-active passes with "active" and status
  // 1 as well as with "unknown" and status 0.
  const Case cases[] = {
      {"enabled", "echo enabled; exit 0", "echo inactive; exit 3", true},
      {"enabled_word_with_non_zero_exit", "echo ' static '; exit 1", "echo inactive; exit 3", true},
      {"enabled_runtime", "echo enabled-runtime; exit 1", "exit 3", true},
      {"alias", "echo alias; exit 1", "exit 3", true},
      {"disabled_but_active", "echo disabled; exit 1", "echo active; exit 1", true},
      {"active_by_exit_status", "echo disabled; exit 1", "echo unknown; exit 0", true},
      {"disabled_and_inactive", "echo disabled; exit 1", "echo inactive; exit 3", false},
      {"masked_and_failed", "echo masked; exit 1", "echo failed; exit 3", false},
      {"no_such_unit", "echo 'Failed to get unit file state' >&2; exit 1", "echo inactive; exit 3",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    // One script serves both probes: `$1` is `--user`, so the subcommand to branch on is `$2`.
    tools.add("systemctl", std::string("case \"$2\" in is-enabled) ") + c.enabled_body +
                               ";; is-active) " + c.active_body + ";; esac");
    std::string out = captured([&] { EXPECT_EQ(_detect_supervised_on("Linux"), c.want); });
    // A tool that ran and said no is an answer, not a failure, so nothing is logged even when it
    // wrote to stderr.
    EXPECT_EQ(out, "");
    auto calls = tools.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], "systemctl --user is-enabled vxresearch-supervisor.service");
    // The second probe is optional here, since a yes from is-enabled can settle the matter.
    if (calls.size() > 1) {
      EXPECT_EQ(calls[1], "systemctl --user is-active vxresearch-supervisor.service");
    }
  }
}

TEST(ProbeLinux, AMissingSystemctlLogsBothProbesAndReadsAsUnsupervised) {
  testkit::TempDir empty;
  // PATH is replaced, not extended, so a real systemctl on this machine can't answer. Both
  // warnings are expected because a failed first probe doesn't stop the second.
  testkit::ScopedEnv path("PATH", empty.path().string());
  std::string out = captured([] { EXPECT_FALSE(_detect_supervised_linux()); });
  EXPECT_NE(out.find("[WARN] [supervisor-linux] is-enabled probe failed: "), std::string::npos)
      << out;
  EXPECT_NE(out.find("[WARN] [supervisor-linux] is-active probe failed: "), std::string::npos)
      << out;
}

TEST(ProbeMacos, AnswersOfLaunchctl) {
  struct Case {
    const char* name;
    const char* body;
    bool want;
    // How many launchctl runs are expected: `list` is asked only after `print` has failed, so a
    // hit on `print` gives 1.
    size_t calls;
  };
  const Case cases[] = {
      {"print_finds_it", "exit 0", true, 1},
      {"only_list_finds_it", "[ \"$1\" = list ] && exit 0; exit 113", true, 2},
      {"neither", "exit 113", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.add("launchctl", c.body);
    std::string out = captured([&] { EXPECT_EQ(_detect_supervised_on("Darwin"), c.want); });
    EXPECT_EQ(out, "");
    auto calls = tools.calls();
    ASSERT_EQ(calls.size(), c.calls);
    EXPECT_EQ(calls[0],
              "launchctl print gui/" + std::to_string(::getuid()) + "/com.vxresearch.supervisor");
    if (c.calls > 1) {
      EXPECT_EQ(calls[1], "launchctl list com.vxresearch.supervisor");
    }
  }
  testkit::TempDir empty;
  testkit::ScopedEnv path("PATH", empty.path().string());
  std::string out = captured([] { EXPECT_FALSE(_detect_supervised_macos()); });
  EXPECT_NE(out.find("[WARN] [supervisor-macos] launchctl print probe failed: "), std::string::npos)
      << out;
  EXPECT_NE(out.find("[WARN] [supervisor-macos] launchctl list probe failed: "), std::string::npos)
      << out;
}

TEST(ProbeWindows, ExitStatusOfSchtasksDecidesSilently) {
  struct Case {
    const char* name;
    const char* body;
    bool want;
  };
  // The missing task differs from the existing one in its status, and its error text must not
  // reach the log.
  const Case cases[] = {
      {"task_exists", "echo 'TaskName ZelvaneBackend'; exit 0", true},
      {"task_missing", "echo 'ERROR: The system cannot find the file specified.' >&2; exit 1",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.add("schtasks", c.body);
    std::string out = captured([&] { EXPECT_EQ(_detect_supervised_on("Windows"), c.want); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(tools.calls(), (std::vector<std::string>{"schtasks /Query /TN ZelvaneBackend"}));
  }
  testkit::TempDir empty;
  testkit::ScopedEnv path("PATH", empty.path().string());
  // Unlike the systemctl and launchctl probes, a schtasks that can't be started gives no warning.
  EXPECT_EQ(captured([] { EXPECT_FALSE(_detect_supervised_windows()); }), "");
}

TEST(ProbeWindows, ASchtasksThatHangsIsKilledAfterFiveSeconds) {
  FakeTools tools;
  // `exec` turns the shell into the sleep, so killing the started process ends the sleep itself. A
  // child sleep could outlive its shell and keep the output pipe open.
  tools.add("schtasks", "exec sleep 30");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(_detect_supervised_windows());
  // The bound lies between the five-second limit and the 30-second sleep: slack for a slow
  // machine, yet too short for a probe that waited the sleep out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(Probe, AnUnsupportedPlatformRunsNothing) {
  FakeTools tools;
  // Every fake would say yes, so a false below can't come from a tool's answer.
  for (const char* tool : {"systemctl", "launchctl", "schtasks"}) tools.add(tool, "exit 0");
  EXPECT_FALSE(_detect_supervised_on("Unsupported"));
  EXPECT_FALSE(_detect_supervised_on("FreeBSD"));
  EXPECT_TRUE(tools.calls().empty());
  // This machine's own platform goes to its own probe.
  EXPECT_EQ(_supervisor_platform(), "Linux");
  EXPECT_TRUE(_detect_supervised());
  // The log was empty before, so this one call is the is-enabled probe: its status 0, with no word
  // printed, was enough and is-active was skipped.
  EXPECT_EQ(tools.calls().size(), 1u);
}

}  // namespace
}  // namespace zv::supervisor
