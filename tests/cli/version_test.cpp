#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "cli/standins.hpp"
#include "cli/version.hpp"
#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "core/worker.hpp"
#include "peers/package_index_peer.hpp"
#include "testkit/testkit.hpp"

using namespace zv::cli;
using zv::Record;
using zv::peers::PackageIndexPeer;
using zv::testkit::HomeTest;
using zv::testkit::ScopedEnv;

namespace {

// The load-time paths and program name, formed for this test's own HOME.
void form_paths() {
  zv::core::_init_profile_dir();
  zv::core::_init_paths();
  zv::core::_PROG = zv::core::_prog_name("cli_version_test");
}

double now_s() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A process id that existed a moment ago and has ended.
long long ended_pid() {
  pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  ::waitpid(p, nullptr, 0);
  return p;
}

TEST(VersionGt, ComparesComponentsNumerically) {
  struct Case {
    const char* a;
    const char* b;
    bool gt;
  } cases[] = {
      {"1.0.10", "1.0.9", true},
      {"1.0.9", "1.0.10", false},
      {"1.2.3", "1.2.3", false},
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},
      {"1.01", "1.1", false},
      {"1.1", "1.01", false},
      {"1.2.0rc1", "1.2.0", false},
      {"1.2.0", "1.2.0rc1", false},
      {"1.2.1rc1", "1.2.0", true},
      {"v2.0", "1.9", false},  // a leading letter reads as 0
      {"", "0", false},
      {"1", "", true},
      {"1.2.3.4", "1.2.3", true},
      {"2.x.1", "2.0.0", true},  // reads 2.0.1
      {"2.x.1", "2.0.1", false},
      {"1..2", "1.0.1", true},  // three components, the middle one empty
      {"0.1.13", "0.1.12", true},
      {"0.1.12", "0.1.13", false},
      {"1.123456789012345678901234567890", "1.123456789012345678901234567889", true},
      {"1.123456789012345678901234567889", "1.123456789012345678901234567890", false},
      {"1.\xd9\xa3", "1.2", true},                  // Arabic-Indic three counts by its value
      {"1.\xef\xbc\x91\xef\xbc\x90", "1.9", true},  // full-width 10
      {"1.\xc2\xb2", "1.1", false},                 // superscript two: no decimal value
      {"1.1", "1.\xc2\xb2", false},
      {"1.2\xc2\xb2", "1.1", false},  // inside the leading run too
      {"1.2-\xc2\xb2", "1.1", true},  // after the run it is ignored
  };
  for (const auto& c : cases)
    EXPECT_EQ(_version_gt(c.a, c.b), c.gt) << "'" << c.a << "' > '" << c.b << "'";
}

TEST(ZvVersion, IsTheBuildsVersion) {
  EXPECT_EQ(_zv_version(), "0.1.12");
  _init_boot_version();
  EXPECT_EQ(_serving_version(), "0.1.12");
}

class RunningVersion : public HomeTest {
 protected:
  RunningVersion() { form_paths(); }
  std::filesystem::path record() const { return home() / ".zelvane" / "running-version.json"; }
  void put(const std::string& text) {
    std::filesystem::create_directories(record().parent_path());
    zv::core::write_file_in_place(record(), text);
  }
};

TEST_F(RunningVersion, WorkerRecordsItselfOnOneLine) {
  ASSERT_FALSE(std::filesystem::exists(home() / ".zelvane"));
  double before = now_s();
  _write_running_version();
  auto text = zv::core::read_file(record());
  ASSERT_TRUE(text) << "the state folder is created when missing";
  EXPECT_EQ(text->find('\n'), std::string::npos);
  std::string head =
      "{\"version\": \"0.1.12\", \"pid\": " + std::to_string(::getpid()) + ", \"started_at\": ";
  EXPECT_EQ(text->rfind(head, 0), 0u) << *text;
  auto doc = zv::core::parse_record(*text);
  ASSERT_TRUE(doc);
  ASSERT_TRUE((*doc)["started_at"].is_number_float());
  EXPECT_GE((*doc)["started_at"].get<double>(), before - 1);
  EXPECT_EQ(
      std::filesystem::status(home() / ".zelvane").permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_all);
  EXPECT_EQ(_running_version(), "0.1.12");
  EXPECT_FALSE(_restart_pending()) << "the live worker runs the installed build";
}

