// A research run at the terminal, as a user runs it without the web app: the real
// `zelvane "<topic>"` and `zelvane --resume <folder>` under a pseudo-terminal on an unpaired
// device, with the Anthropic key given by --api-key alone, on the fixture sites in the headful
// test Chromium and the model stand-ins. The user answers the cards at the keyboard, stops a
// run with Ctrl-C and goes on with it later; the exit status tells a finished run from one
// that did not finish.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "cli/slot_guard.hpp"
#include "core/fileio.hpp"
#include "core/http.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"
#include "e2e/road.hpp"
#include "testkit/ports.hpp"
#include "testkit/proc_stat.hpp"
#include "testkit/run_final.hpp"
#include "testkit/terminal.hpp"

namespace zv::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class TerminalRun : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    if (HasFatalFailure()) return;
    core::_init_profile_dir();  // the slots' files beside the profiles of this HOME
    checks_sign_ins_ = false;   // a run at the terminal skips phase 0's sign-in checks
    // The user's shell holds the Gemini key; the Anthropic key comes on the command line.
    set_env("GEMINI_API_KEY", kGeminiKey);
    env_unset_.erase(std::remove(env_unset_.begin(), env_unset_.end(), "GEMINI_API_KEY"),
                     env_unset_.end());
  }

  void TearDown() override {
    if (HasFailure() && term_)
      std::fprintf(stderr, "---- terminal ----\n%s\n---- end ----\n", term_->output().c_str());
    term_.reset();
  }

  pid_t program_pid() const override { return shell_child_ ? shell_child_ : term_ ? term_->pid() : 0; }

  // The program at the terminal with `args` (with `tty` false, its input is a pipe).
  void start(std::vector<std::string> args, bool tty = true) {
    args.insert(args.begin(), (bin() / "zelvane").string());
    std::vector<std::pair<std::string, std::string>> env(child_env_.begin(), child_env_.end());
    shell_child_ = 0;
    term_ = std::make_unique<test::ChildTerminal>(args, tty, /*echo=*/false, env, env_unset_);
  }
  // An interactive bash at the terminal, which runs `line` as the user types it.
  void start_in_shell(const std::string& line) {
    std::vector<std::pair<std::string, std::string>> env(child_env_.begin(), child_env_.end());
    shell_child_ = 0;
    term_ = std::make_unique<test::ChildTerminal>(
        std::vector<std::string>{"/bin/bash", "--norc", "--noprofile", "-i"}, true, /*echo=*/true, env,
        env_unset_);
    term_->type(line);
  }
  // Waits for `text` in what the program printed since `from`.
  bool printed(const std::string& text, size_t from, std::chrono::seconds bound) {
    if (term_->wait_for(text, from, bound)) return true;
    ADD_FAILURE() << "no \"" << text << "\" within " << bound.count() << " s";
    return false;
  }
  size_t at() const { return term_->output().size(); }
  // Waits for `pred`, reading what the program prints meanwhile.
  bool until(const std::function<bool()>& pred, std::chrono::seconds bound,
             const std::string& what) {
    const auto reading = [&] {
      if (term_) term_->drain(100ms);
      return pred();
    };
    if (testkit::wait_until(reading, bound, 1ms)) return true;
    ADD_FAILURE() << "no " << what << " within " << bound.count() << " s";
    return false;
  }

  // The run's folder: the one folder in `queues`.
  fs::path run_folder() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(queues(), ec))
      if (e.is_directory()) return e.path();
    return {};
  }
  std::string file(const fs::path& path) const {
    return core::read_file(path).value_or("(missing)");
  }
  std::vector<pid_t> browsers() const {
    std::vector<pid_t> out;
    for (const auto& [pid, cmd] : children_of(program_pid()))
      if (cmd.find("chrom") != std::string::npos) out.push_back(pid);
    return out;
  }

  // A process's state letter ('T' when stopped), and whether it is in its terminal's foreground.
  static std::vector<std::string> stat_fields(pid_t pid) {
    return core::split_whitespace(testkit::proc_stat::fields_of(pid));
  }
  static char process_state(pid_t pid) {
    const auto f = stat_fields(pid);
    return f.empty() || f[0].empty() ? '?' : f[0][0];
  }
  static bool in_foreground(pid_t pid) {
    const auto f = stat_fields(pid);
    return f.size() > 5 && f[2] == f[5];  // pgrp, tpgid
  }

  // The agents research in phase 2.
  bool agents_research() {
    return until(
        [&] {
          return served("chatgpt.com", "done.html") && served("claude.ai", "done.html") &&
                 served("gemini.google.com", "done.html");
        },
        240s, "the three agents' research pages");
  }

  std::unique_ptr<test::ChildTerminal> term_;
  pid_t shell_child_ = 0;  // the program, when a shell at the terminal runs it
};

