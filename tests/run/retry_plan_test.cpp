// The crash-retry plan: which failed runs restart themselves, asked twice with one answer,
// and the errors that mean the browser went away (the browser layer's own among them).
#include "run/retry_plan.hpp"

#include <gtest/gtest.h>

#include "cdp/errors.hpp"
#include "core/fileio.hpp"
#include "core/login_marker.hpp"
#include "testkit/testkit.hpp"

namespace zv::run {
namespace {

namespace fs = std::filesystem;

class RetryPlan : public testkit::HomeTest {
 protected:
  void SetUp() override {
    dir = home() / "queues" / "run1";
    fs::create_directories(dir);
  }
  void put(const std::string& rel, const std::string& text) const {
    fs::create_directories((dir / rel).parent_path());
    core::write_file_atomic(dir / rel, text);
  }
  fs::path dir;
};

TEST_F(RetryPlan, WhichFailedRunsRestart) {
  const std::string big(200, 'x');
  enum Folder { Nothing, Brief, Links, Audio, YouTube, Delivered };
  auto make = [&](Folder f) {
    if (f == Brief) put("documents/brief.md", big);
    if (f == Links) put("links.json", "{}");
    if (f == Audio) {
      put("podcasts/a.mp3", big);
      put("checkpoint.json", R"({"audio_path": ")" + (dir / "podcasts/a.mp3").string() + R"("})");
    }
    if (f == YouTube) put("checkpoint.json", R"({"youtube_url": "https://y.test/v"})");
    if (f == Delivered) put("delivery.json", R"({"status": "completed"})");
  };
  struct Case {
    const char* what;
    Folder folder;
    bool resumed;
    const char* kind;
    int crashes;
    AutoRetryPlan plan;
  } cases[] = {
      {"fresh crash in phase 0", Nothing, false, "browser_crash", 0, {true, 0, true}},
      {"fresh crash in phase 1", Brief, false, "browser_crash", 0, {true, 2, true}},
      {"fresh failure at phase 0", Nothing, false, "", 0, {false, 0, false}},
      {"fresh failure with the brief", Brief, false, "", 0, {true, 2, false}},
      {"fresh failure with links", Links, false, "login_interrupt", 0, {true, 3, false}},
      {"fresh failure with audio", Audio, false, "", 0, {true, 4, false}},
      {"fresh crash at phase 5", YouTube, false, "browser_crash", 0, {false, 5, true}},
      {"fresh failure after delivery", Delivered, false, "", 0, {false, 0, false}},
      {"retried run, not a crash", Brief, true, "", 0, {false, 0, false}},
      {"retried crash with one retry made", Brief, true, "browser_crash", 1, {true, 2, true}},
      {"retried crash at phase 0", Nothing, true, "browser_crash", 1, {true, 0, true}},
      {"retried crash, budget spent", Brief, true, "browser_crash", 2, {false, 0, true}},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    make(c.folder);
    const std::optional<fs::path> resume =
        c.resumed ? std::optional<fs::path>(dir) : std::nullopt;
    const auto first = _plan_pipeline_auto_retry(dir, resume, c.kind, c.crashes);
    EXPECT_EQ(first, c.plan) << c.what;
    // Asked again with no change in between: the same answer, and nothing written.
    const auto files = std::distance(fs::recursive_directory_iterator(dir), {});
    EXPECT_EQ(_plan_pipeline_auto_retry(dir, resume, c.kind, c.crashes), first) << c.what;
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(dir), {}), files) << c.what;
  }
  EXPECT_EQ(_plan_pipeline_auto_retry(std::nullopt, std::nullopt, "browser_crash", 0),
            (AutoRetryPlan{false, 0, true}));
}

TEST_F(RetryPlan, StopsPausesAndTheLoginCommandRefuseEvenACrash) {
  put("documents/brief.md", std::string(200, 'x'));
  struct Case {
    const char* what;
    std::function<void()> setup;
  } cases[] = {
      {"delivery paused", [&] { put("delivery.json", R"({"status": "paused"})"); }},
      {"delivery stopped", [&] { put("delivery.json", R"({"status": "stopped"})"); }},
      {"a pause sentinel", [&] { put(".pause", ""); }},
      {"a stop sentinel", [&] { put(".stop", ""); }},
      {"the login command holds the browser", [] { core::_write_login_marker(); }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(_plan_pipeline_auto_retry(dir, std::nullopt, "browser_crash", 0).will_retry);
    c.setup();
    EXPECT_EQ(_plan_pipeline_auto_retry(dir, std::nullopt, "browser_crash", 0),
              (AutoRetryPlan{false, 0, true}))
        << c.what;
    for (const char* f : {"delivery.json", ".pause", ".stop"}) fs::remove(dir / f);
    core::_clear_login_marker();
  }
  put("delivery.json", "{ not json");  // unreadable: counts as no status
  EXPECT_TRUE(_plan_pipeline_auto_retry(dir, std::nullopt, "", 0).will_retry);
}

struct ForeignTargetClosedError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(BrowserCloseError, TextsAndTypes) {
  struct Case {
    std::exception_ptr error;
    bool closed;
  } cases[] = {
      {std::make_exception_ptr(cdp::TargetClosedError()), true},
      {std::make_exception_ptr(cdp::TargetClosedError("tab 3 detached")), true},
      {std::make_exception_ptr(cdp::ConnectionClosedError()), true},
      {std::make_exception_ptr(std::runtime_error("Browser Has Been CLOSED")), true},
      {std::make_exception_ptr(std::runtime_error("Target page, context or browser has been closed")), true},
      {std::make_exception_ptr(std::runtime_error("page, context gone")), true},
      {std::make_exception_ptr(std::runtime_error("Page.bring_to_front: failed")), true},
      {std::make_exception_ptr(ForeignTargetClosedError("anything")), true},
      {std::make_exception_ptr(cdp::TimeoutError("Timeout 30000ms exceeded")), false},
      {std::make_exception_ptr(cdp::ProtocolError("Page.navigate", "net::ERR_ABORTED")), false},
      {std::make_exception_ptr(std::runtime_error("")), false},
      {std::exception_ptr(), false},
  };
  for (const auto& c : cases) {
    std::string text = "(none)";
    try {
      if (c.error) std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      text = e.what();
    }
    EXPECT_EQ(_is_browser_close_error(c.error), c.closed) << text;
  }
}

}  // namespace
}  // namespace zv::run