TEST_F(RunningVersion, RecordsThatNameNoLiveWorker) {
  const std::string me = std::to_string(::getpid());
  struct Case {
    std::string text;
    std::optional<std::string> version;
  } cases[] = {
      {R"({"version": "0.1.11", "pid": )" + me + "}", "0.1.11"},
      {R"({"version": 2, "pid": )" + me + "}", "2"},
      {R"({"version": 1.5, "pid": )" + me + "}", "1.5"},
      {R"({"version": "0.1.11", "pid": )" + std::to_string(ended_pid()) + "}", std::nullopt},
      {R"({"version": "", "pid": )" + me + "}", std::nullopt},
      {R"({"version": null, "pid": )" + me + "}", std::nullopt},
      {R"({"pid": )" + me + "}", std::nullopt},
      {R"({"version": "0.1.11", "pid": ")" + me + "\"}", std::nullopt},
      {R"({"version": "0.1.11", "pid": )" + me + ".0}", std::nullopt},
      {R"({"version": "0.1.11", "pid": true})", std::nullopt},
      {R"({"version": "0.1.11"})", std::nullopt},
      {R"({"version": "0.1.11", "pid": 0})", std::nullopt},
      {R"({"version": "0.1.11", "pid": -1})", std::nullopt},
      {R"(["0.1.11", 1])", std::nullopt},
      {R"({"version": "0.1.11", "pid": )", std::nullopt},  // cut off mid-write
  };
  EXPECT_FALSE(_running_version()) << "no record";
  for (const auto& c : cases) {
    put(c.text);
    EXPECT_EQ(_running_version(), c.version) << c.text;
  }
}

TEST_F(RunningVersion, RestartPendingOnAnyDifference) {
  const std::string me = std::to_string(::getpid());
  struct Case {
    const char* running;
    bool pending;
  } cases[] = {{"0.1.11", true}, {"0.1.13", true}, {"0.1.12", false}, {"(checkout)", true}};
  for (const auto& c : cases) {
    put(std::string(R"({"version": ")") + c.running + R"(", "pid": )" + me + "}");
    auto p = _restart_pending();
    ASSERT_EQ(p.has_value(), c.pending) << c.running;
    if (p) {
      EXPECT_EQ(*p, std::make_pair(std::string(c.running), std::string("0.1.12")));
    }
  }
}

TEST_F(RunningVersion, NudgeNamesBothVersionsAndTheRestartCommand) {
  auto nudge = [&] {
    ::testing::internal::CaptureStdout();
    _warn_if_restart_pending();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  };
  EXPECT_EQ(nudge(), "") << "nothing running: not even an empty line";
  put(R"({"version": "0.1.12", "pid": )" + std::to_string(::getpid()) + "}");
  EXPECT_EQ(nudge(), "") << "same version";

  put(R"({"version": "0.1.11", "pid": )" + std::to_string(::getpid()) + "}");
  // This test binary is not called zelvane, so commands show the checkout invocation.
  const std::string prog = zv::cli::standin::checkout_invocation();
  EXPECT_EQ(nudge(),
            "\n  \u26a0  Running v0.1.11  \u2192  installed v0.1.12\n"
            "  Restart it:  " +
                prog + " --serve   (stop the running backend, then start it again)\n\n");
  auto unit = home() / ".config" / "systemd" / "user" / "vxresearch-supervisor.service";
  std::filesystem::create_directories(unit.parent_path());
  std::ofstream(unit) << "[Unit]\n";
  EXPECT_EQ(
      nudge(),
      "\n  \u26a0  Running v0.1.11  \u2192  installed v0.1.12\n"
      "  Restart it:  " +
          prog +
          " --restart   (always-on is set up, so this cycles the supervisor onto the new build)\n\n");
  auto lines = _restart_hint_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "  \u26a0  Update installed, but the RUNNING backend is still the old build.");
}