TEST_F(TerminalRun, CardsAreAnsweredAtTheKeyboardCtrlCStopsTheRunAndAResumeFinishesIt) {
  // While a worker serves worker 1's slot, a run at the terminal does not take its profile.
  {
    core::ProcOptions o;
    o.out = o.err = core::Stdio::File;
    o.out_path = o.err_path = (home() / "serve.log").string();
    o.new_session = true;
    o.env_set = child_env_;
    o.env_unset = env_unset_;
    std::string error;
    auto serve = core::Child::start(
        {(bin() / "zelvane").string(), "--serve", "--port", std::to_string(testkit::unused_port())}, o,
        &error);
    ASSERT_TRUE(serve) << error;
    ASSERT_TRUE(until([&] { return !cli::SlotClaim::take(1, true); }, 60s,
                      "the worker's claim on its slot"))
        << file(home() / "serve.log");
    start({"--api-key", kKey, kTopic});
    EXPECT_EQ(term_->wait_exit(30s), 1);
    EXPECT_THAT(term_->output(), HasSubstr("Run it in a free slot with --worker-id 2.\n"));
    EXPECT_TRUE(run_folder().empty()) << "a refused run made its folder";
    ::kill(-serve->pid(), SIGKILL);
    serve->wait();
  }

  // The first start of Chrome fails; the agents research until the user stops the run.
  core::write_file_atomic(chrome_fails_once(), "");
  set_research_time(600000);
  start({"--api-key", kKey, kTopic});

  // Phase 0's launch card offers Retry alone: "s" says so, "r" retries, and the run goes on.
  ASSERT_TRUE(printed("Phase 0 browser launch failed", 0, 90s));
  ASSERT_TRUE(printed(
      "\n[CARD] Couldn't start the browser — waiting for your answer:\n  r) retry\n> \n", 0, 10s));
  size_t from = at();
  term_->type("s");
  ASSERT_TRUE(printed("[CMD] this card has no Skip — type r) retry\n", from, 10s));
  from = at();
  term_->type("r");
  ASSERT_TRUE(printed("Phase 0 browser launch: user requested retry\n", from, 10s));
  EXPECT_FALSE(fs::exists(chrome_fails_once()));

  // The three agents research.
  ASSERT_TRUE(until(
      [&] {
        return served("chatgpt.com", "done.html") && served("claude.ai", "done.html") &&
               served("gemini.google.com", "done.html");
      },
      240s, "the three agents' research pages"));
  const fs::path folder = run_folder();
  ASSERT_FALSE(folder.empty());
  const std::vector<pid_t> chrome = browsers();
  ASSERT_FALSE(chrome.empty());
  const std::string meta = file(folder / "meta.json"), delivery = file(folder / "delivery.json");

  // One Ctrl-C: the run's keyboard-interrupt exit, the browser closed, status 130; the run's
  // records stay as they were, with no stop marker (this is no Stop).
  from = at();
  term_->interrupt();
  ASSERT_TRUE(printed("[WARN] Interrupted — progress saved to checkpoint\n", from, 30s));
  EXPECT_EQ(term_->wait_exit(60s), 130);
  EXPECT_THAT(term_->output().substr(from), HasSubstr("Cancelled."));
  EXPECT_TRUE(until([&] { return std::all_of(chrome.begin(), chrome.end(), gone); }, 30s,
                    "end of the run's Chrome"));
  EXPECT_FALSE(fs::exists(folder / ".stop"));
  EXPECT_EQ(file(folder / "meta.json"), meta);
  EXPECT_EQ(file(folder / "delivery.json"), delivery);

  // The resume goes on from the run's files: phase 2's agents finish, NotebookLM's upload
  // fails, "s" skips phase 3 at once and the run reaches its end with status 0.
  set_research_time(4000);
  new_conversations(false);
  Record notebook = server_.state("notebooklm-notebook");
  notebook["rows"] =
      Record{{"chatgpt.md", ""}, {"gemini.md", ""}, {"claude.md", ""}};  // none of them arrives
  server_.set_state("notebooklm-notebook", notebook);
  start({"--api-key", kKey, "--resume", folder.filename().string()});
  ASSERT_TRUE(printed("Brief exists — Phase 1 done, resuming from Phase 2", 0, 60s));
  EXPECT_EQ(served("chatgpt.com", "submit.html"), 1u) << "ChatGPT was asked for a second brief";
  ASSERT_TRUE(printed(
      "\n[CARD] NotebookLM upload failed — waiting for your answer:\n  r) retry   s) skip\n> \n", 0,
      240s));
  from = at();
  const auto skipped_at = std::chrono::steady_clock::now();
  term_->type("s");
  ASSERT_TRUE(printed("BE PIPELINE COMPLETE", from, 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - skipped_at, 20s) << "phase 3 went on after the skip";
  const std::string after_skip = term_->output().substr(from);
  EXPECT_THAT(after_skip, HasSubstr("Phase 3 upload decision: skip"));
  EXPECT_THAT(after_skip, Not(HasSubstr("Audio Overview Generation")))
      << "phase 3 went on after the skip";
  EXPECT_EQ(served("notebooklm.google.com", "notebook.html"), 1u)
      << "NotebookLM was tried again after the skip";
  EXPECT_EQ(term_->wait_exit(60s), 0);
  EXPECT_EQ(
      core::parse_record(file(folder / "delivery.json")).value_or(Record()).value("status", ""),
      "completed");
  // The run used the command line's key for every check: no pause for a missing key.
  EXPECT_THAT(term_->output(), Not(HasSubstr("login_required")));

  // A new run whose ChatGPT writes no brief: "s" at the card ends the run at once (nobody can
  // type a brief into it), naming the command that gives one, and the status says it failed.
  Record submit = server_.state("chatgpt-submit");
  submit["composer"] = 0;
  server_.set_state("chatgpt-submit", submit);
  new_conversations(true);
  const fs::path first = folder;
  start({"--api-key", kKey, kTopic});
  ASSERT_TRUE(printed("\n[CARD] No brief was generated — waiting for your answer:\n  r) retry   s) skip\n> \n", 0, 180s));
  from = at();
  const auto no_brief_at = std::chrono::steady_clock::now();
  term_->type("s");
  ASSERT_TRUE(printed("write your brief to a file and run: zelvane --resume=", from, 30s));
  EXPECT_EQ(term_->wait_exit(60s), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - no_brief_at, 30s);
  // Its folder says it ended in phase 1, and why.
  fs::path second;
  for (const auto& e : fs::directory_iterator(queues()))
    if (e.is_directory() && e.path() != first) second = e.path();
  ASSERT_FALSE(second.empty());
  // ... and names the road that goes on with the folder's files, given a brief.
  EXPECT_THAT(term_->output().substr(from),
              HasSubstr("write your brief to a file and run: zelvane --resume=" + second.filename().string() +
                        " -b FILE\n"));
  const Record ended = core::parse_record(file(second / "meta.json")).value_or(Record());
  EXPECT_EQ(ended.value("status", ""), "stopped");
  EXPECT_EQ(ended.value("phase", -1), 1);
  EXPECT_EQ(ended.value("summary", ""), "No brief to research: give one with -b FILE");
  EXPECT_EQ(
      core::parse_record(file(second / "delivery.json")).value_or(Record()).value("status", ""),
      "stopped");
}

// One run folder, one run: while a run at the terminal waits at its first card, a second run on
// its folder is refused at once in the run's own slot and in a free one, naming the run that
// holds the folder and offering no slot, and a serving worker refuses a resume of it from this
// computer with why; nothing of the folder changes and the first run goes on. Killed, the run
// lets go of its folder, and a resume takes it.
TEST_F(TerminalRun, ASecondRunOnAFolderInUseIsRefusedInAnySlot) {
  core::write_file_atomic(chrome_fails_once(), "");
  start({"--api-key", kKey, kTopic});
  ASSERT_TRUE(printed("\n[CARD] Couldn't start the browser — waiting for your answer:\n  r) retry\n> \n", 0, 90s));
  const fs::path folder = run_folder();
  ASSERT_FALSE(folder.empty());
  const std::string name = folder.filename().string();
  const std::string holder =
      "the run at the terminal in worker slot 1 (process " + std::to_string(term_->pid()) + ")";
  const auto records = [&] {
    return file(folder / "meta.json") + file(folder / "delivery.json") + file(folder / "checkpoint.json") +
           file(folder / "config.json");
  };
  const std::string before = records();
  std::unique_ptr<test::ChildTerminal> first = std::move(term_);

  const std::vector<std::vector<std::string>> second_runs = {
      {"--api-key", kKey, "--resume", name},
      {"--api-key", kKey, "--worker-id", "2", "--resume", name},
      {"--api-key", kKey, "--worker-id", "2", "--resume", folder.string()}};
  for (const auto& args : second_runs) {
    SCOPED_TRACE(args[args.size() - 3] + " " + args.back());
    start(args);
    EXPECT_EQ(term_->wait_exit(30s), 1);
    EXPECT_THAT(term_->output(), HasSubstr("the run folder " + name + " is in use by " + holder + " — "));
    EXPECT_THAT(term_->output(), Not(HasSubstr("--worker-id"))) << "the refusal offers another slot";
    EXPECT_THAT(term_->output(), Not(HasSubstr("RESUME:")));
  }

  // A worker serving slot 2 refuses the folder's resume from this computer, with why.
  {
    const int port = testkit::unused_port();
    core::ProcOptions o;
    o.out = o.err = core::Stdio::File;
    o.out_path = o.err_path = (home() / "serve.log").string();
    o.new_session = true;
    o.env_set = child_env_;
    o.env_unset = env_unset_;
    std::string error;
    auto serve = core::Child::start(
        {(bin() / "zelvane").string(), "--serve", "--worker-id", "2", "--port", std::to_string(port)}, o, &error);
    ASSERT_TRUE(serve) << error;
    const std::string api = "http://127.0.0.1:" + std::to_string(port);
    const auto answer = [&](const std::string& method, const std::string& path) {
      core::HttpRequest req;
      req.method = method;
      req.url = api + path;
      req.timeout = 10s;
      return core::http_request(req);
    };
    ASSERT_TRUE(until(
        [&] {
          const auto r = answer("GET", "/api/health");
          return r.response && r.response->status == 200;
        },
        60s, "the worker's local API"))
        << file(home() / "serve.log");
    const auto refused = answer("POST", "/api/runs/" + name + "/resume");
    ASSERT_TRUE(refused.response) << refused.error;
    EXPECT_EQ(refused.response->status, 409);
    EXPECT_THAT(core::parse_record(refused.response->body).value_or(Record()).value("error", ""),
                HasSubstr("the run folder " + name + " is in use by " + holder))
        << refused.response->body;
    ::kill(-serve->pid(), SIGKILL);
    serve->wait();
  }
  EXPECT_EQ(records(), before) << "a refused run wrote into the folder";

  // The first run goes on from its card.
  term_ = std::move(first);
  size_t from = at();
  term_->type("r");
  ASSERT_TRUE(printed("Phase 0 browser launch: user requested retry\n", from, 10s));

  // Killed with its browser, it lets go of the folder: a resume in its slot takes it, and its
  // Ctrl-C ends within the clean-up's bound.
  std::vector<pid_t> chrome;
  ASSERT_TRUE(until([&] { return !(chrome = browsers()).empty(); }, 60s, "the run's Chrome"));
  ::kill(term_->pid(), SIGKILL);
  for (const pid_t pid : chrome) ::kill(pid, SIGKILL);
  term_->wait_exit(30s);
  start({"--api-key", kKey, "--resume", name});
  ASSERT_TRUE(printed("RESUME: ", 0, 60s));
  from = at();
  const auto interrupted_at = std::chrono::steady_clock::now();
  term_->interrupt();
  EXPECT_EQ(term_->wait_exit(110s), 130);
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted_at, 100s) << "the clean-up ran past its bound";
  EXPECT_THAT(term_->output(), Not(HasSubstr("is in use by")));
}

