// The browser session's pure parts: the launch table, the popup host rule and
// the profile clean-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "browser/browser.hpp"
#include "browser/hooks.hpp"
#include "browser/launch_options.hpp"
#include "browser/sweep.hpp"
#include "core/capture.hpp"
#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/text.hpp"
#include "tests/cdp/harness.hpp"
#include "testkit/testkit.hpp"

namespace zv::browser {
namespace {

namespace fs = std::filesystem;

// The clipboard grant's hook: false when none is installed or it fails; a cancellation of
// the calling task is no failed grant and passes through.
asio::awaitable<bool> grant_fails(cdp::PagePtr) {
  throw std::runtime_error("no session");
  co_return true;
}
asio::awaitable<bool> grant_cancelled(cdp::PagePtr) {
  throw asio::system_error(asio::error::operation_aborted);
  co_return true;
}
asio::awaitable<bool> grant_ok(cdp::PagePtr) { co_return true; }

TEST(SessionHooks, TheGrantHookGivesFalseForAFailureAndLetsACancellationThrough) {
  EXPECT_FALSE(testkit::run_on_loop(_grant_clipboard_permission(nullptr)));
  set_browser_hooks({.grant_clipboard_permission = &grant_ok});
  EXPECT_TRUE(testkit::run_on_loop(_grant_clipboard_permission(nullptr)));
  set_browser_hooks({.grant_clipboard_permission = &grant_fails});
  EXPECT_FALSE(testkit::run_on_loop(_grant_clipboard_permission(nullptr)));
  set_browser_hooks({.grant_clipboard_permission = &grant_cancelled});
  EXPECT_THROW(testkit::run_on_loop(_grant_clipboard_permission(nullptr)), asio::system_error);
  set_browser_hooks({});
}

TEST(SessionLaunch, OptionTablePerPlatform) {
  struct Case {
    Platform platform;
    const char* want;
  } cases[] = {
      {Platform::Linux, R"({"user_data_dir":"/p/prof","channel":"chrome","headless":false,)"
                        R"("viewport":{"width":1280,"height":800},"no_viewport":false})"},
      {Platform::MacOS,
       R"({"user_data_dir":"/p/prof","channel":"chrome","headless":false,)"
       R"("viewport":{"width":1280,"height":800},"no_viewport":false,)"
       R"("ignore_default_args":["--use-mock-keychain"],"chromium_sandbox":true})"},
      {Platform::Windows,
       R"({"user_data_dir":"/p/prof","channel":"chrome","headless":false,)"
       R"("viewport":{"width":1280,"height":800},"no_viewport":false,"chromium_sandbox":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(_browser_launch_options("/p/prof", false, 1280, 800, c.platform).dump(), c.want);
  }
}

TEST(SessionLaunch, OurLayerKeepsTheSandboxAndTheKeychain) {
  for (auto platform : {Platform::Linux, Platform::MacOS, Platform::Windows}) {
    auto table = _browser_launch_options("/p/prof", true, 1024, 700, platform);
    auto opts = layer_launch_options(table, "/opt/google/chrome/chrome");
    EXPECT_EQ(opts.user_data_dir, "/p/prof");
    EXPECT_TRUE(opts.headless);
    EXPECT_EQ(opts.viewport.width, 1024);
    EXPECT_EQ(opts.viewport.height, 700);
    auto args = cdp::browser_arguments(opts);
    EXPECT_EQ(std::count(args.begin(), args.end(), "--use-mock-keychain"), 0);
    EXPECT_EQ(std::count(args.begin(), args.end(), "--no-sandbox"), ::geteuid() == 0 ? 1 : 0);
  }
}

TEST(SessionLaunch, ChromeChannelNeverNamesChromium) {
  for (auto platform : {Platform::Linux, Platform::MacOS, Platform::Windows}) {
    auto search = chrome_channel_search(platform);
    EXPECT_FALSE(search.places.empty());
    for (auto& p : search.places)
      EXPECT_EQ(core::to_lower_ascii(p).find("chromium"), std::string::npos);
    for (auto& n : search.path_names) EXPECT_EQ(n.find("chromium"), std::string::npos);
  }
  EXPECT_EQ(chrome_channel_search(Platform::Linux).places.front(), "/opt/google/chrome/chrome");
}

TEST(SessionPopups, AllowedHostRule) {
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"chatgpt.com", true},
      {"www.chatgpt.com", true},
      {"CHATGPT.COM", true},
      {"a.b.claude.ai", true},
      {"www.docs.google.com", true},
      {"studio.youtube.com", true},
      {"notchatgpt.com", false},
      {"chatgpt.com.evil.test", false},
      {"www.", false},
      {"", false},
      {"wwwchatgpt.com", false},
      {"g.co", true},  // Google's short links: the link policy's spelling
      {"goo.gl", false},
      // The fully qualified form (one trailing dot) names the same host.
      {"accounts.google.com.", true},
      {"www.chatgpt.com.", true},
      {"notchatgpt.com.", false},
      {".", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(_popup_host_allowed(c.host), c.allowed);
  }
  EXPECT_EQ(Browser::_POPUP_ALLOWED_HOSTS.size(), 18u);
}

class ProfileCleanTest : public testkit::HomeTest {};

// The Chrome the user starts by name is the channel's, before any install place: a machine with
// Chrome in its usual folder still starts the one its PATH names.
TEST_F(ProfileCleanTest, TheGoogleChromeOnPathIsTheChannelsExecutable) {
  const fs::path bin = home() / "bin";
  fs::create_directories(bin);
  for (const char* name : {"google-chrome-stable", "google-chrome"}) {
    core::write_file_atomic(bin / name, "#!/bin/sh\nexit 0\n");
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  testkit::ScopedEnv path("PATH", bin.string());
  EXPECT_EQ(find_chrome_channel_executable(), (bin / "google-chrome").string());
  fs::remove(bin / "google-chrome");
  EXPECT_EQ(find_chrome_channel_executable(), (bin / "google-chrome-stable").string());
}

TEST_F(ProfileCleanTest, WithoutGoogleChromeStartFailsAndNeverFallsBack) {
  // Chromium is on this machine; the product must not start it.
  testkit::ScopedEnv path("PATH", home().string());
  if (!find_chrome_channel_executable().empty()) GTEST_SKIP() << "Google Chrome is installed";
  auto b = std::make_shared<Browser>(home() / "profile");
  std::string error;
  auto out = core::test::captured([&] {
    try {
      testkit::run_on_loop(b->start());
    } catch (const cdp::Error& e) {
      error = e.what();
    }
  });
  EXPECT_NE(error.find("channel \"chrome\""), std::string::npos) << error;
  // Half-started: the driver runs, no context; close stops what is set.
  ASSERT_TRUE(b->playwright);
  EXPECT_TRUE(b->playwright->running());
  EXPECT_FALSE(b->context);
  out = core::test::captured([&] { testkit::run_on_loop(b->close()); });
  EXPECT_EQ(core::test::log_tails(out), std::vector<std::string>{"[INFO] Browser closed"});
  EXPECT_FALSE(b->playwright->running());
}

TEST_F(ProfileCleanTest, RemovesWhatALaunchMustNotMeet) {
  auto prof = home() / "profile";
  auto outside = home() / "outside";
  fs::create_directories(prof / "Default");
  fs::create_directories(outside / "keep");
  core::write_file_in_place(outside / "target", "t");
  fs::create_symlink("host-4242", prof / "SingletonLock");  // dangling, as Chrome leaves it
  fs::create_symlink(outside / "target", prof / "SingletonSocket");
  core::write_file_in_place(prof / "SingletonCookie", "c");
  fs::create_directories(prof / "ShaderCache" / "deep");
  core::write_file_in_place(prof / "ShaderCache" / "deep" / "f", "x");
  fs::create_directories(prof / "Crashpad");
  core::write_file_in_place(prof / "GrShaderCache", "a file, not a folder");
  fs::create_directory_symlink(outside / "keep", prof / "BrowserMetrics");
  fs::create_directories(prof / "old.CHROME_DELETE" / "x");
  core::write_file_in_place(prof / "note.CHROME_DELETE", "a file");

  struct Case {
    const char* entry;
    bool stays;
  } cases[] = {
      {"SingletonLock", false}, {"SingletonSocket", false}, {"SingletonCookie", false},
      {"ShaderCache", false},   {"Crashpad", false},        {"old.CHROME_DELETE", false},
      {"GrShaderCache", true},  {"BrowserMetrics", true},   {"note.CHROME_DELETE", true},
      {"Default", true},
  };
  auto out = core::test::captured([&] { _clean_profile_dir(prof, true); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    std::error_code ec;
    EXPECT_EQ(fs::symlink_status(prof / c.entry, ec).type() != fs::file_type::not_found, c.stays);
  }
  // Links are removed, never followed.
  EXPECT_TRUE(fs::exists(outside / "target"));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  auto lines = core::test::log_tails(out);
  EXPECT_EQ(lines, (std::vector<std::string>{"[INFO] Removed stale Chrome lock: SingletonLock",
                                             "[INFO] Removed stale Chrome lock: SingletonSocket",
                                             "[INFO] Removed stale Chrome lock: SingletonCookie"}));
}

TEST_F(ProfileCleanTest, SingletonsStayWhileTheProfileIsInUse) {
  auto prof = home() / "profile";
  fs::create_directories(prof / "Crashpad");
  fs::create_symlink("host-4242", prof / "SingletonLock");
  auto out = core::test::captured([&] { _clean_profile_dir(prof, false); });
  EXPECT_TRUE(fs::is_symlink(prof / "SingletonLock"));
  EXPECT_FALSE(fs::exists(prof / "Crashpad"));
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace zv::browser