// The newest published version, against a loopback package index.
class LatestOnIndex : public HomeTest {
 protected:
  LatestOnIndex() : url_("VX_PACKAGE_INDEX_URL", peer_.url()) {
    form_paths();
    detail::reset_version_notice_memo();
  }
  std::filesystem::path cache() const { return home() / ".zelvane" / ".version_check.json"; }
  void put_cache(const std::string& text) {
    std::filesystem::create_directories(cache().parent_path());
    zv::core::write_file_in_place(cache(), text);
  }
  std::string cache_text() const { return zv::core::read_file(cache()).value_or("(none)"); }
  PackageIndexPeer peer_;
  ScopedEnv url_;
};

TEST_F(LatestOnIndex, AsksTheIndexAndCachesTheAnswer) {
  peer_.publish("0.1.13");
  ASSERT_FALSE(std::filesystem::exists(home() / ".zelvane"));
  double before = now_s();
  EXPECT_EQ(_latest_on_pypi(), "0.1.13");
  ASSERT_EQ(peer_.request_count(), 1u);
  EXPECT_EQ(peer_.last_request().method, "GET");
  EXPECT_EQ(peer_.last_request().path, "/pypi/zelvane/json");

  auto doc = zv::core::parse_record(cache_text());
  ASSERT_TRUE(doc) << cache_text();
  EXPECT_EQ(cache_text().rfind("{\"checked_at\": ", 0), 0u) << cache_text();
  EXPECT_GE((*doc)["checked_at"].get<double>(), before - 1);
  EXPECT_EQ((*doc)["latest"], "0.1.13");

  EXPECT_EQ(_latest_on_pypi(), "0.1.13");
  EXPECT_EQ(peer_.request_count(), 1u) << "the fresh cache answers";
}

TEST_F(LatestOnIndex, CacheStates) {
  const double now = now_s();
  auto at = [](double t, const std::string& latest) {
    return "{\"checked_at\": " + zv::core::float_text(t) + ", \"latest\": \"" + latest + "\"}";
  };
  struct Case {
    std::string name;
    std::string cache;
    bool force;
    std::optional<std::string> answer;
    bool asks;
    bool rewritten;
  } cases[] = {
      {"one second younger than a day", at(now - 86399, "0.1.20"), false, "0.1.20", false, false},
      {"exactly a day old", at(now - 86400, "0.1.20"), false, "0.1.13", true, true},
      {"in the future", at(now + 5000, "0.1.20"), false, "0.1.20", false, false},
      {"fresh, empty latest", at(now, ""), false, std::nullopt, false, false},
      {"fresh, no latest", "{\"checked_at\": " + zv::core::float_text(now) + "}", false,
       std::nullopt, false, false},
      {"checked_at as text",
       "{\"checked_at\": \"" + zv::core::float_text(now) + "\", \"latest\": \"0.1.20\"}", false,
       "0.1.20", false, false},
      {"no checked_at", R"({"latest": "0.1.20"})", false, "0.1.13", true, true},
      {"not JSON", "{\"checked_at\": ", false, "0.1.13", true, true},
      {"a list", "[1, 2]", false, "0.1.13", true, true},
      {"checked_at not a number", R"({"checked_at": "soon", "latest": "0.1.20"})", false, "0.1.13",
       true, true},
      {"forced past a fresh cache", at(now, "0.1.20"), true, "0.1.13", true, true},
  };
  peer_.publish("0.1.13");
  for (const auto& c : cases) {
    put_cache(c.cache);
    size_t asked = peer_.request_count();
    EXPECT_EQ(_latest_on_pypi(c.force), c.answer) << c.name;
    EXPECT_EQ(peer_.request_count() - asked, c.asks ? 1u : 0u) << c.name;
    if (c.rewritten) {
      auto doc = zv::core::parse_record(cache_text());
      ASSERT_TRUE(doc && doc->is_object()) << c.name;
      EXPECT_EQ((*doc)["latest"], "0.1.13") << c.name;
    } else {
      EXPECT_EQ(cache_text(), c.cache) << c.name;
    }
  }
}

