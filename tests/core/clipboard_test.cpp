// Clipboard rules against small stand-in tools on PATH (their exit statuses and output are
// what the rules are about); the real xclip is covered by the desktop tests.
#include "core/clipboard.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <asio.hpp>
#include <fstream>
#include <optional>

#include "capture.hpp"
#include "core/epoch_clock.hpp"
#include "core/fileio.hpp"
#include "testkit/run_to_end.hpp"
#include "testkit/testkit.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::core {
namespace {

using test::captured;
using test::log_tails;

// A PATH holding only the tools a test writes; each tool notes its call in `calls`.
// The clipboard steps run under the lock, held for the whole test.
class FakeTools : public testkit::HomeTest {
 protected:
  FakeTools()
      : path_env_("PATH", (dir_.path() / "bin").string()),
        wayland_env_("WAYLAND_DISPLAY", std::nullopt) {
    std::filesystem::create_directories(dir_.path() / "bin");
    _clipboard_tool_missing_warned.clear();
    held_ = testkit::run_to_end(acquire_clipboard_lock());
  }
  ClipboardLock held_;
  ~FakeTools() override { _clipboard_tool_missing_warned.clear(); }

  // `body` runs under /bin/sh; only shell built-ins are on PATH.
  void tool(const std::string& name, const std::string& body) {
    auto p = dir_.path() / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << calls_path().string()
                     << "'\n"
                     << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  std::filesystem::path calls_path() const { return dir_.path() / "calls"; }
  std::vector<std::string> calls() const {
    auto text = read_file(calls_path());
    std::vector<std::string> out;
    if (!text) return out;
    size_t start = 0;
    while (start < text->size()) {
      size_t end = text->find('\n', start);
      out.push_back(text->substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  testkit::TempDir dir_;
  testkit::ScopedEnv path_env_;
  testkit::ScopedEnv wayland_env_;
};

using testkit::run_to_end;

TEST_F(FakeTools, ReadRules) {
  struct Case {
    const char* name;
    std::optional<std::string> wl_paste;  // body, or not installed
    std::optional<std::string> xclip;
    bool wayland;
    std::string want;
    std::vector<std::string> calls;
  };
  const std::string xclip_text = "printf '  from xclip \\n'";
  const Case cases[] = {
      {"wayland, empty clipboard", "exit 1", xclip_text, true, "", {"wl-paste --no-newline"}},
      {"wayland text trimmed",
       "printf ' hi there \\n\\n'",
       xclip_text,
       true,
       "hi there",
       {"wl-paste --no-newline"}},
      {"wl-paste fails otherwise",
       "exit 2",
       xclip_text,
       true,
       "from xclip",
       {"wl-paste --no-newline", "xclip -selection clipboard -o"}},
      {"wl-paste without a Wayland session",
       "exit 1",
       xclip_text,
       false,
       "from xclip",
       {"wl-paste --no-newline", "xclip -selection clipboard -o"}},
      {"only xclip",
       std::nullopt,
       xclip_text,
       false,
       "from xclip",
       {"xclip -selection clipboard -o"}},
      {"wl-paste prints bytes that do not decode",
       "printf '\\377\\376'",
       xclip_text,
       true,
       "from xclip",
       {"wl-paste --no-newline", "xclip -selection clipboard -o"}},
      {"killed by a signal",
       "kill -9 $$",
       xclip_text,
       true,
       "from xclip",
       {"wl-paste --no-newline", "xclip -selection clipboard -o"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir() / "bin");
    std::filesystem::create_directories(dir() / "bin");
    std::filesystem::remove(calls_path());
    if (c.wl_paste) tool("wl-paste", *c.wl_paste);
    if (c.xclip) tool("xclip", *c.xclip);
    testkit::ScopedEnv wl("WAYLAND_DISPLAY",
                          c.wayland ? std::optional<std::string>("wayland-0") : std::nullopt);
    std::string got;
    std::string out = captured([&] { got = get_clipboard(held_); });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(out, "");
  }
}

TEST_F(FakeTools, NoUsableToolWarnsOncePerProcess) {
  const std::string warning =
      "[WARN] [clipboard] No usable clipboard tool found on Linux (tried: wl-paste, xclip). Install wl-clipboard "
      "(Wayland) or xclip (X11) for clipboard-based extraction to work.";
  std::string first = captured([&] { EXPECT_EQ(get_clipboard(held_), ""); });
  EXPECT_EQ(log_tails(first), std::vector<std::string>{warning});
  // Installed but failing tools end the same way, and the warning is not repeated.
  tool("wl-paste", "exit 3");
  tool("xclip", "exit 1");
  std::string second = captured([&] { EXPECT_EQ(get_clipboard(held_), ""); });
  EXPECT_EQ(second, "");
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_EQ(_clipboard_tool_missing_warned, std::set<std::string>{"Linux"});
}

TEST_F(FakeTools, WarningNamesTheToolsTried) {
  std::string out = captured([] { _warn_clipboard_tool_missing_once("Elsewhere", {"pbpaste"}); });
  EXPECT_EQ(
      log_tails(out)[0],
      "[WARN] [clipboard] No usable clipboard tool found on Elsewhere (tried: pbpaste). Install wl-clipboard "
      "(Wayland) or xclip (X11) for clipboard-based extraction to work.");
  EXPECT_EQ(captured([] { _warn_clipboard_tool_missing_once("Elsewhere", {"pbpaste"}); }), "");
}

TEST_F(FakeTools, ClearRules) {
  struct Case {
    const char* name;
    std::optional<std::string> wl_copy;
    std::vector<std::string> calls;
  };
  // The xclip stand-in records what it was fed on standard input.
  const std::string xclip_body = "while IFS= read -r line; do echo \"stdin:$line\" >> '" +
                                 calls_path().string() + "'; done; echo stdin-end >> '" +
                                 calls_path().string() + "'";
  const Case cases[] = {
      {"wl-copy runs", "exit 0", {"wl-copy --clear"}},
      // wl-clipboard installed on X11: wl-copy finds no compositor and xclip clears.
      {"wl-copy fails: xclip clears", "exit 1",
       {"wl-copy --clear", "xclip -selection clipboard -i", "stdin-end"}},
      {"wl-copy killed: xclip clears", "kill -9 $$",
       {"wl-copy --clear", "xclip -selection clipboard -i", "stdin-end"}},
      {"no wl-copy: xclip fed the empty text",
       std::nullopt,
       {"xclip -selection clipboard -i", "stdin-end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir() / "bin");
    std::filesystem::create_directories(dir() / "bin");
    std::filesystem::remove(calls_path());
    if (c.wl_copy) tool("wl-copy", *c.wl_copy);
    tool("xclip", xclip_body);
    EXPECT_EQ(captured([&] { clear_clipboard(held_); }), "");
    EXPECT_EQ(calls(), c.calls);
  }
  // Neither tool: the clear is silent; the arming's read-back gives the one missing-tool
  // warning and ends at once (an unreadable clipboard reads empty).
  std::filesystem::remove_all(dir() / "bin");
  EXPECT_EQ(captured([&] { clear_clipboard(held_); }), "");
  _clipboard_tool_missing_warned.insert("Linux");
  EXPECT_EQ(captured([&] { run_to_end(_arm_clipboard_async(held_)); }), "");
}

TEST_F(FakeTools, ClearHandsAHangingToolOverToTheNextAfterItsTimeOut) {
  tool("wl-copy", "exec /bin/sleep 30");
  tool("xclip", "exit 0");
  auto t0 = std::chrono::steady_clock::now();
  clear_clipboard(held_);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(calls(), (std::vector<std::string>{"wl-copy --clear", "xclip -selection clipboard -i"}));
}

TEST_F(FakeTools, PolledRead) {
  // xclip answers with the next line of `answers` at every call (empty once they run out).
  auto answers = dir() / "answers";
  auto counter = dir() / "n";
  tool(
      "xclip",
      "n=0; [ -f '" + counter.string() + "' ] && read n < '" + counter.string() +
          "'; n=$((n+1)); echo $n > '" + counter.string() +
          "'; i=0; while IFS= read -r line; do i=$((i+1)); if [ $i -eq $n ]; then printf '%s\\n' \"$line\"; fi; done < '" +
          answers.string() + "'");
  auto is_link = [](const std::string& v) { return v.rfind("https://share.test/", 0) == 0; };
  struct Case {
    const char* name;
    std::string answers;
    std::function<bool(const std::string&)> accept;
    ClipboardPoll poll;
    std::pair<std::string, std::string> want;
    size_t reads;
    ArmedClipboard armed{};  // what the arming found
  };
  const ArmedClipboard before_the_emptying{{"https://share.test/earlier", "kept"}, "kept"};
  const Case cases[] = {
      {"fresh copy lands on the third read",
       "\n\n  https://share.test/abc  \n",
       is_link,
       {.delay = 0.01},
       {"https://share.test/abc", "https://share.test/abc"},
       3},
      {"stale value rejected, then the right one",
       "https://other.test/x\nhttps://share.test/ok\n",
       is_link,
       {.delay = 0.01},
       {"https://share.test/ok", "https://share.test/ok"},
       2},
      {"nothing passes: last value seen",
       "https://other.test/1\nhttps://other.test/2\n\n\n",
       is_link,
       {.delay = 0.01},
       {"", "https://other.test/2"},
       4},
      {"no test accepts any text", "\nhello\n", {}, {.delay = 0.01}, {"hello", "hello"}, 2},
      {"always empty", "", {}, {.tries = 3, .delay = 0.01}, {"", ""}, 3},
      {"tries below one read once", "", {}, {.tries = 0, .delay = 0.01}, {"", ""}, 1},
      {"negative tries read once", "x\n", is_link, {.tries = -2, .delay = 0.01}, {"", "x"}, 1},
      // A clipboard manager puts a text from before the emptying back at any time.
      {"an earlier text is no copy at whichever read it comes back",
       "\n https://share.test/earlier \nkept\nhttps://share.test/mine\n",
       is_link,
       {.tries = 5, .delay = 0.01},
       {"https://share.test/mine", "https://share.test/mine"},
       4,
       before_the_emptying},
      {"only earlier texts: nothing taken, nothing seen",
       "https://share.test/earlier\nkept\nhttps://share.test/earlier\n",
       {},
       {.tries = 3, .delay = 0.01},
       {"", ""},
       3,
       before_the_emptying},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(answers) << c.answers;
    std::filesystem::remove(counter);
    std::filesystem::remove(calls_path());
    _clipboard_tool_missing_warned.insert("Linux");  // wl-paste is absent here on purpose
    auto got = run_to_end(_read_clipboard_after_copy(held_, c.accept, c.poll, c.armed));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(calls().size(), c.reads);
  }
}

TEST_F(FakeTools, PolledReadWaitsBetweenReadsOnly) {
  tool("xclip", "exit 0");
  _clipboard_tool_missing_warned.insert("Linux");
  auto t0 = std::chrono::steady_clock::now();
  auto got = run_to_end(_read_clipboard_after_copy(held_, {}, {.tries = 3, .delay = 0.2}));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(got, (std::pair<std::string, std::string>{"", ""}));
  EXPECT_GE(took, std::chrono::milliseconds(400));  // two waits, not three
  EXPECT_EQ(calls().size(), 3u);
}

TEST_F(FakeTools, AcceptErrorsReachTheCaller) {
  tool("xclip", "echo value");
  auto throwing = [](const std::string&) -> bool { throw std::runtime_error("bad test"); };
  EXPECT_THROW(run_to_end(_read_clipboard_after_copy(held_, throwing)), std::runtime_error);
}

// --- the machine-wide lock ---

// Simulated time: every sleep returns at once, adds its length, then runs `on_sleep`.
class JumpClock final : public testkit::TestWaitClock {
 public:
  Clock::time_point now() override { return Clock::time_point(std::chrono::hours(1)) + elapsed; }
  asio::awaitable<void> sleep(Clock::duration d) override {
    record(d);
    elapsed += d;
    if (on_sleep) on_sleep(elapsed);
    co_return;
  }
  // A clock cut `stretch` times: a bound on real I/O asks it for that many times its length.
  Clock::duration whole(Clock::duration d) override { return d * stretch; }
  Clock::duration elapsed{};
  int stretch = 1;
  std::function<void(Clock::duration)> on_sleep;
};

// Another holder of the lock: an open file description of its own, as another process has.
struct Rival {
  explicit Rival(const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  ~Rival() { release(); }
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd = -1;
};

class ClipboardLockTest : public testkit::HomeTest {};

// The time of the lock's marks: the test's clock, with the epoch clock at 1'800'000'000'000 ms
// when it starts; the epoch clock goes back to the wall clock once the test's clock is gone.
// The state folder is there.
struct MarkTime {
  struct Rebase {
    ~Rebase() { rebase_epoch_clock(); }
  } rebase_after;
  JumpClock clock;
  MarkTime() {
    rebase_epoch_clock(1'800'000'000'000);
    std::filesystem::create_directories(_clipboard_lock_path().parent_path());
  }
};

TEST_F(ClipboardLockTest, HeldFromAcquireToReleaseOnAFileOfTheStateFolder) {
  EXPECT_EQ(_clipboard_lock_path(), home() / ".zelvane" / ".clipboard.lock");
  ClipboardLock lock = testkit::run_to_end(acquire_clipboard_lock());
  EXPECT_TRUE(lock.held());
  EXPECT_TRUE(std::filesystem::exists(_clipboard_lock_path()));
  // A second holder in this same process is kept out too.
  int other = ::open(_clipboard_lock_path().c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  ClipboardLock moved = std::move(lock);
  EXPECT_FALSE(lock.held());
  moved.release();
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}

// Another worker's hold is real time: on a clock cut 20 times the wait still lasts 30 s of it.
TEST_F(ClipboardLockTest, WaitsOnTheWaitClockForARivalAndGivesUpAfterThirtySeconds) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> rival_leaves;  // none: it holds on
    bool acquired;
    int stretch = 1;
  } cases[] = {
      {"the rival lets go after 5 s", 5s, true},
      {"the rival lets go at the last try", 30s, true},
      {"the rival holds on", std::nullopt, false},
      {"the rival holds on, on a cut clock", std::nullopt, false, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rival rival(_clipboard_lock_path());
    JumpClock clock;
    clock.stretch = c.stretch;
    clock.on_sleep = [&](auto elapsed) {
      if (c.rival_leaves && elapsed >= *c.rival_leaves) rival.release();
    };
    const std::uint64_t give_ups = clipboard_busy_give_ups();
    if (c.acquired) {
      ClipboardLock lock = testkit::run_to_end(acquire_clipboard_lock());
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(clock.elapsed, *c.rival_leaves);
      EXPECT_EQ(clipboard_busy_give_ups(), give_ups);
    } else {
      try {
        testkit::run_to_end(acquire_clipboard_lock());
        ADD_FAILURE() << "acquired a held lock";
      } catch (const ClipboardBusy& e) {
        EXPECT_STREQ(e.what(), "clipboard busy");
      }
      EXPECT_EQ(clock.elapsed, 30s * c.stretch);
      EXPECT_EQ(clock.count(50ms), clock.sleeps().size());
      EXPECT_EQ(clipboard_busy_give_ups(), give_ups + 1);
    }
  }
}

// A wait that the waiter's own time limit ends (a mission's cap) while a rival holds the lock
// is a give-up all the same: the step that wanted the lock is left for want of it.
TEST_F(ClipboardLockTest, AWaitEndedByTheWaitersTimeLimitCountsAsAGiveUp) {
  using namespace std::chrono_literals;
  Rival rival(_clipboard_lock_path());
  testkit::ScaledClock clock(100);
  const std::uint64_t give_ups = clipboard_busy_give_ups();
  EXPECT_THROW(testkit::run_to_end(with_timeout(acquire_clipboard_lock(), 2s)), TimeoutError);
  EXPECT_EQ(clipboard_busy_give_ups(), give_ups + 1);
  rival.release();
  ClipboardLock lock = testkit::run_to_end(with_timeout(acquire_clipboard_lock(), 2s));
  EXPECT_TRUE(lock.held());
  EXPECT_EQ(clipboard_busy_give_ups(), give_ups + 1);
}

// The file the lock is held on goes during a hold, or another takes its name: the next taker
// makes a new file and locks it, and still waits until the first holder lets go.
TEST_F(ClipboardLockTest, ASecondTakerWaitsWhenTheLockFileGoesDuringAHold) {
  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"the file removed", [] { std::filesystem::remove(_clipboard_lock_path()); }},
      {"the file replaced",
       [] {
         const auto other = _clipboard_lock_path().string() + ".new";
         std::ofstream(other) << "";
         std::filesystem::rename(other, _clipboard_lock_path());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClipboardLock first = testkit::run_to_end(acquire_clipboard_lock());
    ASSERT_TRUE(first.held());
    c.change();
    {
      JumpClock clock;
      EXPECT_THROW(testkit::run_to_end(acquire_clipboard_lock()), ClipboardBusy);
      EXPECT_EQ(clock.elapsed, std::chrono::seconds(30));
    }
    first.release();
    JumpClock clock;
    EXPECT_TRUE(testkit::run_to_end(acquire_clipboard_lock()).held());
  }
}

// No step reaches the clipboard without the held lock: each refuses before any tool runs.
TEST_F(FakeTools, EveryStepRefusesWithoutTheHeldLock) {
  tool("xclip", "echo another worker's link");
  tool("wl-copy", "exit 0");
  tool("wl-paste", "echo another worker's link");
  struct Case {
    const char* name;
    std::function<void(const ClipboardLock&)> step;
  } cases[] = {
      {"read", [](const ClipboardLock& l) { (void)get_clipboard(l); }},
      {"clear", [](const ClipboardLock& l) { clear_clipboard(l); }},
      {"awaited read", [](const ClipboardLock& l) { (void)run_to_end(get_clipboard_async(l)); }},
      {"bounded read",
       [](const ClipboardLock& l) { (void)run_to_end(get_clipboard_within(l, std::chrono::seconds(3))); }},
      {"awaited clear", [](const ClipboardLock& l) { run_to_end(clear_clipboard_async(l)); }},
      {"awaited arm", [](const ClipboardLock& l) { run_to_end(_arm_clipboard_async(l)); }},
      {"polled read", [](const ClipboardLock& l) { (void)run_to_end(_read_clipboard_after_copy(l)); }},
  };
  // A lock never taken, and one taken and let go.
  held_.release();
  ClipboardLock released = testkit::run_to_end(acquire_clipboard_lock());
  released.release();
  const ClipboardLock never;
  for (const auto& c : cases) {
    for (const ClipboardLock* lock : std::vector<const ClipboardLock*>{&never, &released}) {
      SCOPED_TRACE(c.name);
      std::filesystem::remove(calls_path());
      try {
        c.step(*lock);
        ADD_FAILURE() << "the step ran without the lock";
      } catch (const ClipboardBusy& e) {
        EXPECT_STREQ(e.what(), "clipboard lock not held");
      }
      EXPECT_EQ(calls(), std::vector<std::string>{});
    }
  }
}

// Where the state folder gives no lock, the lock is held on every spot of the machine that is
// there, so a spot that comes or goes during a hold, or a cleaner that empties the temporary
// folder's spot, never lets a second holder in.
class MachineSpots : public testkit::HomeTest {
 public:
  MachineSpots() {
    std::ofstream(home() / ".zelvane") << "a file where the state folder should be";
    saved_ = _clipboard_spot_roots;
    std::filesystem::create_directories(roots_.path() / "run");
    std::filesystem::create_directories(roots_.path() / "tmp");
    _clipboard_spot_roots = {roots_.path() / "run", roots_.path() / "tmp"};
  }
  ~MachineSpots() override { _clipboard_spot_roots = saved_; }
  std::filesystem::path runtime() const { return roots_.path() / "run" / std::to_string(::geteuid()); }
  std::filesystem::path tmp_spot() const {
    return roots_.path() / "tmp" / ("zelvane-" + std::to_string(::geteuid()));
  }
  void make_runtime() {
    std::filesystem::create_directories(runtime());
    ::chmod(runtime().c_str(), 0700);
  }
  // A second acquire on a clock that jumps: "clipboard busy" after the whole wait, or held.
  std::string second_taker() {
    JumpClock clock;
    try {
      ClipboardLock lock = testkit::run_to_end(acquire_clipboard_lock());
      return lock.held() ? "held" : "not held";
    } catch (const ClipboardBusy& e) {
      return e.what();
    }
  }

 private:
  testkit::TempDir roots_;
  ClipboardSpotRoots saved_;
};

TEST_F(MachineSpots, ASecondTakerWaitsWhateverChangesDuringAHold) {
  struct Case {
    const char* name;
    bool runtime_at_first;
    std::function<void(MachineSpots&)> change;
    bool tmp_squatted = false;  // the runtime folder is the one spot
  } cases[] = {
      {"the runtime folder appears", false, [](MachineSpots& t) { t.make_runtime(); }},
      {"the runtime folder vanishes", true, [](MachineSpots& t) { std::filesystem::remove_all(t.runtime()); }},
      {"a cleaner empties the temporary spot", false,
       [](MachineSpots& t) {
         for (const auto& e : std::filesystem::directory_iterator(t.tmp_spot())) std::filesystem::remove_all(e.path());
       }},
      {"the lock file of the one spot left is removed", true,
       [](MachineSpots& t) { std::filesystem::remove(t.runtime() / "zelvane-clipboard.lock"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(runtime());
    std::filesystem::remove_all(tmp_spot());
    if (c.tmp_squatted) {
      std::filesystem::create_directories(tmp_spot());
      ::chmod(tmp_spot().c_str(), 0755);
    }
    if (c.runtime_at_first) make_runtime();
    ClipboardLock first = testkit::run_to_end(acquire_clipboard_lock());
    ASSERT_TRUE(first.held());
    c.change(*this);
    EXPECT_EQ(second_taker(), "clipboard busy");
    first.release();
    EXPECT_EQ(second_taker(), "held");
  }
}

TEST_F(MachineSpots, EachAcquireTouchesTheTemporarySpot) {
  std::filesystem::create_directories(tmp_spot());
  ::chmod(tmp_spot().c_str(), 0700);
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, tmp_spot().c_str(), old, 0), 0);
  ClipboardLock lock = testkit::run_to_end(acquire_clipboard_lock());
  ASSERT_TRUE(lock.held());
  struct stat st {};
  ASSERT_EQ(::stat(tmp_spot().c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, ::time(nullptr) - 600);
}

TEST_F(MachineSpots, ASquattedTemporaryFolderIsNamedWithItsOwner) {
  std::filesystem::create_directories(tmp_spot());
  ::chmod(tmp_spot().c_str(), 0755);
  std::string what;
  const std::string out = captured([&] {
    try {
      (void)testkit::run_to_end(acquire_clipboard_lock());
    } catch (const ClipboardBusy& e) {
      what = e.what();
    }
  });
  EXPECT_TRUE(what.starts_with("clipboard lock unavailable: ")) << what;
  const passwd* pw = ::getpwuid(::geteuid());
  const std::string owner = (pw ? std::string(pw->pw_name) + " (" : std::string("(")) + "uid " +
                            std::to_string(::geteuid()) + ")";
  EXPECT_NE(out.find("[WARN] Clipboard lock: " + tmp_spot().string() + " is not this user's private folder (a folder of " +
                     owner + ", mode 0755) — it is not used for the lock"),
            std::string::npos)
      << out;
}

// --- the awaitable forms ---

// An xclip stand-in whose first read answers "earlier" (what the user had copied), the next
// `stale_reads` reads "stale" (always when negative), then nothing; its writes swallow their
// input.
class ArmTools : public FakeTools {
 protected:
  void xclip_stale_for(int stale_reads) {
    std::filesystem::remove(counter());
    std::filesystem::remove(calls_path());
    tool("xclip", "case \"$*\" in *-i*) cat > /dev/null; exit 0;; esac\n"
                  "n=0; [ -f '" + counter().string() + "' ] && read n < '" + counter().string() +
                      "'; n=$((n+1)); echo $n > '" + counter().string() + "'\n"
                      "if [ $n -eq 1 ]; then echo earlier; exit 0; fi\n"
                      "if [ " + std::to_string(stale_reads) + " -lt 0 ] || [ $n -le " +
                      std::to_string(stale_reads + 1) + " ]; then echo stale; fi");
    _clipboard_tool_missing_warned.insert("Linux");
  }
  size_t reads() const {
    size_t n = 0;
    for (const auto& c : calls()) n += c == "xclip -selection clipboard -o";
    return n;
  }
  std::vector<std::string> first_calls() const {
    auto c = calls();
    c.resize(std::min<size_t>(c.size(), 2));
    return c;
  }
  std::filesystem::path counter() const { return dir() / "n"; }
};

TEST_F(ArmTools, ArmingReadsBackUntilTheClipboardIsEmpty) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    int stale_reads;
    size_t reads;  // 0: until the settle time ran out; the read before and the looks after included
    std::vector<std::string> earlier;
    std::string left;
  } cases[] = {
      {"empty at the first read", 0, 2 + ARM_LOOKS, {"earlier"}, ""},
      {"the selection owner takes over late", 3, 5 + ARM_LOOKS, {"earlier"}, ""},
      {"a clipboard that never empties", -1, 0, {"earlier", "stale"}, "stale"},
  };
  const std::string never_emptied =
      "[WARN] [clipboard] The clipboard still holds text after it was emptied (a clipboard manager may put its "
      "last entry back) — that text is never taken for a new copy\n";
  // The clipboard is read before it is emptied.
  const std::vector<std::string> read_then_empty = {"xclip -selection clipboard -o", "xclip -selection clipboard -i"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Waiting on the wait clock.
    xclip_stale_for(c.stale_reads);
    JumpClock clock;
    ArmedClipboard got;
    const std::string said = captured([&] { got = testkit::run_to_end(_arm_clipboard_async(held_)); });
    EXPECT_EQ(got.earlier, c.earlier);
    EXPECT_EQ(got.left, c.left);
    EXPECT_EQ(said.find(never_emptied) != std::string::npos, c.stale_reads < 0) << said;
    EXPECT_EQ(first_calls(), read_then_empty);
    if (c.reads) {
      EXPECT_EQ(reads(), c.reads);
      EXPECT_EQ(clock.elapsed, (c.reads - 2) * 50ms);
    } else {
      EXPECT_EQ(clock.elapsed, ARM_SETTLE);
      EXPECT_EQ(reads(), ARM_SETTLE / 50ms + 2);
    }
  }
}

TEST_F(FakeTools, AwaitableFormsLeaveTheLoopFreeWhileTheToolRuns) {
  // Each tool takes a while; a timer on the same loop must fire before it ends.
  tool("xclip", "case \"$*\" in *-i*) cat > /dev/null; /bin/sleep 0.5; exit 0;; esac\n"
                "/bin/sleep 0.5; echo copied");
  _clipboard_tool_missing_warned.insert("Linux");
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(const ClipboardLock&, std::vector<std::string>&)> run;
  } cases[] = {
      {"read",
       [](const ClipboardLock& held, std::vector<std::string>& order) -> asio::awaitable<void> {
         auto v = co_await get_clipboard_async(held);
         order.push_back("read " + v);
       }},
      {"clear",
       [](const ClipboardLock& held, std::vector<std::string>& order) -> asio::awaitable<void> {
         co_await clear_clipboard_async(held);
         order.push_back("cleared");
       }},
      {"polled read",
       [](const ClipboardLock& held, std::vector<std::string>& order) -> asio::awaitable<void> {
         auto got = co_await _read_clipboard_after_copy(held, {}, {.tries = 1});
         order.push_back("read " + got.first);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> order;
    asio::io_context ctx;
    asio::steady_timer timer(ctx, std::chrono::milliseconds(50));
    timer.async_wait([&](auto) { order.push_back("timer"); });
    auto fut = asio::co_spawn(ctx, c.run(held_, order), asio::use_future);
    ctx.run();
    fut.get();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], "timer");
    EXPECT_EQ(order[1], std::string(c.name) == "clear" ? "cleared" : "read copied");
  }
}


// Every taking of the lock counts itself beside the lock's file, so a holder knows whether
// anybody else had the clipboard since its own last hold; a count that does not read starts
// anew rather than stopping the lock.
TEST_F(ClipboardLockTest, EveryTakingIsNumberedOneAboveTheLast) {
  ClipboardLock first = run_to_end(acquire_clipboard_lock());
  ASSERT_TRUE(first.held());
  const std::uint64_t n = first.hold();
  EXPECT_GT(n, 0u);
  first.release();
  EXPECT_EQ(first.hold(), 0u);
  ClipboardLock second = try_clipboard_lock();
  ASSERT_TRUE(second.held());
  EXPECT_EQ(second.hold(), n + 1);
  ClipboardLock moved = std::move(second);
  EXPECT_EQ(moved.hold(), n + 1);
  EXPECT_EQ(second.hold(), 0u);
  moved.release();
  write_file_atomic(clipboard_hold_count_path(), "garbled\n");
  ClipboardLock third = try_clipboard_lock();
  ASSERT_TRUE(third.held());
  EXPECT_EQ(third.hold(), 1u);
}

// A late-copy mark: one platform's, for a minute, for every step but the one that left it. A
// mark that does not read as one, or that is dated ahead of the clock, stands for nothing, so a
// broken mark never keeps copies from being taken.
TEST_F(ClipboardLockTest, ALateCopyMarkStandsAMinuteForItsPlatformAlone) {
  using namespace std::chrono_literals;
  // The epoch clock goes back to the wall clock once the test's clock is gone.
  MarkTime time;
  JumpClock& clock = time.clock;
  const std::string gemini = "gemini.google.com";
  mark_late_copy(gemini, "42:7");
  EXPECT_EQ(late_copy_mark_path(gemini), _clipboard_lock_path().parent_path() / ".clipboard.late-gemini.google.com");
  EXPECT_EQ(read_file(late_copy_mark_path(gemini)), "1800000000000 42:7\n");
  struct stat st {};
  ASSERT_EQ(::stat(late_copy_mark_path(gemini).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  struct Look {
    const char* what;
    std::chrono::seconds after;
    std::string platform, by;
    bool marked;
  } looks[] = {
      {"another step at once", 0s, gemini, "42:8", true},
      {"the step that left it", 0s, gemini, "42:7", false},
      {"another platform", 0s, "chatgpt.com", "42:8", false},
      {"another step just inside the minute", 59s, gemini, "42:8", true},
      {"another step once the minute is over", 60s, gemini, "42:8", false},
  };
  for (const Look& l : looks) {
    SCOPED_TRACE(l.what);
    clock.elapsed = l.after;
    EXPECT_EQ(late_copy_marked(l.platform, l.by), l.marked);
  }
  clock.elapsed = 1s;
  const std::string broken[] = {"", "\n", "garbled 42:7\n", "18000000x0000 42:7\n", "-1800000000000 42:7\n",
                                "99999999999999999999999 42:7\n", "1800000003600000 42:7\n"};
  for (const std::string& text : broken) {
    SCOPED_TRACE(text);
    write_file_atomic(late_copy_mark_path(gemini), text);
    EXPECT_FALSE(late_copy_marked(gemini, "42:8"));
  }
  // A new mark replaces the old one whole: a reader that had the old file open still reads it
  // all, and no part of the write is left beside it.
  mark_late_copy(gemini, "42:7");
  const int old_fd = ::open(late_copy_mark_path(gemini).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_fd, 0);
  clock.elapsed = 2s;
  mark_late_copy(gemini, "42:9");
  char buf[64] = {};
  EXPECT_EQ(std::string(buf, static_cast<size_t>(::pread(old_fd, buf, sizeof buf, 0))), "1800000001000 42:7\n");
  ::close(old_fd);
  EXPECT_EQ(read_file(late_copy_mark_path(gemini)), "1800000002000 42:9\n");
  EXPECT_TRUE(late_copy_marked(gemini, "42:7"));
  for (const auto& e : std::filesystem::directory_iterator(_clipboard_lock_path().parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  // Where no mark can be left, one WARN line says so and nothing is raised.
  const std::string chatgpt = "chatgpt.com";
  std::filesystem::create_directories(late_copy_mark_path(chatgpt) / "in-the-way");
  const std::string said = captured([&] { mark_late_copy(chatgpt, "42:7"); });
  ASSERT_EQ(log_tails(said).size(), 1u);
  EXPECT_EQ(log_tails(said)[0].rfind("[WARN] [clipboard] The late-copy mark was not left (", 0), 0u) << said;
  EXPECT_FALSE(late_copy_marked(chatgpt, "42:8"));
  // Every tally is named apart from every other.
  EXPECT_NE(ClipboardWaits().name, ClipboardWaits().name);
}

// A research's copy mark of one site: every other research honours it for a minute, or until
// its holder takes it back; the research that left it never does, whichever of its holders
// looks. A mark that ended, or that does not read as one, stands for nothing and is removed by
// the reader that finds it; a mark being put in place (its temporary file) is not read.
TEST_F(ClipboardLockTest, AResearchsCopyMarkHoldsEveryOtherResearchOfItsSite) {
  using namespace std::chrono_literals;
  MarkTime time;
  JumpClock& clock = time.clock;
  const std::string gemini = "gemini.google.com";
  mark_research_copy(gemini, "research-a", "42:7");
  EXPECT_EQ(research_mark_path(gemini, "42:7"),
            _clipboard_lock_path().parent_path() / ".clipboard.arm-gemini.google.com~42_7");
  EXPECT_EQ(read_file(research_mark_path(gemini, "42:7")), "1800000060000 research-a\n");
  struct Look {
    const char* what;
    std::chrono::seconds after;
    std::string site, research;
    bool marked;
  } looks[] = {
      {"another research at once", 0s, gemini, "research-b", true},
      {"the research that left it", 0s, gemini, "research-a", false},
      {"another site", 0s, "chatgpt.com", "research-b", false},
      {"another research just inside the minute", 59s, gemini, "research-b", true},
  };
  for (const Look& l : looks) {
    SCOPED_TRACE(l.what);
    clock.elapsed = l.after;
    EXPECT_EQ(another_research_marked(l.site, l.research), l.marked);
  }
  // Two holders of research A: one taken back, the other still holds research B.
  clock.elapsed = 0s;
  mark_research_copy(gemini, "research-a", "42:8");
  take_back_research_copy(gemini, "42:7");
  EXPECT_FALSE(std::filesystem::exists(research_mark_path(gemini, "42:7")));
  EXPECT_TRUE(another_research_marked(gemini, "research-b"));
  take_back_research_copy(gemini, "42:8");
  EXPECT_FALSE(another_research_marked(gemini, "research-b"));
  // Ended or broken marks: removed by the look that finds them.
  mark_research_copy(gemini, "research-a", "42:9");
  clock.elapsed = 60s;
  EXPECT_FALSE(another_research_marked(gemini, "research-b"));
  EXPECT_FALSE(std::filesystem::exists(research_mark_path(gemini, "42:9")));
  const std::string broken[] = {"", "garbled research-a\n", "1800000120000\n", "99999999999999999999999 research-a\n",
                                "1800000999000 research-a\n"};
  for (const std::string& text : broken) {
    SCOPED_TRACE(text);
    write_file_atomic(research_mark_path(gemini, "42:10"), text);
    EXPECT_FALSE(another_research_marked(gemini, "research-b"));
    EXPECT_FALSE(std::filesystem::exists(research_mark_path(gemini, "42:10")));
  }
  std::filesystem::path half = research_mark_path(gemini, "42:11");
  half += ".tmp.1.2.3";
  write_file_atomic(half, "1800000090000 research-a\n");
  EXPECT_FALSE(another_research_marked(gemini, "research-b"));
  EXPECT_TRUE(std::filesystem::exists(half));
}

// The copies researches took on this device: another research never takes one for ten minutes,
// the research that took it still may (a Resume that shares the same link again). The file
// keeps hashes, never the text; a file cut short or garbled reads as what still reads as
// entries and is written anew without the rest, and old entries go at the next write.
TEST_F(ClipboardLockTest, ACopyTakenByOneResearchIsNoOtherResearchsForTenMinutes) {
  using namespace std::chrono_literals;
  MarkTime time;
  JumpClock& clock = time.clock;
  const std::string link = "https://gemini.google.com/share/research-a-1";
  const std::string hash = copy_hash(link);
  EXPECT_EQ(hash, copy_hash("  " + link + "\n"));
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_TRUE(taken_by_others("research-b").empty());  // no file yet
  ClipboardLock lock = run_to_end(acquire_clipboard_lock());
  ASSERT_TRUE(lock.held());
  note_taken_copies(lock, "research-a", {link, "  "});
  EXPECT_EQ(taken_copies_path(), _clipboard_lock_path().parent_path() / ".clipboard.taken");
  EXPECT_EQ(read_file(taken_copies_path()), "1800000000000 " + hash + " research-a\n");
  struct stat st {};
  ASSERT_EQ(::stat(taken_copies_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A step's arming excludes the other research's copy and every text of its earlier emptyings.
  auto step_of = [](std::string research) {
    ClipboardWaits w;
    w.research = std::move(research);
    return w;
  };
  struct Look {
    const char* what;
    std::chrono::seconds after;
    std::string research;
    bool refused;
  } looks[] = {
      {"another research at once", 0s, "research-b", true},
      {"the research that took it", 0s, "research-a", false},
      {"another research just inside ten minutes", 599s, "research-b", true},
      {"another research once they are over", 600s, "research-b", false},
  };
  for (const Look& l : looks) {
    SCOPED_TRACE(l.what);
    clock.elapsed = l.after;
    ClipboardWaits step = step_of(l.research);
    ArmedClipboard armed;
    step_arming(armed, step);
    EXPECT_EQ(armed.holds(link), l.refused);
    EXPECT_EQ(armed.holds(" " + link + " "), l.refused);
    EXPECT_FALSE(armed.holds("https://gemini.google.com/share/research-b-1"));
  }
  clock.elapsed = 1s;
  {
    ClipboardWaits step = step_of("research-b");
    ArmedClipboard first;
    first.add("https://gemini.google.com/share/previous-research-1");
    step_arming(first, step);
    ArmedClipboard second;  // found the clipboard empty: the put-back is still due
    step_arming(second, step);
    EXPECT_TRUE(second.holds("https://gemini.google.com/share/previous-research-1"));
    ArmedClipboard look;  // a look without emptying adds nothing to the step's
    look.add("https://gemini.google.com/share/looked-at-1");
    step_arming(look, step, false);
    EXPECT_EQ(step.emptied, std::vector<std::string>{"https://gemini.google.com/share/previous-research-1"});
  }

  // What does not read as an entry is left out; the entries that do are kept.
  const std::string other = copy_hash("https://chatgpt.com/share/research-c-1");
  write_file_atomic(taken_copies_path(), "garbled\n1800000000500 " + other + " research-c\n18000x " + hash +
                                             " research-a\n1800000000500 " + hash.substr(0, 60) +
                                             " research-a\n1800000000500 " + other + "\n1800000099000 " + hash +
                                             " research-a\n1800000000");
  EXPECT_EQ(taken_by_others("research-b"), std::vector<std::string>{other});  // the one from ahead too is none
  clock.elapsed = 2s;
  note_taken_copies(lock, "research-a", {link});
  EXPECT_EQ(read_file(taken_copies_path()),
            "1800000000500 " + other + " research-c\n1800000002000 " + hash + " research-a\n");
  EXPECT_EQ(read_file(taken_copies_path())->find("gemini"), std::string::npos);
  // Once ten minutes are over, an entry goes at the next write.
  clock.elapsed = 601s;
  note_taken_copies(lock, "research-d", {"https://claude.site/artifacts/research-d-1"});
  EXPECT_EQ(read_file(taken_copies_path()), "1800000002000 " + hash + " research-a\n1800000601000 " +
                                                copy_hash("https://claude.site/artifacts/research-d-1") +
                                                " research-d\n");
  // A file in the way: one WARN line, nothing raised; without the held lock nothing is noted.
  lock.release();
  EXPECT_THROW(note_taken_copies(lock, "research-a", {link}), ClipboardBusy);
  ClipboardLock again = try_clipboard_lock();
  ASSERT_TRUE(again.held());
  std::filesystem::remove(taken_copies_path());
  std::filesystem::create_directories(taken_copies_path() / "in-the-way");
  const std::string said = captured([&] { note_taken_copies(again, "research-a", {link}); });
  ASSERT_EQ(log_tails(said).size(), 1u) << said;
  EXPECT_EQ(log_tails(said)[0].rfind("[WARN] [clipboard] A taken copy was not noted for the device's other workers (",
                                     0),
            0u)
      << said;
  EXPECT_TRUE(taken_by_others("research-b").empty());
}

}  // namespace
}  // namespace zv::core
