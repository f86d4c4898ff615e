// Browser tests: a fixture server, a private profile and a headless Chromium per test, and
// a way to run the layer's coroutines on the loop from a test body.
#pragma once

#include <gmock/gmock.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "cdp/cdp.hpp"
#include "tests/core/capture.hpp"
#include "core/loop.hpp"
#include "tests/peers/fixture_server.hpp"
#include "tests/testkit/testkit.hpp"

namespace zv::testkit {

// Runs `aw` on the process loop until it finishes and gives its result (or rethrows).
template <class T>
T run_on_loop(asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(90)) {
  auto& io = core::loop();
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("test coroutine did not finish in time");
    io.run_one_for(std::chrono::milliseconds(20));
    if (io.stopped()) io.restart();
  }
  return fut.get();
}

// Runs the loop until `pred` holds; false when `limit` passed first.
inline bool pump_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto& io = core::loop();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return true;
}

template <class T>
bool ready(const std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// A platform's progress scrape (`scrape`, not yet started) of a page that is already closed:
// `platform`'s failure record, after one warning line.
inline void expect_closed_page_scrape(asio::awaitable<Record> scrape, const std::string& platform) {
  Record snap;
  auto out = core::test::captured([&] { snap = run_on_loop(std::move(scrape)); });
  SCOPED_TRACE("snapshot: " + snap.dump() + "\nlog:\n" + out);
  EXPECT_EQ(snap.dump(), Record({{"status", "scrape_error"},
                                 {"progress", "Selector mismatch — " + platform + " UI may have changed"},
                                 {"sources", 0},
                                 {"partial_text_len", 0}})
                             .dump());
  auto lines = core::test::log_tails(out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              ::testing::StartsWith("[WARN] " + platform + " scrape failed (selectors may need update): "));
}

class BrowserTest : public HomeTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  cdp::LaunchOptions options() const;
  cdp::BrowserContextPtr launch(cdp::LaunchOptions opts);
  cdp::PagePtr first_page() const { return ctx->pages().front(); }
  // Opens https://`host``path` in the first tab and waits for its load.
  cdp::PagePtr open(const std::string& host, const std::string& path) {
    auto page = first_page();
    run(page->goto_(FixtureServer::url(host, path), "load"));
    return page;
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return run_on_loop(std::move(aw));
  }

  FixtureServer server;
  TempDir profile;
  cdp::BrowserContextPtr ctx;
  bool headless = true;
  bool launch_in_setup = true;
  // The window of every launch from options(); a fixture sets another in its constructor.
  cdp::Viewport viewport{800, 600};
};

}  // namespace zv::testkit