TEST_F(LatestOnIndex, AnswersWithoutAVersionLeaveTheCacheAlone) {
  const std::string stale = "{\"checked_at\": 1000.0, \"latest\": \"0.1.5\"}";
  struct Case {
    std::string name;
    zv::peers::Reply reply;
  } cases[] = {
      {"no info", {200, R"({"last_serial": 1, "releases": {}, "urls": []})"}},
      {"info null", {200, R"({"info": null})"}},
      {"info without version", {200, R"({"info": {"name": "zelvane"}})"}},
      {"empty version", {200, R"({"info": {"name": "zelvane", "version": ""}})"}},
      {"not JSON", {200, "<html>maintenance</html>", "text/html"}},
      {"unknown project", zv::peers::package_index::not_found()},
      {"server error", {503, R"({"message": "Service Unavailable"})"}},
  };
  for (const auto& c : cases) {
    put_cache(stale);
    peer_.push(c.reply);
    EXPECT_EQ(_latest_on_pypi(), std::nullopt) << c.name;
    EXPECT_EQ(cache_text(), stale) << c.name;
  }
}

TEST_F(LatestOnIndex, UnreachableIndexGivesNothingWithinTheTimeOut) {
  std::string closed;
  {
    PackageIndexPeer gone;
    closed = gone.url();
  }
  ScopedEnv url("VX_PACKAGE_INDEX_URL", closed);
  const std::string stale = "{\"checked_at\": 1000.0, \"latest\": \"0.1.5\"}";
  put_cache(stale);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(_latest_on_pypi(), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(cache_text(), stale);

  // A slow index is cut off at the time-out.
  ScopedEnv back("VX_PACKAGE_INDEX_URL", peer_.url());
  peer_.push(zv::peers::package_index::project("zelvane", "0.1.13").after(std::chrono::seconds(6)));
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(_latest_on_pypi(), std::nullopt);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(2400));
  EXPECT_LT(took, std::chrono::milliseconds(4500));
}

TEST_F(LatestOnIndex, NewerVersionOnlyWhenPublishedIsNewer) {
  struct Case {
    const char* published;
    std::optional<std::string> newer;
  } cases[] = {
      {"0.1.12", std::nullopt}, {"0.1.9", std::nullopt}, {"0.1.13", "0.1.13"}, {"1.0", "1.0"}};
  for (const auto& c : cases) {
    peer_.publish(c.published);
    EXPECT_EQ(_check_newer_version(true), c.newer) << c.published;
  }
}

TEST_F(LatestOnIndex, NoticeIsWorkedOutOncePerProcess) {
  peer_.publish("");  // nothing published yet
  EXPECT_EQ(_newer_version_notice(), std::nullopt);
  peer_.publish("0.1.13");
  EXPECT_EQ(_newer_version_notice(), std::nullopt) << "a first answer of nothing is kept too";
  EXPECT_EQ(peer_.request_count(), 1u);

  detail::reset_version_notice_memo();
  EXPECT_EQ(_newer_version_notice(), "0.1.13");
  EXPECT_EQ(_newer_version_notice(), "0.1.13");
  EXPECT_EQ(peer_.request_count(), 2u);
}

TEST_F(LatestOnIndex, DeviceVersionFields) {
  peer_.publish("0.1.13");
  EXPECT_EQ(zv::core::dumps(_device_version_fields()),
            R"({"version": "0.1.12", "updateAvailable": "0.1.13", "sourceCheckout": false})");
  // A fresh cache decides unless forced.
  peer_.publish("0.1.14");
  EXPECT_EQ(_device_version_fields()["updateAvailable"], "0.1.13");
  EXPECT_EQ(_device_version_fields(true)["updateAvailable"], "0.1.14");

  peer_.publish("0.1.12");
  EXPECT_EQ(zv::core::dumps(_device_version_fields(true)),
            R"({"version": "0.1.12", "updateAvailable": null, "sourceCheckout": false})");
  EXPECT_FALSE(_is_source_checkout());
}

}  // namespace
