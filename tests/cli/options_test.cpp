#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/entry.hpp"
#include "cli/options.hpp"

using zv::cli::Command;
using zv::cli::Options;
using zv::cli::parse_options;
using zv::cli::plan_dispatch;
using zv::cli::UsageError;

namespace {

Options parse(const std::vector<std::string>& args) {
  auto r = parse_options(args);
  if (auto* e = std::get_if<UsageError>(&r)) {
    ADD_FAILURE() << "usage error: " << e->message;
    return {};
  }
  return std::get<Options>(r);
}

std::string error_of(const std::vector<std::string>& args) {
  auto r = parse_options(args);
  if (auto* e = std::get_if<UsageError>(&r)) return e->message;
  return "(parsed)";
}

TEST(Options, ValuesInAnyOrderJoinedOrSeparateAndPrefixes) {
  Options o =
      parse({"--pdf", "a.pdf", "my topic", "--pdf=b.pdf", "-b", "brief.md", "--em=x@y", "-kKEY",
             "-v", "--worker", "3", "--port=9100", "--env-file", "/tmp/e.env", "--upgrade"});
  EXPECT_EQ(o.topic, "my topic");
  EXPECT_EQ(o.pdf, (std::vector<std::string>{"a.pdf", "b.pdf"}));
  EXPECT_EQ(o.brief_file, "brief.md");
  EXPECT_EQ(o.email, "x@y");
  EXPECT_EQ(o.api_key, "KEY");
  EXPECT_TRUE(o.verbose);
  EXPECT_EQ(o.worker_id, 3);
  EXPECT_EQ(o.port, 9100);
  EXPECT_EQ(o.env_file, "/tmp/e.env");
  EXPECT_TRUE(o.update) << "--upgrade is the second name of --update";

  Options d = parse({});
  EXPECT_FALSE(d.topic);
  EXPECT_TRUE(d.pdf.empty());
  EXPECT_FALSE(d.port);
  EXPECT_EQ(d.worker_id, 1);
  EXPECT_FALSE(d.show_help || d.serve || d.update || d.show_version);

  EXPECT_EQ(parse({"--worker-id", "-2"}).worker_id, -2)
      << "a negative number is a value, not an option";
  EXPECT_EQ(parse({"--worker-id=0"}).worker_id, 0);
  EXPECT_EQ(parse({"--", "--serve"}).topic, "--serve") << "words after -- are never options";
  EXPECT_TRUE(parse({"--up"}).update) << "a prefix of both names of one option is not ambiguous";
  Options hv = parse({"-hv"});
  EXPECT_TRUE(hv.show_help && hv.verbose);
  EXPECT_EQ(parse({"-r=name"}).resume, "name");
  EXPECT_EQ(parse({"--verbose", "agent"}).topic, "agent")
      << "agent after another word is the topic";
}

TEST(Options, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "unrecognized arguments: --bogus"},
      {{"one", "two"}, "unrecognized arguments: two"},
      {{"--port", "eighty"}, "argument --port: invalid int value: 'eighty'"},
      {{"--worker-id", "1.5"}, "argument --worker-id: invalid int value: '1.5'"},
      {{"--email"}, "argument --email/-e: expected one argument"},
      {{"--email", "--serve"}, "argument --email/-e: expected one argument"},
      {{"--serve=yes"}, "argument --serve: ignored explicit argument 'yes'"},
      {{"--re"}, "ambiguous option: --re could match --resume, --resurrect, --retire, --restart"},
      {{"-x"}, "unrecognized arguments: -x"},
      // Worker N serves on port 8000 + N - 1: the last slot with a port is 57536.
      {{"--serve", "--worker-id", "60000"},
       "argument --worker-id: worker 60000 would serve on port 67999, which is not a port number (choose a "
       "worker slot from 1 to 57536)"},
      {{"--worker-id=57537", "--port", "9100"},
       "argument --worker-id: worker 57537 would serve on port 65536, which is not a port number (choose a "
       "worker slot from 1 to 57536)"},
      {{"--worker-id", "9223372036854775807"},
       "argument --worker-id: 9223372036854775807 is not a worker slot (choose a worker slot from 1 to 57536)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(c.args), c.message) << ::testing::PrintToString(c.args);
}

TEST(Options, UsageLineListsTheOptionsInDeclarationOrder) {
  std::string u = zv::cli::usage_text("zelvane");
  EXPECT_EQ(u.rfind("usage: zelvane [-h] [--pdf PDF] [-b BRIEF_FILE]", 0), 0u) << u;
  EXPECT_LT(u.find("[--worker-id WORKER_ID]"), u.find("[--version] [topic]"));
  for (size_t start = 0, nl; (nl = u.find('\n', start)) != std::string::npos; start = nl + 1)
    EXPECT_LE(nl - start, 78u);
}

// Which command runs, with which worker slot and port, when several are given.
TEST(Dispatch, PrecedenceWorkerSlotAndPort) {
  struct Case {
    std::vector<std::string> args;
    Command command;
    std::optional<long long> worker_id;
    std::optional<long long> port;
  } cases[] = {
      {{"--help", "--update"}, Command::Help, {}, {}},
      {{"--update", "--uninstall", "--doctor"}, Command::Update, {}, {}},
      {{"--uninstall", "--doctor"}, Command::Uninstall, {}, {}},
      {{"--doctor", "--resurrect"}, Command::Doctor, {}, {}},
      {{"--resurrect", "--restart"}, Command::Resurrect, {}, {}},
      {{"--restart", "--retire"}, Command::Restart, {}, {}},
      {{"--retire", "--unpair"}, Command::Retire, {}, {}},
      {{"--unpair", "--daemon-loop", "--worker-id", "4"}, Command::Unpair, {}, {}},
      {{"--daemon-loop", "--login"}, Command::DaemonLoop, 1, 8000},
      {{"--login", "--pair"}, Command::Login, 1, 8000},
      {{"--serve", "--pair"}, Command::Pair, 1, 8000},
      {{"--worker-id", "3", "--serve"}, Command::Serve, 3, 8002},
      {{"--worker-id", "3", "--serve", "--port", "9100"}, Command::Serve, 3, 9100},
      {{"--serve", "--worker-id", "0"}, Command::Serve, 1, 8000},
      {{"--serve", "--worker-id", "-5"}, Command::Serve, 1, 8000},
      {{"--serve", "--worker-id", "57536"}, Command::Serve, 57536, 65535},
      {{"--serve", "--resume", "q1"}, Command::Serve, 1, 8000},
      {{"--resume", "q1", "topic"}, Command::Resume, 1, 8000},
      {{"--resume", "", "topic"}, Command::OneShot, 1, 8000},
      {{"topic", "--worker-id", "2"}, Command::OneShot, 2, 8001},
      {{"--deep"}, Command::OneShot, 1, 8000},
  };
  for (const auto& c : cases) {
    auto d = plan_dispatch(parse(c.args));
    std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(d.command, c.command) << what;
    EXPECT_EQ(d.worker_id, c.worker_id) << what;
    EXPECT_EQ(d.port, c.port) << what;
  }
  EXPECT_TRUE(plan_dispatch(parse({"--unpair", "--deep"})).deep);
  EXPECT_FALSE(plan_dispatch(parse({"--unpair"})).deep);
}

TEST(Dispatch, RestartNudgeIsLeftOutForTheLifecycleCommands) {
  for (const char* quiet : {"--serve", "--daemon-loop", "--restart", "--update", "--upgrade",
                            "--retire", "--unpair", "--resurrect"})
    EXPECT_FALSE(zv::cli::shows_restart_nudge(parse({quiet, "--help"}))) << quiet;
  for (const char* shown : {"--help", "--uninstall", "--doctor", "--login", "--pair", "topic"})
    EXPECT_TRUE(zv::cli::shows_restart_nudge(parse({shown}))) << shown;
  EXPECT_TRUE(zv::cli::shows_restart_nudge(parse({})));
}

}  // namespace
