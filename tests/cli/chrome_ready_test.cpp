// Chrome readiness with `google-chrome` stand-ins first on PATH: Debian's Chromium headless, a
// Chrome that fails with a message, and one that hangs.
#include "cli/chrome_ready.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "core/fileio.hpp"
#include "core/interrupt.hpp"
#include "core/loop.hpp"
#include "core/platform.hpp"
#include "testkit/testkit.hpp"

namespace zv::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class T>
T run(asio::awaitable<T> aw) {
  auto fut = asio::co_spawn(core::loop(), std::move(aw), asio::use_future);
  core::run_loop();
  core::loop().restart();
  return fut.get();
}

class ChromeReady : public testkit::HomeTest {
 protected:
  ChromeReady() : path_("PATH", bin_.path().string() + ":/usr/bin:/bin") {}
  ~ChromeReady() override { core::take_back_interrupt(); }

  // A google-chrome on PATH that notes each start, then runs `body`.
  void stub(const std::string& body) {
    const fs::path p = bin_.path() / "google-chrome";
    {
      std::ofstream f(p);
      f << "#!/bin/sh\necho start >> '" << (bin_.path() / "starts").string() << "'\necho $$ > '"
        << (bin_.path() / "pid").string() << "'\n"
        << body << "\n";
    }
    fs::permissions(p, fs::perms::owner_all);
  }
  int starts() const {
    auto text = core::read_file(bin_.path() / "starts").value_or("");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  pid_t stub_pid() const {
    return static_cast<pid_t>(std::stol(core::read_file(bin_.path() / "pid").value_or("0")));
  }
  static bool gone(pid_t pid) {
    return testkit::wait_until([pid] { return ::kill(pid, 0) != 0; }, 10s);
  }

  testkit::TempDir bin_;
  testkit::ScopedEnv path_;
};

TEST_F(ChromeReady, ALaunchableChromeIsReadyAfterOneLaunch) {
  const std::string chromium = testkit::find_chromium();
  ASSERT_FALSE(chromium.empty());
  stub("exec '" + chromium + "' \"$@\"");
  auto r = run(_ensure_chrome_ready());
  EXPECT_TRUE(r.ok) << r.detail;
  EXPECT_EQ(r.detail, "Chrome + DevTools wrapper ready");
  EXPECT_EQ(starts(), 1);
  EXPECT_TRUE(gone(stub_pid()));
}

TEST_F(ChromeReady, AFailingChromeGivesItsOwnText) {
  stub("echo 'cannot open the profile: disk quota exceeded' >&2\nexit 3");
  auto r = run(_ensure_chrome_ready());
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.detail.find("Browser did not start"), std::string::npos) << r.detail;
  EXPECT_NE(r.detail.find("cannot open the profile: disk quota exceeded"), std::string::npos)
      << r.detail;
  EXPECT_EQ(starts(), 1) << "nothing installed, no second probe";
}

TEST_F(ChromeReady, AHangEndsAtTheBoundAndAtCtrlC) {
  stub("while :; do sleep 1; done");
  auto t0 = std::chrono::steady_clock::now();
  auto r = run(_ensure_chrome_ready(true, false, 1500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.detail.find("Chrome did not start within 1 s"), std::string::npos) << r.detail;
  EXPECT_TRUE(gone(stub_pid())) << "no Chrome left";

  fs::remove(bin_.path() / "pid");
  auto probe = []() -> asio::awaitable<ChromeReadiness> {
    co_return co_await _ensure_chrome_ready(true, false, std::chrono::seconds(90));
  };
  std::thread ctrl_c([this] {
    testkit::wait_until([this] { return fs::exists(bin_.path() / "pid"); }, 10s);
    core::request_interrupt();
  });
  EXPECT_THROW(run(probe()), core::KeyboardInterrupt);
  ctrl_c.join();
  EXPECT_TRUE(gone(stub_pid())) << "no Chrome left";
}

TEST_F(ChromeReady, NoChromeFound) {
  auto r = run(_ensure_chrome_ready());
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.detail.find("Google Chrome not found"), std::string::npos) << r.detail;
  EXPECT_EQ(starts(), 0);
}

TEST(ChromeInstallHint, OneLinePerPlatform) {
  struct Case {
    const char* platform;
    const char* hint;
  } cases[] = {
      {"Windows",
       "Install Google Chrome:  winget install --id Google.Chrome -e   (or google.com/chrome)"},
      {"Darwin",
       "Install Google Chrome:  brew install --cask google-chrome   (or google.com/chrome)"},
      {"Linux",
       "Install Google Chrome:  apt install google-chrome-stable  /  dnf install "
       "google-chrome-stable (add Google's repo first, or grab the .deb/.rpm from "
       "google.com/chrome)"},
      {"Unsupported", "Install Google Chrome from google.com/chrome"},
  };
  for (const auto& c : cases) {
    core::_set_supervisor_platform_for_tests(c.platform);
    EXPECT_EQ(_chrome_install_hint(), c.hint) << c.platform;
  }
  core::_set_supervisor_platform_for_tests("");
}

}  // namespace
}  // namespace zv::cli
