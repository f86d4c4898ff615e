// The local API seen from real pages in headless Chromium: the web app's page reads it, a
// foreign page's requests (a no-cors POST, a form, a request under a name rebound to this
// machine) change nothing. The routes run when the test's loop turns, which it does while it
// waits for the page.
#include <gtest/gtest.h>

#include <thread>

#include "control/controls.hpp"
#include "core/paths.hpp"
#include "core/state.hpp"
#include "outside/auth.hpp"
#include "serve/job_queue.hpp"
#include "serve/local_api.hpp"
#include "tests/cdp/harness.hpp"

namespace zv::serve {
namespace {

namespace fs = std::filesystem;

class LocalApiBrowserTest : public testkit::BrowserTest {
 protected:
  LocalApiBrowserTest() { launch_in_setup = false; }
  void SetUp() override {
    core::_set_program_dir_for_tests(home());
    core::_init_queue_state();
    control::_controls.reset();
    fe_.emplace("FE_BASE_URL", "https://webapp.test/");
    outside::auth::v2_flow::init_auth();
    queue_ = std::make_shared<JobQueue>();
    register_job_queue(queue_);
    server.handle("/blank", [](const testkit::FixtureRequest&) {
      return testkit::FixtureResponse{200, "text/html; charset=utf-8", "<!doctype html><title>page</title>", {}};
    });
    ASSERT_NO_FATAL_FAILURE(testkit::BrowserTest::SetUp());
    api_ = std::make_unique<LocalApi>(0);
    ASSERT_EQ(api_->bind(), "");
    serve_thread_ = std::thread([this] { api_->serve(); });
    // A name that a rebinding page would point at this machine, on the API's own port.
    cdp::LaunchOptions opts = options();
    for (auto& arg : opts.args)
      if (arg.rfind("--host-resolver-rules=", 0) == 0)
        arg.insert(std::string("--host-resolver-rules=").size(), "MAP rebind.test 127.0.0.1, ");
    ctx = launch(opts);
    ASSERT_TRUE(ctx);
  }
  void TearDown() override {
    testkit::BrowserTest::TearDown();
    if (api_) api_->stop();
    if (serve_thread_.joinable()) serve_thread_.join();
    api_.reset();
    register_job_queue(nullptr);
    core::_init_queue_state();
    core::_set_program_dir_for_tests({});
  }
  std::string api(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(api_->port()) + path;
  }

  std::optional<testkit::ScopedEnv> fe_;
  std::shared_ptr<JobQueue> queue_;
  std::unique_ptr<LocalApi> api_;
  std::thread serve_thread_;
};

TEST_F(LocalApiBrowserTest, OnlyTheWebAppsPageReadsItAndNoOtherPageChangesAnything) {
  const fs::path target = core::_queues_dir() / "target";
  fs::create_directories(target);
  const std::string port = std::to_string(api_->port());

  auto page = open("webapp.test", "/blank");
  const Record health =
      run(page->evaluate("fetch('" + api("/api/health") + "').then(r => r.json())"));
  EXPECT_EQ(health.value("status", ""), "ok");
  EXPECT_EQ(health.value("pending", -1), 0);

  run(page->goto_(testkit::FixtureServer::url("evil.test", "/blank")));
  // A cross-site POST that needs no preflight reaches the server; it is refused there.
  const Record sent = run(page->evaluate(
      "(async () => { await fetch('" + api("/api/runs/target/stop") +
      "', {method: 'POST', mode: 'no-cors', body: '{}'}); return 'sent'; })()"));
  EXPECT_EQ(sent, "sent");
  // Nor can the foreign page read anything.
  const Record read = run(page->evaluate("fetch('" + api("/api/health") +
                                         "').then(() => 'read', e => 'refused: ' + e.name)"));
  EXPECT_EQ(read, "refused: TypeError");
  // A form posted to the API, the page navigating to the answer.
  run(page->evaluate("(() => { const f = document.createElement('form'); f.method = 'POST'; f.action = '" +
                     api("/api/runs/target/stop") + "'; document.body.appendChild(f); f.submit(); return 1; })()"));
  ASSERT_TRUE(testkit::pump_until([&] {
    return page->url().find("/api/runs/target/stop") != std::string::npos;
  }));
  // A page whose own name now points at this machine, on the API's port (a rebound name):
  // its same-origin requests carry that name as their Host.
  run(page->goto_("http://rebind.test:" + port + "/api/runs"));
  const Record text = run(page->evaluate("document.body.innerText"));
  EXPECT_NE(text.get<std::string>().find("host not allowed"), std::string::npos) << text.dump();
  const Record rebound = run(page->evaluate(
      "(async () => { const s = await fetch('/api/runs/target/stop', {method: 'POST'}); "
      "const r = await fetch('/api/runs'); return [s.status, r.status, await r.text()]; })()"));
  EXPECT_EQ(rebound, (Record{403, 403, R"({"error":"host not allowed"})"}));

  EXPECT_FALSE(fs::exists(target / ".stop"));
  EXPECT_FALSE(fs::exists(target / ".pause"));
  EXPECT_FALSE(control::_controls.stop_event.is_set());
}

}  // namespace
}  // namespace zv::serve
