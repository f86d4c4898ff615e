// The ChatGPT fixture site for the page readers' tests: a conversation page on the chat host
// and Deep Research frames on the sandbox host, both rendered from the server's state, in a
// 1280×800 headless Chromium.
#pragma once

#include <asio.hpp>

#include <string>

#include "cdp/cdp.hpp"
#include "browser/chatgpt/progress.hpp"
#include "browser/page_script.hpp"
#include "core/loop.hpp"
#include "tests/cdp/harness.hpp"

namespace zv::testkit {

class ChatGptPageTest : public BrowserTest {
 protected:
  ChatGptPageTest() { viewport = {1280, 800}; }

  // Renders `host` (with `frames` naming sandbox frames) and waits until the page and every
  // frame it embeds have drawn their scenario.
  cdp::PagePtr open(const Record& host, const Record& frames = Record::object()) {
    server.set_state("chatgpt.com", host);
    server.set_state("sandbox", frames);
    auto page = first_page();
    run(page->goto_(FixtureServer::url("chatgpt.com", "/conversation.html"), "load"));
    size_t want = host.contains("frames") ? host["frames"].size() : 0;
    EXPECT_TRUE(run(ready(page, want))) << "fixture did not render: " << host.dump();
    return page;
  }

  // Opens the chatgpt.com page `path_query` (a path with its query) in a fresh tab, so no
  // frame of an earlier case lingers, and waits until it and its `frames` child frames have
  // drawn.
  cdp::PagePtr show_page(const std::string& path_query, size_t frames = 0) {
    auto page = run(ctx->new_page());
    run(page->goto_(FixtureServer::url("chatgpt.com", path_query), "load"));
    const std::string probe = "() => !!(document.body && document.body.dataset.ready === '1')";
    EXPECT_TRUE(pump_until([&] {
      auto all = page->frames();
      if (all.size() != frames + 1) return false;
      for (auto& f : all) {
        try {
          if (run(browser::eval_script(f, probe)) != true) return false;
        } catch (const std::exception&) {
          return false;
        }
      }
      return true;
    })) << path_query;
    return page;
  }

  // The page's sandbox frames, in the page's order.
  static std::vector<cdp::FramePtr> sandbox_frames(const cdp::PagePtr& page) {
    std::vector<cdp::FramePtr> out;
    for (auto& f : page->frames())
      if (f->url().find("oaiusercontent") != std::string::npos) out.push_back(f);
    return out;
  }

  // Detaches the first sandbox frame's own session, as when its renderer goes away: the frame
  // stays in the page's list with its address, and evaluating in it fails.
  void cut_off(const cdp::PagePtr& page) {
    auto first = sandbox_frames(page).front();
    auto own = first->session();
    ASSERT_NE(own, page->session());
    Record params = {{"sessionId", own->id()}};
    run(page->session()->send("Target.detachFromTarget", params));
    ASSERT_TRUE(pump_until([&] { return first->session() != own; }));
    ASSERT_EQ(sandbox_frames(page).front(), first);
    EXPECT_THROW(run(browser::eval_script(first, "() => 1")), std::exception);
  }

  // Evaluates in the first sandbox frame.
  Record in_frame(const cdp::PagePtr& page, const std::string& script) {
    auto frames = sandbox_frames(page);
    if (frames.empty()) return Record();
    return run(browser::eval_script(frames.front(), script));
  }

 private:
  static asio::awaitable<bool> ready(cdp::PagePtr page, size_t frames) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    const std::string probe = "() => !!(document.body && document.body.dataset.ready === '1')";
    while (std::chrono::steady_clock::now() < deadline) {
      bool all = false;
      try {
        all = (co_await browser::eval_script(page, probe)) == true;
        auto found = sandbox_frames(page);
        all = all && found.size() == frames;
        for (auto& f : found) {
          if (!all) break;
          all = (co_await browser::eval_script(f, probe)) == true;
        }
      } catch (const std::exception&) {
        all = false;  // a frame still loading
      }
      if (all) co_return true;
      co_await core::sleep_for(std::chrono::milliseconds(20));
    }
    co_return false;
  }
};

}  // namespace zv::testkit
