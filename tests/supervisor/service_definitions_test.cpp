// The service definitions as written: the systemd unit, the launchd agent file, the task's
// command line and the respawn script, for a program folder whose name holds characters each
// format must escape; the unit checked by systemd's own verifier, the agent file by an XML
// parser; and the values no definition can carry.
#include <gtest/gtest.h>

#include <fstream>

#include "core/proc.hpp"
#include "service_fixture.hpp"
#include "supervisor/launch_agent.hpp"
#include "supervisor/systemd_unit.hpp"
#include "supervisor/windows_task.hpp"

namespace zv::supervisor {
namespace {

namespace fs = std::filesystem;

using test::kAwkwardFolder;

const std::string kPath =
    "/opt/homebrew/bin:/usr/local/bin:/home/u/.local/bin:/home/u/.cargo/bin:/usr/bin:/bin:"
    "/usr/sbin:/sbin";

detail::UnitInputs unit_inputs(const std::string& dir) {
  detail::UnitInputs in;
  in.module_dir = dir;
  in.launcher = dir + "/zelvane";
  in.env_file = dir + "/.vx-supervisor.env";
  in.path_value = kPath;
  in.log_dir = dir + "/logs";
  return in;
}

TEST(SystemdUnit, GoldenForAnAwkwardFolder) {
  const std::string dir = "/home/u/" + kAwkwardFolder;
  detail::UnitInputs in = unit_inputs(dir);
  in.graphical = {{"DISPLAY", ":0"}, {"XAUTHORITY", "/home/u/.Xauth \"x\" 5% \\y"}};
  EXPECT_EQ(detail::unit_content(in),
            "[Unit]\n"
            "Description=VX Zelvane Backend Supervisor\n"
            "After=network-online.target graphical-session.target\n"
            "Wants=network-online.target\n"
            "StartLimitIntervalSec=120\n"
            "StartLimitBurst=10\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "WorkingDirectory=/home/u/my prog & 100%% $HOME\n"
            "ExecStart=\"/home/u/my prog & 100%% $HOME/zelvane\" --daemon-loop --env-file "
            "\"/home/u/my prog & 100%% $$HOME/.vx-supervisor.env\"\n"
            "Restart=always\n"
            "RestartSec=10\n"
            "Environment=\"PATH=" +
                kPath +
                "\"\n"
                "Environment=\"DISPLAY=:0\"\n"
                "Environment=\"XAUTHORITY=/home/u/.Xauth \\\"x\\\" 5%% \\\\y\"\n"
                "PassEnvironment=DISPLAY WAYLAND_DISPLAY XAUTHORITY XDG_RUNTIME_DIR\n"
                "\n"
                "StandardOutput=append:/home/u/my prog & 100%% $HOME/logs/supervisor.out.log\n"
                "StandardError=append:/home/u/my prog & 100%% $HOME/logs/supervisor.err.log\n"
                "\n"
                "[Install]\n"
                "WantedBy=default.target\n");
  // A rewrite keeps the session's variables the unit holds, read back as they were given.
  EXPECT_EQ(detail::unit_graphical_vars(detail::unit_content(in)), in.graphical);
}

TEST(SystemdUnit, SystemdsVerifierAcceptsIt) {
  testkit::TempDir tmp;
  fs::path dir = tmp.path() / kAwkwardFolder;
  fs::create_directories(dir / "logs");
  fs::copy_file("/bin/true", dir / "zelvane");
  detail::UnitInputs in = unit_inputs(dir.string());
  in.graphical = {{"DISPLAY", ":0"}, {"XAUTHORITY", "/tmp/.Xauth \"x\" 5%"}};
  fs::path unit = tmp.path() / "vxresearch-supervisor.service";
  std::ofstream(unit) << detail::unit_content(in);
  // The system manager's view: a user manager would need a session of its own.
  core::ProcResult r =
      core::run_process({"systemd-analyze", "verify", unit.string()},
                        {.timeout = std::chrono::seconds(60),
                         .env_set = {{"HOME", tmp.path().string()}},
                         .env_unset = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}});
  EXPECT_TRUE(r.ok()) << r.exit_code << " " << r.error << "\n" << r.out << r.err;
  EXPECT_EQ(r.err, "");
}

TEST(SystemdUnit, ValuesItCannotCarryRefuse) {
  struct Case {
    const char* what;
    void (*spoil)(detail::UnitInputs&);
    const char* reason;
  } cases[] = {
      {"line break in the folder",
       [](detail::UnitInputs& in) {
         in.module_dir = "/home/u/a\nExecStartPre=/bin/evil";
         in.launcher = in.module_dir + "/zelvane";
       },
       "module folder holds a control character (0x0a)"},
      {"tab in the env file path", [](detail::UnitInputs& in) { in.env_file = "/home/u/a\tb"; },
       "env file path holds a control character (0x09)"},
      {"line break in a variable",
       [](detail::UnitInputs& in) {
         in.graphical = {{"DISPLAY", ":0\n[Install]"}};
       },
       "DISPLAY holds a control character (0x0a)"},
      {"quote in the launcher",
       [](detail::UnitInputs& in) { in.launcher = "/home/u/\"q\"/zelvane"; },
       "launcher path holds a quote or a backslash"},
      {"backslash in the launcher",
       [](detail::UnitInputs& in) { in.launcher = "/home/u/a\\b/zelvane"; },
       "launcher path holds a quote or a backslash"},
      {"backslash ending the folder", [](detail::UnitInputs& in) { in.module_dir = "/home/u/a\\"; },
       "module folder ends in a backslash"},
  };
  for (const auto& c : cases) {
    detail::UnitInputs in = unit_inputs("/home/u/app");
    c.spoil(in);
    try {
      detail::unit_content(in);
      ADD_FAILURE() << c.what << ": written";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.reason, 0), 0u) << c.what << ": " << e.what();
    }
  }
}

