#include "tests/cdp/harness.hpp"

#include "core/fileio.hpp"

namespace zv::testkit {

namespace cdp = zv::cdp;

void BrowserTest::SetUp() {
  auto chromium = find_chromium();
  ASSERT_FALSE(chromium.empty())
      << "no Chromium found: install Debian's chromium or set ZV_TEST_CHROMIUM";
  server.start();
  if (launch_in_setup) ctx = launch(options());
}

void BrowserTest::TearDown() {
  // A failed row says how its browser stood, with the browser's own last words: a page or a
  // browser gone under a row is otherwise only a "has been closed" with nothing behind it.
  if (HasFailure()) {
    const bool connected = ctx && ctx->is_connected();
    std::string said = connected ? "the browser was still connected" : "the browser was gone";
    if (connected) said += " (" + std::to_string(ctx->pages().size()) + " open pages)";
    auto log = core::read_file(profile.path() / "browser.log");
    constexpr size_t kTail = 4000;
    if (log && !log->empty())
      said += "\n--- the browser's output ---\n" + (log->size() > kTail ? log->substr(log->size() - kTail) : *log);
    ADD_FAILURE() << "at the row's end " << said;
  }
  if (ctx && ctx->is_connected()) run_on_loop(ctx->close());
  ctx.reset();
}

cdp::LaunchOptions BrowserTest::options() const {
  cdp::LaunchOptions o;
  o.executable = find_chromium();
  o.user_data_dir = (profile.path() / "profile").string();
  o.headless = headless;
  o.viewport = viewport;
  o.args = server.browser_args();
  o.stderr_path = (profile.path() / "browser.log").string();
  o.quiet = true;
  // The browser's own temporary files (its single-instance socket folder) stay in the test's
  // folder, so a browser a test kills leaves nothing in the shared temp folder.
  auto tmp = profile.path() / "tmp";
  std::filesystem::create_directories(tmp);
  o.env["TMPDIR"] = tmp.string();
  return o;
}

cdp::BrowserContextPtr BrowserTest::launch(cdp::LaunchOptions opts) {
  const std::string log_path = opts.stderr_path;
  try {
    return run_on_loop(cdp::launch_persistent_context(std::move(opts)));
  } catch (const cdp::Error& e) {
    // The browser's own output says why it would not start; the profile holding it is gone
    // once the test ends.
    auto log = log_path.empty() ? std::nullopt : core::read_file(log_path);
    if (!log || log->empty()) throw;
    constexpr size_t kTail = 4000;
    std::string tail = log->size() > kTail ? log->substr(log->size() - kTail) : *log;
    throw cdp::Error(std::string(e.what()) + "\n--- the browser's output ---\n" + tail);
  }
}

}  // namespace zv::testkit