// A served run's folder (its owner.json names the web app's research) is not the terminal's to
// run: `--resume` of it is refused in one line that names the web app's Resume, status 1, before
// the slot or the folder is touched; so is a folder whose owner.json cannot be read.
TEST_F(TerminalRun, AResumeOfAServedRunsFolderIsRefusedAndWritesNothing) {
  struct Case {
    const char* what;
    std::string owner;
    std::string line;
  } cases[] = {
      {"a served run's folder", R"({"uid": "owner-1", "researchId": "r-web-1"})",
       "zelvane: the run folder served_run is research r-web-1 of the web app — resume it with its Resume in the "
       "web app, which runs it bound to its research (--resume takes only a run of this computer's own)\n"},
      {"an owner.json that cannot be read", R"({"uid": )",
       "zelvane: the run folder served_run has an owner.json that cannot be read, so it may be a research of the "
       "web app — --resume takes only a run of this computer's own; resume a web app research with its Resume in "
       "the web app\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = queues() / "served_run";
    fs::remove_all(folder);
    fs::create_directories(folder / "documents");
    core::write_file_atomic(folder / "owner.json", c.owner);
    core::write_file_atomic(folder / "checkpoint.json", R"({"last_completed_phase": 1, "topic": "t"})");
    core::write_file_atomic(folder / "documents" / "brief.md", "# Research Brief\n\nb");
    core::write_file_atomic(folder / "delivery.json", R"({"status": "ongoing"})");
    std::vector<std::string> before;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      before.push_back(e.path().string() + "=" + file(e.path()));
    start({"--api-key", kKey, "--resume", "served_run"});
    EXPECT_EQ(term_->wait_exit(30s), 1);
    EXPECT_EQ(term_->output(), c.line);
    std::vector<std::string> after;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      after.push_back(e.path().string() + "=" + file(e.path()));
    EXPECT_EQ(after, before) << "the refused resume wrote into the folder";
  }
  // The slot was never taken: a run in it starts at once.
  core::write_file_atomic(chrome_fails_once(), "");
  start({"--api-key", kKey, kTopic});
  ASSERT_TRUE(printed("\n[CARD] Couldn't start the browser — waiting for your answer:\n  r) retry\n> \n", 0, 90s));
  term_->interrupt();
  EXPECT_EQ(term_->wait_exit(60s), 130);
}

// Only another run's lock makes a folder "in use": on a file system that gives no locks, a
// resume ends with the lock's own failure, status 1, and writes nothing into the folder; a
// fresh run ends the same way and leaves no folder of its own behind.
TEST_F(TerminalRun, ARunFolderThatGivesNoLockEndsTheRunWithThatError) {
  const fs::path folder = queues() / "local_run";
  fs::create_directories(folder / "documents");
  core::write_file_atomic(folder / "checkpoint.json", R"({"last_completed_phase": 1, "topic": "t"})");
  core::write_file_atomic(folder / "documents" / "brief.md", "# Research Brief\n\nb");
  core::write_file_atomic(folder / "delivery.json", R"({"status": "ongoing"})");
  const auto files = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.path().filename() != ".run.lock") out.push_back(e.path().string() + "=" + file(e.path()));
    return out;
  };
  const auto before = files();
  set_env("LD_PRELOAD", ZV_TEST_NO_LOCKS);
  set_env("ZVTEST_NO_LOCKS_DIR", queues().string());
  set_env("ZVTEST_NO_LOCKS_ERRNO", "ENOLCK");
  start({"--api-key", kKey, "--resume", "local_run"});
  EXPECT_EQ(term_->wait_exit(30s), 1);
  EXPECT_THAT(term_->output(),
              HasSubstr("Run refused: cannot lock " + (folder / ".run.lock").string() + ": No locks available\n"));
  EXPECT_THAT(term_->output(), Not(HasSubstr("is in use by")));
  EXPECT_THAT(term_->output(), Not(HasSubstr("RESUME:")));
  EXPECT_EQ(files(), before);

  start({"--api-key", kKey, kTopic});
  EXPECT_EQ(term_->wait_exit(30s), 1);
  EXPECT_THAT(term_->output(), HasSubstr("Run refused: cannot lock " + queues().string() + "/"));
  EXPECT_THAT(term_->output(), Not(HasSubstr("is in use by")));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(queues()))
    if (e.is_directory()) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"local_run"}) << "the refused run left its folder behind";
}