detail::PlistInputs plist_inputs(const std::string& dir, const std::string& home) {
  detail::PlistInputs in;
  in.launcher = dir + "/zelvane";
  in.env_file = dir + "/.vx-supervisor.env";
  in.module_dir = dir;
  in.out_log = home + "/Library/Logs/Zelvane/supervisor.out.log";
  in.err_log = home + "/Library/Logs/Zelvane/supervisor.err.log";
  in.path_value = kPath;
  return in;
}

TEST(LaunchAgentFile, GoldenForAnAwkwardFolder) {
  const std::string dir = "/Users/u/" + kAwkwardFolder + " \"q\" 'a' <b> &amp;";
  const std::string esc = "/Users/u/my prog &amp; 100% $HOME \"q\" 'a' &lt;b&gt; &amp;amp;";
  EXPECT_EQ(detail::plist_content(plist_inputs(dir, "/Users/u")),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key>\n"
            "  <string>com.vxresearch.supervisor</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array>\n"
            "    <string>" +
                esc +
                "/zelvane</string>\n"
                "    <string>--daemon-loop</string>\n"
                "    <string>--env-file</string>\n"
                "    <string>" +
                esc +
                "/.vx-supervisor.env</string>\n"
                "  </array>\n"
                "  <key>WorkingDirectory</key>\n"
                "  <string>" +
                esc +
                "</string>\n"
                "  <key>RunAtLoad</key>\n"
                "  <true/>\n"
                "  <key>KeepAlive</key>\n"
                "  <true/>\n"
                "  <key>ThrottleInterval</key>\n"
                "  <integer>10</integer>\n"
                "  <key>StandardOutPath</key>\n"
                "  <string>/Users/u/Library/Logs/Zelvane/supervisor.out.log</string>\n"
                "  <key>StandardErrorPath</key>\n"
                "  <string>/Users/u/Library/Logs/Zelvane/supervisor.err.log</string>\n"
                "  <key>EnvironmentVariables</key>\n"
                "  <dict>\n"
                "    <key>PATH</key>\n"
                "    <string>" +
                kPath +
                "</string>\n"
                "  </dict>\n"
                "</dict>\n"
                "</plist>\n");
}

