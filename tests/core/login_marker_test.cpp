// The login marker: its bytes, its path, and the interrupt check over a table of markers.
#include "core/login_marker.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "core/fileio.hpp"
#include "core/proc.hpp"
#include "core/process_table.hpp"
#include "core/regex.hpp"
#include "testkit/testkit.hpp"

namespace zv::core {
namespace {

// Milliseconds since the epoch on the system clock, the same unit and clock as the marker's "ts",
// so the two can be compared directly.
long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

class LoginMarkerTest : public testkit::HomeTest {
 protected:
  // The loader is process-wide state; without this reset, the throwing loader set by one test
  // would still be in place for the next.
  void TearDown() override { _set_process_table_loader_for_tests({}); }
  // Writes the body untouched, so a test can place malformed or outdated markers that the normal
  // writer would not produce. The folder is created first because a fresh home may lack it.
  void put(const std::string& body) {
    std::filesystem::create_directories(_login_marker_path().parent_path());
    write_file_in_place(_login_marker_path(), body);
  }
};

TEST_F(LoginMarkerTest, MarkerBytesAndPath) {
  EXPECT_EQ(_login_marker_path(), home() / ".zelvane" / "login_in_progress.json");
  // Reading the clock on both sides of the write brackets "ts" without needing a fixed clock.
  auto before = now_ms();
  _write_login_marker();
  auto after = now_ms();
  auto text = read_file(_login_marker_path());
  ASSERT_TRUE(text);
  // Anchored at both ends, so key order, spacing and bare integers are all part of the expected
  // format.
  auto m = Regex(R"(^\{"ts": (\d+), "pid": (\d+)\}$)").match(*text);
  ASSERT_TRUE(m) << *text;
  auto ts = std::stoll(m->str(1));
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  EXPECT_EQ(std::stoll(m->str(2)), ::getpid());
  EXPECT_TRUE(_login_interrupt_active());
  // A second write replaces the first; no temporary file stays beside it.
  put(R"({"ts": 1, "pid": 1})");
  // The marker just placed has ts 1, far beyond the age cap, so the check can turn active only if
  // this write really replaced it.
  _write_login_marker();
  EXPECT_TRUE(_login_interrupt_active());
  int files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(home() / ".zelvane")) ++files;
  EXPECT_EQ(files, 1);
  _clear_login_marker();
  EXPECT_FALSE(std::filesystem::exists(_login_marker_path()));
  _clear_login_marker();  // silent when absent
  EXPECT_FALSE(_login_interrupt_active());
}

TEST_F(LoginMarkerTest, PathFollowsHomeAtEachUse) {
  testkit::TempDir other;
  // HOME changes after the fixture has set its own, so a path remembered from an earlier call
  // would fail here.
  testkit::ScopedEnv env("HOME", other.path().string());
  EXPECT_EQ(_login_marker_path(), other.path() / ".zelvane" / "login_in_progress.json");
  _write_login_marker();
  EXPECT_TRUE(std::filesystem::exists(other.path() / ".zelvane" / "login_in_progress.json"));
}

TEST_F(LoginMarkerTest, WriteFailureIsSilent) {
  // The state folder's place is taken by a file: nothing can be written, nothing is thrown.
  write_file_in_place(home() / ".zelvane", "not a folder");
  EXPECT_NO_THROW(_write_login_marker());
  EXPECT_NO_THROW(_clear_login_marker());
  EXPECT_FALSE(_login_interrupt_active());
}

TEST_F(LoginMarkerTest, InterruptCheck) {
  // A child that has ended but stays a zombie: its pid cannot be reused during the test.
  auto dead = spawn_detached({"true"});
  ASSERT_TRUE(dead);
  ASSERT_TRUE(testkit::wait_until([&] { return !ProcessTable().pid_exists(*dead); }));
  auto self = std::to_string(::getpid());
  auto now = std::to_string(now_ms());
  // Turns an age in seconds into a "ts" value; a negative age lies in the future. The 1800 s case
  // can only grow older before it is checked, while the 1799 s case has about one second to spare.
  auto ago = [](long long sec) { return std::to_string(now_ms() - sec * 1000); };
  // With a fresh "ts", a pid that is absent, zero, negative, null, false or empty text leaves the
  // marker active. Text holding a number counts as that number, even with blanks around it, but a
  // word, a fraction in text or a list makes the marker inactive. "ts" has no such leniency:
  // missing, null, zero, negative or unreadable means inactive.
  struct Case {
    const char* name;
    std::optional<std::string> body;  // none: no file
    bool want;
  } cases[] = {
      {"no file", std::nullopt, false},
      {"live pid", R"({"ts": )" + now + R"(, "pid": )" + self + "}", true},
      {"dead pid", R"({"ts": )" + now + R"(, "pid": )" + std::to_string(*dead) + "}", false},
      {"no pid", R"({"ts": )" + now + "}", true},
      {"pid 0", R"({"ts": )" + now + R"(, "pid": 0})", true},
      {"pid null", R"({"ts": )" + now + R"(, "pid": null})", true},
      {"pid false", R"({"ts": )" + now + R"(, "pid": false})", true},
      {"pid empty text", R"({"ts": )" + now + R"(, "pid": ""})", true},
      {"pid as text", R"({"ts": )" + now + R"(, "pid": " )" + self + R"( "})", true},
      {"negative pid", R"({"ts": )" + now + R"(, "pid": -7})", true},
      {"pid a word", R"({"ts": )" + now + R"(, "pid": "login"})", false},
      {"pid a fraction text", R"({"ts": )" + now + R"(, "pid": "4.2"})", false},
      {"pid a list", R"({"ts": )" + now + R"(, "pid": [1]})", false},
      {"1799 s old", R"({"ts": )" + ago(1799) + "}", true},
      {"1800 s old", R"({"ts": )" + ago(1800) + "}", false},
      {"in the future", R"({"ts": )" + ago(-600) + "}", true},
      {"ts as text", R"({"ts": ")" + now + R"(", "pid": 0})", true},
      {"ts 0", R"({"ts": 0})", false},
      {"ts negative", R"({"ts": -1700000000000})", false},
      {"ts missing", R"({"pid": )" + self + "}", false},
      {"ts a word", R"({"ts": "soon"})", false},
      {"ts null", R"({"ts": null})", false},
      {"empty file", "", false},
      {"not json", "{ts: 1", false},
      {"an array", "[" + now + ", " + self + "]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's marker; otherwise the "no file" case and later ones could be
    // judged on an old body.
    _clear_login_marker();
    if (c.body) put(*c.body);
    EXPECT_EQ(_login_interrupt_active(), c.want);
  }
  // Reaps the zombie only now, since from here on the system may give its pid to another process.
  int status = 0;
  ::waitpid(*dead, &status, 0);
}

TEST_F(LoginMarkerTest, UnavailableFacilityCountsAPidAsAlive) {
  _set_process_table_loader_for_tests(
      []() -> std::shared_ptr<const ProcessTable> { throw ProcessTableUnavailable("none here"); });
  // The pid is never looked up successfully because the loader throws, so the fresh "ts" alone
  // decides and the marker counts as active.
  put(R"({"ts": )" + std::to_string(now_ms()) + R"(, "pid": 999999999})");
  EXPECT_TRUE(_login_interrupt_active());
  // The age cap still applies.
  put(R"({"ts": )" + std::to_string(now_ms() - 3600 * 1000) + R"(, "pid": 999999999})");
  EXPECT_FALSE(_login_interrupt_active());
}

}  // namespace
}  // namespace zv::core