// Two runs of one topic started in one second, in two slots, each get a folder of their own
// (the second NAME_2, NAME_3, ... of it), and neither is refused as the other's or told to go on
// with the other's folder.
TEST_F(TerminalRun, TwoRunsOfOneTopicInOneSecondGetFoldersOfTheirOwn) {
  // Every second the runs may start in has a folder of the topic's name there already.
  const std::string base = core::safe_name(kTopic);
  std::vector<fs::path> there;
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now; t < now + 90; ++t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
    there.push_back(queues() / (base + "_" + stamp));
    fs::create_directories(there.back());
  }
  std::vector<std::unique_ptr<test::ChildTerminal>> runs;
  for (const char* slot : {"1", "2"}) {
    core::write_file_atomic(chrome_fails_once(), "");
    start({"--api-key", kKey, "--worker-id", slot, kTopic});
    ASSERT_TRUE(printed("\n[CARD] Couldn't start the browser — waiting for your answer:\n  r) retry\n> \n", 0, 90s));
    runs.push_back(std::move(term_));
  }
  std::vector<fs::path> made;
  for (const auto& e : fs::directory_iterator(queues()))
    if (std::find(there.begin(), there.end(), e.path()) == there.end()) made.push_back(e.path());
  ASSERT_EQ(made.size(), 2u);
  for (const auto& dir : made) {
    const std::string name = dir.filename().string();
    EXPECT_TRUE(name.rfind(base + "_", 0) == 0 && (name.ends_with("_2") || name.ends_with("_3"))) << name;
    EXPECT_TRUE(fs::exists(dir / "config.json")) << name;
  }
  for (auto& run : runs) {
    term_ = std::move(run);
    term_->interrupt();
    EXPECT_EQ(term_->wait_exit(60s), 130);
    EXPECT_THAT(term_->output(), Not(HasSubstr("is in use by")));
  }
}