TEST(LaunchAgentFile, AnXmlParserReadsItBack) {
  testkit::TempDir tmp;
  const std::string dir = "/Users/u/" + kAwkwardFolder + " \"q\" <b>";
  fs::path file = tmp.path() / "agent.plist";
  std::ofstream(file) << detail::plist_content(plist_inputs(dir, "/Users/u"));
  core::ProcResult lint = core::run_process({"xmllint", "--noout", "--nonet", file.string()});
  EXPECT_TRUE(lint.ok()) << lint.error << lint.err;
  // The parser's reading of the first program argument is the path as it was.
  core::ProcResult arg = core::run_process(
      {"xmllint", "--nonet", "--xpath", "string(/plist/dict/array/string[1])", file.string()});
  EXPECT_EQ(arg.out, dir + "/zelvane\n");
}

TEST(LaunchAgentFile, AControlCharacterRefuses) {
  for (auto spoil : {+[](detail::PlistInputs& in) { in.module_dir = "/Users/u/a\nb"; },
                     +[](detail::PlistInputs& in) { in.path_value = "/bin:\x7f"; },
                     +[](detail::PlistInputs& in) { in.launcher = "/Users/u/a\rb/zelvane"; }}) {
    detail::PlistInputs in = plist_inputs("/Users/u/app", "/Users/u");
    spoil(in);
    EXPECT_THROW(detail::plist_content(in), std::invalid_argument);
  }
}

TEST(WindowsTask, CommandLineAndRespawnScript) {
  const std::string dir = "C:\\Users\\u\\" + kAwkwardFolder;
  struct Case {
    const char* what;
    std::string exe, env;
    std::optional<std::string> line;
    const char* why;
  } cases[] = {
      {"awkward folder", dir + "\\zelvanew.exe", dir + "\\.vx-supervisor.env",
       "\"" + dir + "\\zelvanew.exe\" --daemon-loop --env-file \"" + dir + "\\.vx-supervisor.env\"",
       ""},
      {"quote in the executable's folder", "C:\\a\"b\\zelvanew.exe", "C:\\a\\.env", std::nullopt,
       "path holds a double quote: 'C:\\\\a\"b\\\\zelvanew.exe'"},
      {"quote in the env file's folder", "C:\\a\\zelvanew.exe", "C:\\a\"b\\.env", std::nullopt,
       "path holds a double quote: "},
      {"line break", "C:\\a\nb\\zelvanew.exe", "C:\\a\\.env", std::nullopt,
       "path holds a control character (0x0a): "},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(detail::task_command_line(c.exe, c.env, &why), c.line) << c.what;
    EXPECT_EQ(why.rfind(c.why, 0), 0u) << c.what << ": " << why;
  }
  EXPECT_EQ(detail::respawn_policy_script(),
            "$ErrorActionPreference='Stop'; $t = Get-ScheduledTask -TaskName 'ZelvaneBackend'; "
            "$t.Triggers[0].Repetition.Interval = 'PT5M'; $t.Settings.RestartCount = 3; "
            "$t.Settings.RestartInterval = 'PT1M'; $t.Settings.MultipleInstances = 'IgnoreNew'; "
            "$t.Settings.StartWhenAvailable = $true; $t.Settings.DisallowStartIfOnBatteries = "
            "$false; $t.Settings.StopIfGoingOnBatteries = $false; Set-ScheduledTask -TaskName "
            "'ZelvaneBackend' -Trigger $t.Triggers[0] -Settings $t.Settings | Out-Null");
}

class PathValueTest : public test::ServiceTest {};

TEST_F(PathValueTest, LifecycleFoldersThenTheSystemsEachOnce) {
  std::string h = home().string();
  EXPECT_EQ(_lifecycle_path_dirs(),
            (std::vector<std::string>{"/opt/homebrew/bin", "/usr/local/bin", h + "/.local/bin",
                                      h + "/.cargo/bin"}));
  EXPECT_EQ(_supervisor_path_value(), "/opt/homebrew/bin:/usr/local/bin:" + h + "/.local/bin:" + h +
                                          "/.cargo/bin:/usr/bin:/bin:/usr/sbin:/sbin");
}

}  // namespace
}  // namespace zv::supervisor
