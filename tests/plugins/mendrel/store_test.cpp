// The overlay's storage, from the plug-in's static library and helper processes on one state
// folder: the lock, the whole-file write, the audit line, the overlay's outcome rules, the
// shadow and capture logs and the drift reports.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugins/mendrel/drift.hpp"
#include "plugins/mendrel/log.hpp"
#include "plugins/mendrel/logs.hpp"
#include "plugins/mendrel/overlay.hpp"
#include "plugins/mendrel/store.hpp"
#include "plugins/mendrel/switches.hpp"
#include "tests/testkit/testkit.hpp"

namespace zv::mendrel {
namespace {

namespace fs = std::filesystem;
using testkit::ScopedEnv;
using testkit::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Reads the bytes unchanged. A missing file gives an empty string, just as an empty file does.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A missing file gives no lines, which lets the tests count audit lines without first checking
// that the log exists.
std::vector<std::string> file_lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p, std::ios::binary);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A helper process with a pipe to its standard input and one from its standard output.
class Helper {
 public:
  // Both pipes are made before the fork so that parent and child share them. The child puts its
  // ends on descriptors 0 and 1; the parent keeps the write end of the input and the read end of
  // the output.
  explicit Helper(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      // The pointers lead into args and exe, which live until execv replaces the process, and
      // execv needs the closing null. If it fails, _exit ends the child without running the test
      // program's own exit handlers, and the parent reads an end of file.
      std::vector<char*> argv;
      static std::string exe = ZV_STORE_HELPER;
      argv.push_back(exe.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // Closes the input, then kills and reaps a child that is still running, so no helper outlives
  // its scope even when an ASSERT leaves the test early.
  ~Helper() {
    close_input();
    // After kill_now or wait the id is -1, and kill(-1, ...) would signal every process the user
    // may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(from_);
  }
  // The next line it prints (blocking).
  std::string line() {
    // Reads one byte at a time so that nothing after the newline is taken from the pipe. At end of
    // file it returns what it has, which is an empty string if the helper printed nothing.
    std::string l;
    char c;
    while (::read(from_, &c, 1) == 1) {
      if (c == '\n') return l;
      l += c;
    }
    return l;
  }
  // The end of its input is what makes a "hold" helper release the lock. Setting -1 makes a second
  // call, such as the destructor's, do nothing.
  void close_input() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }
  // SIGKILL gives the helper no chance to release anything itself. Waiting for it here means the
  // caller goes on only once the process is gone.
  void kill_now() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  // -1 once the child has been reaped, so that no signal goes to an id the system may have given
  // to another process.
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// Gives each test a state folder of its own and collects the plug-in's log lines. The folder
// itself is not created here, so the tests also cover its creation by the first write.
class Store : public ::testing::Test {
 protected:
  Store()
      : state_env_("VX_MENDREL_STATE_DIR", (dir_.path() / "state").string()),
        sel_env_("VX_MENDREL_SELECTORS", std::nullopt),
        vx_env_("VX_WORKER_ID", std::nullopt),
        zv_env_("ZV_WORKER_ID", std::nullopt) {
    // Captures this, so the destructor takes the sink out before lines_ and mu_ are destroyed.
    plugin::LogSink sink = [this](const std::string& level, const std::string& message) {
      std::lock_guard lk(mu_);
      lines_.push_back(level + " " + message);
    };
    set_log_sink(&sink);
  }
  ~Store() override { set_log_sink(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  void clear_lines() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }
  fs::path state() const { return dir_.path() / "state"; }
  // Lists the temporary files left in the state folder, whether they carry the shared ".tmp" name
  // or a writer's own. A folder that does not exist has none.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    if (!fs::exists(state())) return out;
    for (const auto& e : fs::directory_iterator(state())) {
      auto n = e.path().filename().string();
      if (n.find(".tmp") != std::string::npos) out.push_back(n);
    }
    return out;
  }

  // Must stay ahead of the ScopedEnv members: members are initialised in the order of declaration,
  // and state_env_ takes its value from this path.
  TempDir dir_;
  ScopedEnv state_env_, sel_env_, vx_env_, zv_env_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// --- the lock --------------------------------------------------------------------------------

TEST_F(Store, TheLockBetweenProcesses) {
  {
    Helper holder({"hold"});
    // Blocks until the helper has reported, so the lock is surely held before the waiter below
    // starts.
    ASSERT_EQ(holder.line(), "locked 1");
    auto t0 = std::chrono::steady_clock::now();
    int runs = 0;
    {
      _mendrel_lock waiter(0.3);
      ++runs;
      // The scope is entered even though the wait ran out. Callers have to ask locked() if they
      // need to know.
      EXPECT_FALSE(waiter.locked());
    }
    EXPECT_EQ(runs, 1);
    // Shows that the waiter used up its 0.3 seconds and did not give up at the first refusal.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));

    // Released while a waiter polls: it gets the lock.
    std::optional<bool> got;
    // The 30 seconds are only an upper bound; the wait ends soon after the release. The result is
    // read after join, so got needs no lock of its own.
    std::thread waiter([&] {
      _mendrel_lock l(30.0);
      got = l.locked();
    });
    holder.close_input();
    EXPECT_EQ(holder.line(), "released");
    waiter.join();
    EXPECT_EQ(got, true);
  }
  {
    Helper holder({"hold"});
    ASSERT_EQ(holder.line(), "locked 1");
    holder.kill_now();
    // The killed helper never ran its release, so this succeeds only because the lock goes with
    // the process that held it.
    _mendrel_lock after_kill(5.0);
    EXPECT_TRUE(after_kill.locked());
  }
  // An error leaving the scope releases the lock; a nested scope never shares it.
  try {
    _mendrel_lock l(1.0);
    ASSERT_TRUE(l.locked());
    // A second lock object in the same process is refused like any other. Code that holds the lock
    // must therefore not call something that waits for it.
    _mendrel_lock nested(0.05);
    EXPECT_FALSE(nested.locked());
    throw std::runtime_error("inside");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "inside");
  }
  {
    Helper other({"hold"});
    // "hold" asks with a wait of 0.0, so "locked 1" means the lock was free at that moment, after
    // the exception had unwound both scopes.
    EXPECT_EQ(other.line(), "locked 1");
  }
  // The lock file stays behind, empty, after every release. Its presence says nothing about
  // whether the lock is held.
  EXPECT_EQ(fs::file_size(state() / ".mendrel.lock"), 0u);
}

TEST_F(Store, ALockWithoutAStateFolderRunsUnlocked) {
  std::ofstream(dir_.path() / "plain") << "x";
  // "plain" is a regular file, so no folder can be made below it, and the lock file has nowhere to
  // go.
  ScopedEnv bad("VX_MENDREL_STATE_DIR", (dir_.path() / "plain" / "sub").string());
  int runs = 0;
  {
    _mendrel_lock l(0.2);
    ++runs;
    // Without a state folder the body still runs, only without the lock.
    EXPECT_FALSE(l.locked());
  }
  EXPECT_EQ(runs, 1);
}

TEST_F(Store, TwoProcessesHealingAtOnce) {
  // Each helper uses its own key for even i and the shared key for odd i. With 40 rounds that
  // makes 20 and 20, so the shared key ends at 20 + 20 = 40 and each own key at 20.
  const int n = 40;
  {
    Helper a({"heal", std::to_string(n), "a", "15"}), b({"heal", std::to_string(n), "b", "15"});
    EXPECT_EQ(a.line(), "done");
    EXPECT_EQ(b.line(), "done");
  }
  auto overlay = core::parse_record(slurp(state() / "selectors.json"));
  ASSERT_TRUE(overlay && overlay->is_object());
  // Each heal reads the overlay, changes it and writes it back. If two of them overlapped, one
  // update would be lost and the count would fall short of 40.
  EXPECT_EQ((*overlay)["chatgpt|select_model|shared"]["success_count"], n);
  EXPECT_EQ((*overlay)["chatgpt|select_model|owna"]["success_count"], n / 2);
  EXPECT_EQ((*overlay)["chatgpt|select_model|ownb"]["success_count"], n / 2);
  EXPECT_THAT(leftovers(), IsEmpty());

  // A third process holds the lock past the writers' wait: they write unlocked, each through a
  // temporary file of its own, and the file stays whole.
  Helper holder({"hold"});
  ASSERT_EQ(holder.line(), "locked 1");
  {
    // Each heal gives up on the lock after 0.05 seconds while the holder keeps it, so all twelve
    // writes run unlocked.
    Helper a({"heal", "6", "c", "0.05"}), b({"heal", "6", "d", "0.05"});
    EXPECT_EQ(a.line(), "done");
    EXPECT_EQ(b.line(), "done");
  }
  overlay = core::parse_record(slurp(state() / "selectors.json"));
  ASSERT_TRUE(overlay && overlay->is_object()) << slurp(state() / "selectors.json");
  // Unlocked writers may overwrite each other's entries, so no counts are expected here.
  // load_selectors drops invalid entries, and equal sizes mean that it found none.
  EXPECT_EQ(load_selectors().size(), overlay->size());
  EXPECT_THAT(leftovers(), IsEmpty());
}

// --- the whole-file write and the audit line -------------------------------------------------

TEST_F(Store, TheWholeFileWrite) {
  // Neither the state folder nor "deeper" exists yet; the write has to create both.
  fs::path target = state() / "deeper" / "x.json";
  Record data = {{"name", "caf\u00e9 \u6f22"}, {"list", Record::array()}, {"n", 1}};
  EXPECT_TRUE(_atomic_write_json(target, data));
  // The layout is fixed to the byte: two spaces of indent, members in insertion order, non-ASCII
  // text left as UTF-8, an empty list on one line and no newline at the end.
  EXPECT_EQ(slurp(target), "{\n  \"name\": \"caf\u00e9 \u6f22\",\n  \"list\": [],\n  \"n\": 1\n}");
  EXPECT_FALSE(fs::exists(state() / "deeper" / "x.json.tmp"));

  const std::string before = slurp(target);
  struct Bad {
    const char* what;
    fs::path path;
    Record data;
  } bad[] = {
      {"text that is not UTF-8", target, Record{{"bad", std::string("\xff\xfe")}}},
      {"a folder in the target's place", state() / "deeper", Record::object()},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    // The first case fails on the data and the second on the path. Both are reported by the return
    // value, not by an exception.
    EXPECT_FALSE(_atomic_write_json(c.path, c.data));
    EXPECT_EQ(slurp(target), before);
    // Both folders are searched because the second case's target is "deeper" itself, so its
    // temporary file would lie one level up.
    for (const auto& e : fs::directory_iterator(state()))
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    for (const auto& e : fs::directory_iterator(state() / "deeper"))
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
  // A leftover of a crash is overwritten and gone after the next write; so is an own one.
  std::ofstream(state() / "deeper" / "x.json.tmp") << "half";
  EXPECT_TRUE(_atomic_write_json(target, Record{{"k", 2}}));
  EXPECT_FALSE(fs::exists(state() / "deeper" / "x.json.tmp"));
  // With true as the third argument the write goes through a temporary file of its own instead of
  // the shared name.
  EXPECT_TRUE(_atomic_write_json(target, Record{{"k", 3}}, true));
  EXPECT_EQ(slurp(target), "{\n  \"k\": 3\n}");
  // Only x.json is left, so the write's own temporary file is gone as well, whatever its name was.
  EXPECT_EQ(std::distance(fs::directory_iterator(state() / "deeper"), fs::directory_iterator()), 1);
}

TEST_F(Store, TheAuditLine) {
  struct Case {
    // VX_WORKER_ID wins whenever it is set, even when empty: "" with "7" gives "". ZV_WORKER_ID
    // counts only when the first is unset, and "?" stands for neither.
    std::optional<std::string> vx, zv;
    const char* want;
  } cases[] = {
      {std::nullopt, std::nullopt, "?"}, {"", "7", ""}, {std::nullopt, "7", "7"}, {"3", "7", "3"},
  };
  for (const auto& c : cases) {
    ScopedEnv v("VX_WORKER_ID", c.vx), z("ZV_WORKER_ID", c.zv);
    _write_mendrel_audit("evict", Record{{"keys", {"caf\u00e9|x|y"}}});
    // The log is appended to, so the line for this case is the last one; after the loop there are
    // four.
    auto l = file_lines(state() / "mendrel-audit.log");
    ASSERT_FALSE(l.empty());
    Record rec = Record::parse(l.back());
    EXPECT_EQ(rec["worker_id"], c.want);
  }
  auto l = file_lines(state() / "mendrel-audit.log");
  ASSERT_EQ(l.size(), 4u);
  // Unlike the overlay file, the audit line is plain ASCII: the raw string expects a backslash and
  // u00e9, not the letter itself.
  EXPECT_THAT(l[0], HasSubstr(R"("event": "evict", "detail": {"keys": ["caf\u00e9|x|y"]}, "pid": )"));
  EXPECT_TRUE(std::regex_search(
      l[0], std::regex(R"(^\{"ts": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00", )")))
      << l[0];
  Record rec = Record::parse(l[0]);
  EXPECT_EQ(rec["pid"], static_cast<long long>(::getpid()));
  // Parsing keeps the order of the members, so this checks the order in the file and not just
  // which keys are there.
  EXPECT_EQ(std::vector<std::string>({"ts", "event", "detail", "pid", "worker_id", "stack"}),
            [&] {
              std::vector<std::string> k;
              for (auto it = rec.begin(); it != rec.end(); ++it) k.push_back(it.key());
              return k;
            }());
  // A log that cannot be opened: nothing raised, nothing written.
  fs::remove(state() / "mendrel-audit.log");
  // A folder under the log's name makes opening it fail, whatever rights the test runs with.
  fs::create_directories(state() / "mendrel-audit.log");
  EXPECT_NO_THROW(_write_mendrel_audit("evict", Record::object()));
  EXPECT_NO_THROW(record_heal("a.b", "f", Record::array({{{"by", "role"}, {"value", "*"}}}), true));
  EXPECT_EQ(load_selectors().size(), 1u) << "the overlay write still happens";
}

TEST_F(Store, StampsCarrySixDigitsOfMicrosecondsOrNone) {
  // A fraction is six digits, never ".000000" (a whole second has none).
  for (int i = 0; i < 50; ++i) {
    std::string ts = utc_now_iso();
    EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)"))) << ts;
    // Without a fraction a stamp has 25 characters: 19 for date and time and 6 for the offset. A
    // fraction adds a point and six digits, giving 32, and it starts at position 19.
    if (ts.size() == 32) {
      EXPECT_NE(ts.substr(19, 7), ".000000");
    }
  }
}

// --- the overlay -----------------------------------------------------------------------------

Record rank(const char* v) { return Record::array({{{"by", "role+name"}, {"value", v}}}); }

// Plays a list of outcomes for one key from a known start and checks the entry after every step,
// along with the audit lines and, for the damaged entry, the log.
TEST_F(Store, OutcomeSequences) {
  struct Step {
    bool success;
    // what the entry holds afterwards; null: the key is gone
    Record want;
  };
  struct Case {
    const char* what;
    Record seed;  // the stored overlay first (null: no file)
    std::vector<Step> steps;
    int evict_lines;
  };
  // The first point of the intent becomes a bar and the fingerprint follows another:
  // "chatgpt.select_model" with "fp" is stored under this key.
  const std::string key = "chatgpt|select_model|fp";
  // Builds a partial expectation. Only the members named are compared, so has({}) asks for no more
  // than that the key exists.
  auto has = [](std::initializer_list<std::pair<const char*, Record>> m) {
    Record r = Record::object();
    for (auto& [k, v] : m) r[k] = v;
    return r;
  };
  // The confidence is the share of successes: four out of five outcomes give 0.8. The third
  // failure in a row removes the entry and writes the one audit line, while a single failure
  // already ends trust but leaves promoted_ts and the stored ranking as they were.
  Case cases[] = {
      {"trust at the third success",
       nullptr,
       {{true, has({{"success_count", 1}, {"consecutive_oks", 1}, {"confidence", 1.0}})},
        {true, has({{"success_count", 2}})},
        {true, has({{"success_count", 3}, {"trusted", true}})},
        {true, has({{"consecutive_oks", 4}, {"trusted", true}})}},
       0},
      {"success, success, failure, success, success",
       nullptr,
       {{true, has({})}, {true, has({})}, {false, has({{"consecutive_oks", 0}, {"consecutive_fails", 1}})},
        {true, has({})}, {true, has({{"consecutive_oks", 2}, {"confidence", 0.8}})}},
       0},
      {"eviction at the third failure",
       nullptr,
       {{false, has({{"fail_count", 1}, {"consecutive_fails", 1}, {"success_count", 0}, {"confidence", 0.0}})},
        {false, has({{"consecutive_fails", 2}})},
        {false, nullptr}},
       1},
      {"trust lost on a failure",
       Record{{key, {{"strategy_rank", rank("old")}, {"success_count", 3}, {"fail_count", 0}, {"consecutive_fails", 0},
                     {"consecutive_oks", 3}, {"trusted", true}, {"promoted_ts", "2026-01-01T00:00:00+00:00"}}}},
       {{false, has({{"trusted", false}, {"promoted_ts", "2026-01-01T00:00:00+00:00"}, {"consecutive_fails", 1},
                     {"strategy_rank", rank("old")}})}},
       0},
      {"a string success_count fails every update",
       Record{{key, {{"strategy_rank", rank("old")}, {"success_count", "3"}, {"extra", 1}}}},
       {{true, has({{"success_count", "3"}, {"extra", 1}})}, {false, has({{"success_count", "3"}})}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The counts live in the state folder, so it is removed to keep one case from carrying into
    // the next.
    fs::remove_all(state());
    if (!c.seed.is_null()) {
      ASSERT_TRUE(_atomic_write_json(state() / "selectors.json", c.seed));
    }
    clear_lines();
    std::size_t i = 0;
    for (const auto& s : c.steps) {
      SCOPED_TRACE(++i);
      Record got = record_heal("chatgpt.select_model", "fp", rank("new"), s.success);
      // What record_heal returns must equal what a new read of the file gives, also when the
      // update was refused.
      EXPECT_EQ(got, load_selectors());
      if (s.want.is_null()) {
        EXPECT_FALSE(got.contains(key));
        continue;
      }
      ASSERT_TRUE(got.contains(key));
      for (auto it = s.want.begin(); it != s.want.end(); ++it) EXPECT_EQ(got[key][it.key()], it.value()) << it.key();
    }
    auto audit = file_lines(state() / "mendrel-audit.log");
    // A case without an eviction never creates the log, and file_lines gives zero lines for it.
    EXPECT_EQ(audit.size(), static_cast<std::size_t>(c.evict_lines));
    if (c.evict_lines) {
      Record rec = Record::parse(audit[0]);
      EXPECT_EQ(rec["event"], "evict");
      EXPECT_EQ(rec["detail"].dump(), R"({"keys":["chatgpt|select_model|fp"]})");
      // The last frame of the recorded stack names the function that asked for the audit line.
      EXPECT_THAT(rec["stack"].back().get<std::string>(), HasSubstr("persist_selectors"));
    }
    // Picks the case by the word "string" in its title, so renaming that case would silently skip
    // these checks.
    if (std::string(c.what).find("string") != std::string::npos) {
      // One line for each of the two steps. The middle of the text is the exception's own message,
      // so only its start and end are compared.
      ASSERT_EQ(lines().size(), 2u);
      EXPECT_THAT(lines()[0], ::testing::StartsWith("DEBUG selectors mutator raised: "));
      EXPECT_THAT(lines()[0], ::testing::EndsWith(" \u2014 overlay unchanged"));
    }
  }
}

TEST_F(Store, EntriesOfAFreshKeyAndTheirOrder) {
  record_heal("gemini.a.b", "f1", rank("x"), true);
  std::string text = slurp(state() / "selectors.json");
  Record o = Record::parse(text);
  // Only the first point is replaced: "gemini.a.b" becomes "gemini|a.b".
  ASSERT_TRUE(o.contains("gemini|a.b|f1"));
  std::vector<std::string> keys;
  for (auto it = o["gemini|a.b|f1"].begin(); it != o["gemini|a.b|f1"].end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("strategy_rank", "success_count", "fail_count", "consecutive_fails",
                                "consecutive_oks", "confidence", "last_used"));
  // The confidence is written as 1.0 and not 1, so it stays a floating-point number when read
  // back.
  EXPECT_THAT(text, HasSubstr("\"confidence\": 1.0,"));
  EXPECT_EQ(text.back(), '}');
  // A key without "." has one "|": stored once, dropped on reading and gone at the next write.
  record_heal("nodot", "f", rank("x"), true);
  EXPECT_THAT(slurp(state() / "selectors.json"), HasSubstr("\"nodot|f\""));
  // A valid key has exactly two bars. The write does not check this, but the reader does.
  EXPECT_FALSE(load_selectors().contains("nodot|f"));
  record_heal("gemini.a.b", "f1", rank("x"), true);
  // An update starts from the overlay as read, already without the invalid key, so the next write
  // drops it from the file.
  EXPECT_THAT(slurp(state() / "selectors.json"), ::testing::Not(HasSubstr("nodot")));
  // Losing a key this way is not an eviction, so it leaves no audit line.
  EXPECT_FALSE(fs::exists(state() / "mendrel-audit.log"));
}

TEST_F(Store, ReadingAndPersistingStoredFiles) {
  // A file that is not a JSON object as a whole is set aside; bad members inside a valid object
  // are merely skipped. In the last case only "x|y|z" counts: its step has both "by" and "value",
  // and null is accepted for either. The others fail on the number of bars, a missing "value", an
  // empty or non-list ranking, or an entry that is no object.
  struct Case {
    const char* what;
    std::string text;
    std::size_t valid;
    bool debug_line;
    bool moved_aside;
  } cases[] = {
      {"not JSON", "{oops", 0, true, true},
      {"byte-order mark", "\xEF\xBB\xBF{}", 0, true, true},
      {"not UTF-8", "{\"a\xff\": 1}", 0, false, true},
      {"an array", "[1, 2]", 0, false, true},
      {"invalid members beside a valid one",
       R"({"a|b": {"strategy_rank": [{"by": 1}]}, "a|b|c|d": {"strategy_rank": [{"by": 1, "value": 2}]},
           "x|y|z": {"strategy_rank": [{"by": null, "value": null}], "other": [1]},
           "e|f|g": {"strategy_rank": []}, "h|i|j": {"strategy_rank": "x"}, "k|l|m": [1]})",
       1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(state());
    fs::create_directories(state());
    std::ofstream(state() / "selectors.json", std::ios::binary) << c.text;
    clear_lines();
    EXPECT_EQ(load_selectors().size(), c.valid);
    // Read before record_heal runs, so this counts the lines of a single load_selectors call.
    EXPECT_EQ(lines().size(), c.debug_line ? 1u : 0u);
    if (c.debug_line) {
      EXPECT_EQ(lines()[0], "DEBUG selectors.json corrupt \u2014 ignoring");
    }
    // Reading alone reports the damage; it is this write that moves the file aside and starts a
    // new one.
    Record after = record_heal("claude.select_model", "f", rank("m"), true);
    EXPECT_EQ(after.size(), c.valid + 1);
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(state()))
      if (e.path().filename().string().rfind("selectors.json.corrupt-", 0) == 0) aside.push_back(e.path());
    auto audit = file_lines(state() / "mendrel-audit.log");
    if (c.moved_aside) {
      ASSERT_EQ(aside.size(), 1u);
      // The damaged content is kept byte for byte under the new name, so nothing is lost when the
      // overlay starts over.
      EXPECT_EQ(slurp(aside[0]), c.text);
      ASSERT_EQ(audit.size(), 1u);
      Record rec = Record::parse(audit[0]);
      EXPECT_EQ(rec["event"], "corrupt");
      EXPECT_EQ(rec["detail"], aside[0].string());
    } else {
      EXPECT_THAT(aside, IsEmpty());
      EXPECT_THAT(audit, IsEmpty());
      // Members the overlay does not know survive the rewrite of a valid entry. The list is spread
      // over several lines, hence the search for the opening bracket only.
      EXPECT_THAT(slurp(state() / "selectors.json"), HasSubstr("\"other\": ["));
    }
  }
}

TEST_F(Store, PersistingWithMutators) {
  record_heal("a.b", "1", rank("x"), true);
  record_heal("a.c", "1", rank("x"), true);
  record_heal("a.d", "1", rank("x"), true);
  // Taken after the three heals, as the reference for the mutators that must change nothing.
  const std::string before = slurp(state() / "selectors.json");
  clear_lines();
  // A failing mutator and one that gives no object change nothing.
  Record r = persist_selectors([](Record) -> Record { throw std::runtime_error("boom"); });
  EXPECT_EQ(r.size(), 3u);
  EXPECT_THAT(lines(), ElementsAre("DEBUG selectors mutator raised: boom \u2014 overlay unchanged"));
  // An array is no overlay, so the result is dropped and the stored one comes back, still with
  // three entries.
  r = persist_selectors([](Record) { return Record::array(); });
  EXPECT_EQ(r.size(), 3u);
  EXPECT_EQ(slurp(state() / "selectors.json"), before);
  EXPECT_FALSE(fs::exists(state() / "mendrel-audit.log"));
  // Removing two keys: one audit line listing both, sorted.
  r = persist_selectors([](Record cur) {
    // Erased in the reverse of alphabetical order, so the sorted list in the audit line cannot
    // come from the order of removal.
    cur.erase("a|d|1");
    cur.erase("a|b|1");
    return cur;
  });
  EXPECT_EQ(r.size(), 1u);
  auto audit = file_lines(state() / "mendrel-audit.log");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(Record::parse(audit[0])["detail"].dump(), R"({"keys":["a|b|1","a|d|1"]})");
  // A write that fails (a folder where its temporary file goes): the current overlay, the
  // file unchanged, the eviction audited all the same.
  const std::string kept = slurp(state() / "selectors.json");
  // The write cannot open its temporary file where a folder stands, and the entry "x" keeps that
  // folder from being removed as an empty one.
  fs::create_directories(state() / "selectors.json.tmp" / "x");
  r = persist_selectors([](Record) { return Record::object(); });
  // The mutator asked for an empty overlay, but the caller gets "a|c|1" back because that is what
  // the file still holds.
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(slurp(state() / "selectors.json"), kept);
  // One line from the two keys above and one from this attempt. An audit line thus records that an
  // eviction was decided, not that it reached the file.
  EXPECT_EQ(file_lines(state() / "mendrel-audit.log").size(), 2u);
}

// --- logs ------------------------------------------------------------------------------------

TEST_F(Store, ShadowAndCaptureLines) {
  TempDir cwd;
  // The "logs" folder is not created here, so its absence below proves that nothing was written,
  // and its presence later that the writer made it.
  ScopedEnv sl("VX_MENDREL_SHADOW_LOG", (cwd.path() / "logs" / "s.jsonl").string());
  ScopedEnv cl("VX_MENDREL_CAPTURE_LOG", (cwd.path() / "logs" / "c.jsonl").string());
  Record snap = Record::array({{{"role", "button"}, {"accessible_name", "Caf\u00e9"}, {"text", ""}}});
  {
    // The main switch is off while capturing is on: it rules over both logs.
    ScopedEnv off("VX_MENDREL_ENABLED", std::nullopt), cap("VX_MENDREL_CAPTURE", "1");
    shadow_log(Record{{"a", 1}});
    capture_snapshot("gemini", "gemini.x", snap, true, std::nullopt);
    EXPECT_FALSE(fs::exists(cwd.path() / "logs"));
  }
  ScopedEnv on("VX_MENDREL_ENABLED", "1");
  {
    // The main switch alone is not enough for the capture log, which also needs its own.
    ScopedEnv cap("VX_MENDREL_CAPTURE", std::nullopt);
    capture_snapshot("gemini", "gemini.x", snap, true, std::nullopt);
    EXPECT_FALSE(fs::exists(cwd.path() / "logs" / "c.jsonl"));
  }
  shadow_log(Record{{"name", "Caf\u00e9 \U0001F600"}, {"n", 1}});
  shadow_log(Record::object());
  // A record that brings its own "ts" keeps that value, and the member still comes first in the
  // line although it was given second.
  shadow_log(Record{{"x", 1}, {"ts", "mine"}});
  ScopedEnv cap("VX_MENDREL_CAPTURE", "yes");
  capture_snapshot("gemini", "gemini.x", snap, true, std::nullopt);
  capture_snapshot("gemini", "gemini.x", snap, false, std::string("abc"));
  auto s = file_lines(cwd.path() / "logs" / "s.jsonl");
  ASSERT_EQ(s.size(), 3u);
  for (const auto& l : s) {
    EXPECT_EQ(l.rfind("{\"ts\": \"", 0), 0u) << l;
    for (unsigned char ch : l) EXPECT_LT(ch, 0x80) << l;
  }
  EXPECT_THAT(s[0], HasSubstr(R"("name": "Caf\u00e9 \ud83d\ude00", "n": 1})"));
  EXPECT_EQ(Record::parse(s[1]).size(), 1u);
  EXPECT_EQ(s[2], R"({"ts": "mine", "x": 1})");
  auto c = file_lines(cwd.path() / "logs" / "c.jsonl");
  ASSERT_EQ(c.size(), 2u);
  Record c0 = Record::parse(c[0]);
  // With no fingerprint given, one of 12 characters is worked out from the snapshot. The second
  // call passes "abc", which is written as it is.
  EXPECT_EQ(c0["ui_fingerprint"].get<std::string>().size(), 12u);
  EXPECT_EQ(c0["snapshot"], snap);
  EXPECT_THAT(c[1], HasSubstr(R"("platform": "gemini", "intent": "gemini.x", "ui_fingerprint": "abc", "outcome_pass": false, "snapshot": [)"));
  // A log whose folder cannot be made: one debug line, nothing raised.
  std::ofstream(cwd.path() / "plain") << "x";
  // "plain" is a file, so the folder for the log cannot be created, not even by the writer.
  ScopedEnv bad("VX_MENDREL_SHADOW_LOG", (cwd.path() / "plain" / "s.jsonl").string());
  clear_lines();
  shadow_log(Record::object());
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_THAT(lines()[0], ::testing::StartsWith("DEBUG mendrel shadow log append failed: "));
}

// --- drift reports ---------------------------------------------------------------------------

Record obs(const char* intent, Record found, Record conf, const char* fp = "F", const char* reason = "r") {
  // The found flag and the confidence are Records so that a case can pass null or text in their
  // place. A null fp or reason leaves the member out altogether.
  Record r = {{"intent", intent}, {"heal_match_found", found}, {"heal_confidence", conf}};
  if (fp) r["ui_fingerprint"] = fp;
  if (reason) r["heal_reason"] = reason;
  return r;
}

TEST(Drift, BatchesAndTheirVerdicts) {
  // The first "found" records of the batch are hits and the rest misses. Rates are rounded to
  // three digits with ties to the even digit: 3/16 = 0.1875 gives 0.188, and 1/16 = 0.0625 gives
  // 0.062.
  auto many = [](int found, int total) {
    Record b = Record::array();
    for (int i = 0; i < total; ++i) b.push_back(obs("x", i < found, 0.9));
    return b;
  };
  // A miss makes the verdict drift, and so does a mean more than 0.15 below the baseline: 0.75
  // against 0.9 is stable, 0.74 is not. Otherwise a mean under 0.35 is weak. Confidences that are
  // not numbers are left out of the mean, which is 0.0 if none remain, while true counts as 1. An
  // empty fingerprint is not counted, and of equally frequent reasons the first seen wins.
  struct Case {
    const char* what;
    Record records;
    Record baseline;
    const char* want;  // the verdict record of the first intent, as text
  } cases[] = {
      {"two found", Record::array({obs("g", true, 0.9), obs("g", true, 0.8)}), nullptr,
       R"({"n":2,"found_rate":1.0,"mean_confidence":0.85,"fingerprints":1,"top_reason":"r","verdict":"stable"})"},
      {"0.35 exactly is stable", Record::array({obs("g", true, 0.35)}), nullptr,
       R"({"n":1,"found_rate":1.0,"mean_confidence":0.35,"fingerprints":1,"top_reason":"r","verdict":"stable"})"},
      {"0.3 is weak", Record::array({obs("g", true, 0.3)}), nullptr,
       R"({"n":1,"found_rate":1.0,"mean_confidence":0.3,"fingerprints":1,"top_reason":"r","verdict":"weak"})"},
      {"no numeric confidence", Record::array({obs("g", true, "0.9"), obs("g", true, nullptr)}), nullptr,
       R"({"n":2,"found_rate":1.0,"mean_confidence":0.0,"fingerprints":1,"top_reason":"r","verdict":"weak"})"},
      {"one lost", Record::array({obs("g", nullptr, 0.9), obs("g", true, 0.9)}), nullptr,
       R"({"n":2,"found_rate":0.5,"mean_confidence":0.9,"fingerprints":1,"top_reason":"r","verdict":"drift"})"},
      {"0.75 against 0.9", Record::array({obs("g", true, 0.75)}), Record{{"g", 0.9}},
       R"({"n":1,"found_rate":1.0,"mean_confidence":0.75,"fingerprints":1,"top_reason":"r","verdict":"stable"})"},
      {"0.74 against 0.9", Record::array({obs("g", true, 0.74)}), Record{{"g", 0.9}},
       R"({"n":1,"found_rate":1.0,"mean_confidence":0.74,"fingerprints":1,"top_reason":"r","verdict":"drift"})"},
      {"0.74 without a baseline", Record::array({obs("g", true, 0.74)}), nullptr,
       R"({"n":1,"found_rate":1.0,"mean_confidence":0.74,"fingerprints":1,"top_reason":"r","verdict":"stable"})"},
      {"no confidence against 0.5", Record::array({obs("g", true, nullptr)}), Record{{"g", 0.5}},
       R"({"n":1,"found_rate":1.0,"mean_confidence":0.0,"fingerprints":1,"top_reason":"r","verdict":"drift"})"},
      {"no confidence against 0.1", Record::array({obs("g", true, nullptr)}), Record{{"g", 0.1}},
       R"({"n":1,"found_rate":1.0,"mean_confidence":0.0,"fingerprints":1,"top_reason":"r","verdict":"weak"})"},
      {"3 of 16", many(3, 16), nullptr,
       R"({"n":16,"found_rate":0.188,"mean_confidence":0.9,"fingerprints":1,"top_reason":"r","verdict":"drift"})"},
      {"1 of 16", many(1, 16), nullptr,
       R"({"n":16,"found_rate":0.062,"mean_confidence":0.9,"fingerprints":1,"top_reason":"r","verdict":"drift"})"},
      {"reasons B, A, A, B and fingerprints X, X, Y, empty",
       Record::array({obs("g", true, 1, "X", "B"), obs("g", true, 1, "X", "A"), obs("g", true, 1, "Y", "A"),
                      obs("g", true, 1, "", "B")}),
       nullptr,
       R"({"n":4,"found_rate":1.0,"mean_confidence":1.0,"fingerprints":2,"top_reason":"B","verdict":"stable"})"},
      {"no reason, intent missing", Record::array({Record{{"heal_match_found", true}, {"heal_confidence", true}}}), nullptr,
       R"({"n":1,"found_rate":1.0,"mean_confidence":1.0,"fingerprints":0,"top_reason":null,"verdict":"stable"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Record got = drift_canary(c.records, c.baseline);
    ASSERT_EQ(got.size(), 1u) << got.dump();
    // Comparing the text also fixes the order of the members and the rounding of the numbers.
    EXPECT_EQ(got.begin().value().dump(), c.want);
  }
  // Observations without an intent are grouped under "?".
  EXPECT_EQ(drift_canary(Record::array({Record{{"heal_match_found", true}}}))["?"]["n"], 1);
  // Heal records and other values never count; the baseline of a batch changes no verdict.
  Record mixed = Record::array({Record{{"intent", "h"}, {"reason", "verified"}}, 3, obs("b", true, 0.9), obs("a", true, 0.2)});
  // Measured against its own means a batch has fallen by nothing, so the verdicts stay what they
  // were without a baseline.
  EXPECT_EQ(drift_canary(mixed).dump(), drift_canary(mixed, drift_baseline(mixed)).dump());
  // Intents keep the order in which they first appear, so "b" comes before "a".
  EXPECT_EQ(drift_baseline(mixed).dump(), R"({"b":0.9,"a":0.2})");
  EXPECT_EQ(drift_canary(Record()).dump(), "{}");
  EXPECT_EQ(drift_baseline(Record::array({Record{{"intent", "x"}}})).dump(), "{}");
}

TEST(Drift, PromotionCandidatesInAStableOrder) {
  // "b" and "e" are not trusted and must stay out despite their high counts. "c" is trusted but
  // has neither a strategy nor a count, which tests the defaults.
  Record overlay = Record::parse(R"({
    "a|x|1": {"trusted": true, "strategy_rank": [{"by": "testid", "value": "a"}], "success_count": 3, "promoted_ts": "t1"},
    "b|x|1": {"trusted": false, "strategy_rank": [{"by": "testid", "value": "b"}], "success_count": 9},
    "c|x|1": {"trusted": true, "strategy_rank": []},
    "d|x|1": {"trusted": true, "strategy_rank": [{"by": "role", "value": "*"}], "success_count": 5},
    "e|x|1": {"strategy_rank": [{"by": "role", "value": "*"}], "success_count": 50},
    "f|x|1": {"trusted": true, "strategy_rank": [{"by": "role", "value": "f"}], "success_count": 3}})");
  // The highest success_count comes first. "a" and "f" both have 3 and keep their order in the
  // overlay; "c" has no count, is taken as 0 and comes last, with null for its missing strategy.
  EXPECT_EQ(promotion_candidates(overlay).dump(),
            R"([{"key":"d|x|1","strategy":{"by":"role","value":"*"},"success_count":5,"promoted_ts":null},)"
            R"({"key":"a|x|1","strategy":{"by":"testid","value":"a"},"success_count":3,"promoted_ts":"t1"},)"
            R"({"key":"f|x|1","strategy":{"by":"role","value":"f"},"success_count":3,"promoted_ts":null},)"
            R"({"key":"c|x|1","strategy":null,"success_count":0,"promoted_ts":null}])");
  // A null overlay gives an empty list, not an error.
  EXPECT_EQ(promotion_candidates(Record()).dump(), "[]");
}

}  // namespace
}  // namespace zv::mendrel