// The brief and PDF given with a run are the run's own from its set-up: a run stopped at phase
// 0's card goes on from them although the user's files are gone, without a brief from ChatGPT,
// and phase 2's file route carries the PDF beside the brief, its long name shortened in its
// stem with its extension kept.
TEST_F(TerminalRun, TheBriefAndPdfGivenWithARunGoOnWithItsResume) {
  const std::string kept_pdf = "Smith_et_al_2023_A_comprehensive_survey_of_harbour_sediment_transport_models.pdf";
  const fs::path brief = home() / "my brief.md",
                 pdf = home() / "Smith_et_al_2023_A_comprehensive_survey_of_harbour_sediment_transport_models_final_v2.pdf";
  const std::string pdf_bytes = "%PDF-1.4\n% harbour survey\n%%EOF\n";
  core::write_file_atomic(brief, kBrief);
  core::write_file_atomic(pdf, pdf_bytes);
  core::write_file_atomic(chrome_fails_once(), "");
  start({"--api-key", kKey, "-b", brief.string(), "--pdf", pdf.string(), kTopic});
  ASSERT_TRUE(printed(
      "\n[CARD] Couldn't start the browser — waiting for your answer:\n  r) retry\n> \n", 0, 90s));
  const size_t from = at();
  term_->interrupt();
  EXPECT_EQ(term_->wait_exit(60s), 130);
  const fs::path folder = run_folder();
  ASSERT_FALSE(folder.empty());
  const std::string name = folder.filename().string();
  const std::string end = term_->output().substr(from);
  EXPECT_THAT(end, HasSubstr("Interrupted — progress saved to checkpoint"));
  EXPECT_THAT(end, ::testing::ContainsRegex("\\] Run folder: /.*/queues/" + name + "\n"));
  EXPECT_THAT(end, HasSubstr("] Go on with: zelvane --resume=" + name + "\n"));
  EXPECT_EQ(file(folder / "documents" / "brief.md"), "# Research Brief\n\n" + kBrief);
  EXPECT_EQ(file(folder / "documents" / kept_pdf), pdf_bytes);

  fs::remove(brief);
  fs::remove(pdf);
  fs::remove(chrome_fails_once());
  server_.set_state("claude-setup", {{"trigger", "Opus 5 Max"}, {"rows", {"Opus 5"}}, {"tools", {{"by", 1}}},
                                     {"loads", 1500}, {"files", Record::object()}});
  start({"--api-key", kKey, "--resume", name});
  ASSERT_TRUE(printed("Brief exists — Phase 1 done, resuming from Phase 2", 0, 60s));
  ASSERT_TRUE(until([&] { return told("claude-setup-sent").contains("files"); }, 240s, "Claude's Send"));
  EXPECT_EQ(told("claude-setup-sent").value("files", Record()),
            Record::array({"brief.md", kept_pdf}));
  EXPECT_THAT(term_->output(), HasSubstr("Phase 1: Loaded existing brief (" + std::to_string(kBrief.size()) + " chars)"));
  EXPECT_THAT(term_->output(), Not(HasSubstr("PHASE 1: Research Brief Generation"))) << "ChatGPT was asked for a brief";
  term_->interrupt();
  EXPECT_EQ(term_->wait_exit(60s), 130);
}

// A run the shell starts in the background runs: it takes no key while it is there and is never
// stopped for reading the terminal, reaches its first card, and takes the key typed once the
// user brings it back to the foreground.
TEST_F(TerminalRun, ARunStartedInTheBackgroundReachesItsFirstCard) {
  core::write_file_atomic(chrome_fails_once(), "");
  start_in_shell(sh_quote((bin() / "zelvane").string()) + " --api-key " + kKey + " " + sh_quote(kTopic) + " &");
  ASSERT_TRUE(until(
      [&] {
        for (const auto& [pid, cmd] : children_of(term_->pid()))
          if (cmd.find("zelvane") != std::string::npos) shell_child_ = pid;
        return shell_child_ != 0;
      },
      30s, "the program under the shell"));
  const pid_t program = shell_child_;
  ASSERT_TRUE(printed("\n[CARD] Couldn't start the browser — waiting for your answer:\n  r) retry\n> \n", 0, 90s));
  EXPECT_THAT(term_->output(), Not(HasSubstr("Stopped")));
  EXPECT_FALSE(run_folder().empty());
  EXPECT_NE(process_state(program), 'T') << "the run was stopped in the background";

  // Brought back, it reads the key.
  term_->type("fg");
  ASSERT_TRUE(until([&] { return in_foreground(program); }, 30s, "the run in the foreground"));
  const size_t from = at();
  term_->type("r");
  ASSERT_TRUE(printed("Phase 0 browser launch: user requested retry\n", from, 20s));
  term_->interrupt();
  EXPECT_TRUE(until([&] { return gone(program); }, 110s, "the program's end"));
}

// The line an interrupted run prints to go on with it works as typed, whatever its folder's name
// starts with: a run whose topic starts with a dash, in worker slot 2, goes on in that slot from
// the line typed at a shell.
TEST_F(TerminalRun, ThePrintedResumeLineTypedAsPrintedResumesADashNamedRun) {
  core::write_file_atomic(chrome_fails_once(), "");
  start({"--api-key", kKey, "--worker-id", "2", "--", "-dash harbour tides"});
  ASSERT_TRUE(printed("\n[CARD] Couldn't start the browser — waiting for your answer:\n  r) retry\n> \n", 0, 90s));
  size_t from = at();
  term_->interrupt();
  EXPECT_EQ(term_->wait_exit(60s), 130);
  const fs::path folder = run_folder();
  ASSERT_FALSE(folder.empty());
  const std::string name = folder.filename().string();
  ASSERT_TRUE(name.starts_with("-dash_harbour_tides_")) << name;
  const std::string end = term_->output().substr(from), lead = "] Go on with: ";
  const size_t said = end.find(lead);
  ASSERT_NE(said, std::string::npos) << end;
  const std::string line = end.substr(said + lead.size(), end.find('\n', said) - said - lead.size());
  EXPECT_EQ(line, "zelvane --worker-id 2 --resume=" + name);

  // At a shell whose PATH finds the program and whose environment holds the key.
  start_in_shell("PATH=" + sh_quote(bin().string()) + ":\"$PATH\" ANTHROPIC_API_KEY=" + kKey + " " + line);
  ASSERT_TRUE(until(
      [&] {
        for (const auto& [pid, cmd] : children_of(term_->pid()))
          if (cmd.find("zelvane") != std::string::npos) shell_child_ = pid;
        return shell_child_ != 0;
      },
      30s, "the program under the shell"));
  const pid_t program = shell_child_;
  ASSERT_TRUE(printed("Resuming from: " + folder.string() + "\n", 0, 30s));
  ASSERT_TRUE(printed("RESUME: ", 0, 60s));
  EXPECT_THAT(term_->output(), Not(HasSubstr("usage:")));
  EXPECT_THAT(term_->output(), Not(HasSubstr("in use")));
  ASSERT_TRUE(until([&] { return !browser_started().first.empty(); }, 60s, "the resume's browser"));
  EXPECT_EQ(fs::path(browser_started().first).filename(), fs::path(core::_profile_dir(2)).filename())
      << "the resume took another slot's profile";
  term_->interrupt();
  EXPECT_TRUE(until([&] { return gone(program); }, 110s, "the program's end"));
}

// `s` with no card up skips phase 3's audio retry wait, as the key table says: the run goes on
// to its end with the notebook link at once, its records say it completed, and the status says
// it finished.
TEST_F(TerminalRun, SDuringPhase3sAudioRetryWaitSkipsIt) {
  // NotebookLM's audio never downloads: the run waits before its first retry.
  server_.handle("/podcast.m4a", [](const FixtureRequest&) {
    FixtureResponse r;
    r.status = 404;
    r.body = "gone";
    return r;
  });
  start({"--api-key", kKey, kTopic});
  ASSERT_TRUE(printed("Phase 3: audio file missing — auto-retry 1/3 in 5 min", 0, 400s));
  const size_t from = at();
  const auto typed_at = std::chrono::steady_clock::now();
  term_->type("s");
  ASSERT_TRUE(printed("[CMD] skip phase 3\n", from, 10s));
  ASSERT_TRUE(printed("Phase 3: user skipped during no-audio retry wait — continuing with notebook link only", from, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - typed_at, 14s) << "the wait ran its course";
  EXPECT_EQ(term_->wait_exit(120s), 0);
  EXPECT_THAT(term_->output().substr(from), Not(HasSubstr("auto-retry 2/3")));
  const fs::path folder = run_folder();
  const Record meta = core::parse_record(file(folder / "meta.json")).value_or(Record());
  EXPECT_EQ(meta.value("status", ""), "completed") << meta.dump();
  testkit::expect_final(testkit::RunLeft{.meta = meta,
                                         .delivery = core::parse_record(file(folder / "delivery.json")).value_or(Record())});
}

// Where no key can come (input at its end at the card, or no terminal at all), phase 0's launch
// card takes at once the end it takes unanswered, says why, and the status says the run failed;
// no menu offers keys nobody can type.
TEST_F(TerminalRun, WithNoKeyToComeTheLaunchCardEndsTheRunAtOnce) {
  const std::string unanswered =
      "[CARD] Couldn't start the browser — no answer can come from here (standard input is not a "
      "terminal or at its end): it ends as unanswered\n";
  for (const bool tty : {true, false}) {
    SCOPED_TRACE(tty ? "input at its end at the card" : "input not a terminal");
    fs::remove_all(queues());  // this case's run folder is the one there
    core::write_file_atomic(chrome_fails_once(), "");
    start({"--api-key", kKey, kTopic}, tty);
    if (tty) {
      ASSERT_TRUE(printed("Couldn't start the browser — waiting for your answer:\n  r) retry\n> \n", 0, 90s));
      term_->end_input();
      ASSERT_TRUE(printed("[CMD] end of input — no answer can come from here", 0, 10s));
    } else {
      term_->end_input();
      ASSERT_TRUE(printed("Phase 0 browser launch failed", 0, 90s));
    }
    const auto from = std::chrono::steady_clock::now();
    ASSERT_TRUE(printed(unanswered, 0, 10s));
    EXPECT_EQ(term_->wait_exit(60s), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - from, 30s);
    EXPECT_THAT(term_->output(), HasSubstr("Phase 0 browser launch: user timeout — terminating pipeline"));
    if (!tty) {
      EXPECT_THAT(term_->output(), Not(HasSubstr("r) retry")));
    }
    // The run's records say it ended: no resume waits on them.
    const fs::path folder = run_folder();
    ASSERT_FALSE(folder.empty());
    const Record meta = core::parse_record(file(folder / "meta.json")).value_or(Record());
    EXPECT_EQ(meta.value("summary", ""),
              "No answer could come to a card (standard input is not a terminal or at its end)");
    testkit::expect_final(testkit::RunLeft{.meta = meta,
                                           .delivery = core::parse_record(file(folder / "delivery.json")).value_or(Record())});
  }
}

// SIGTERM in phase 2 ends the run by the interrupt's road, and a second one sent right after
// changes nothing: the clean-up runs, Chrome goes, status 130.
TEST_F(TerminalRun, SigtermInPhase2EndsTheRunCleanlyASecondOneChangesNothing) {
  set_research_time(600000);
  start({"--api-key", kKey, kTopic});
  ASSERT_TRUE(agents_research());
  const std::vector<pid_t> chrome = browsers();
  ASSERT_FALSE(chrome.empty());
  const size_t from = at();
  ::kill(term_->pid(), SIGTERM);
  ::kill(term_->pid(), SIGTERM);
  ASSERT_TRUE(printed("[WARN] Interrupted — progress saved to checkpoint\n", from, 30s));
  EXPECT_EQ(term_->wait_exit(60s), 130);
  const std::string end = term_->output().substr(from);
  EXPECT_THAT(end, HasSubstr("] Go on with: zelvane --resume=" + run_folder().filename().string() + "\n"));
  EXPECT_THAT(end, HasSubstr("Cancelled."));
  EXPECT_TRUE(until([&] { return std::all_of(chrome.begin(), chrome.end(), gone); }, 30s,
                    "end of the run's Chrome"));
}

// The user closes the terminal window of an interactive bash that runs the research: bash
// passes the hang-up on and the kernel sends its own, and the run ends by the interrupt's road
// with its clean-up, not at once.
TEST_F(TerminalRun, ClosingTheTerminalEndsTheRunByItsInterruptWithItsCleanUp) {
  set_research_time(600000);
  const fs::path out = home() / "run-output.txt";
  start_in_shell(sh_quote((bin() / "zelvane").string()) + " --api-key " + kKey + " " + sh_quote(kTopic) +
                 " >" + sh_quote(out.string()) + " 2>&1");
  ASSERT_TRUE(until(
      [&] {
        for (const auto& [pid, cmd] : children_of(term_->pid()))
          if (cmd.find("zelvane") != std::string::npos) shell_child_ = pid;
        return shell_child_ != 0;
      },
      30s, "the program under the shell"));
  ASSERT_TRUE(agents_research()) << file(out);
  const std::vector<pid_t> chrome = browsers();
  ASSERT_FALSE(chrome.empty());
  const pid_t program = shell_child_;
  term_->hang_up();
  EXPECT_TRUE(until([&] { return gone(program); }, 120s, "the program's end")) << file(out);
  EXPECT_TRUE(until([&] { return std::all_of(chrome.begin(), chrome.end(), gone); }, 30s,
                    "end of the run's Chrome"));
  const std::string printed_out = file(out);
  EXPECT_THAT(printed_out, HasSubstr("[WARN] Interrupted — progress saved to checkpoint\n"));
  EXPECT_THAT(printed_out, HasSubstr("] Go on with: zelvane --resume=" + run_folder().filename().string() + "\n"));
  EXPECT_THAT(printed_out, HasSubstr("Cancelled."));
  term_->wait_exit(30s);
}

}  // namespace
}  // namespace zv::e2e
