// The browser session against real headless Chromium and the fixture sites: the deny-list
// route, the popup guard, file dialogs and the close and restart paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "browser/browser.hpp"
#include "browser/hooks.hpp"
#include "cloud/events.hpp"
#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/naming.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "session_harness.hpp"

namespace zv::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::FixtureServer;
using testkit::pump_until;
using testkit::run_on_loop;

class SessionTest : public testkit::BrowserSessionTest {
 protected:
  void SetUp() override {
    for (auto host : {"docs.google.com", "foo.claude.ai", "www.youtube.com", "notyoutube.com",
                      "offlist.test", "g.co", "denied.test", "api.denied.test", "notdenied.test"})
      server.alias(host, "session.test");
    ASSERT_NO_FATAL_FAILURE(prepare());
    core::init_tracks("run_20260101_120000");
    cloud::detail::clear_recent_events();
    open_session(false);
  }
  void TearDown() override {
    for (auto& c : extra)
      if (c->is_connected()) run_on_loop(c->close());
    // Failure messages went to the captured output too: close_session() shows it.
    close_session();
    core::clear_tracks();
    env.clear();
    core::_read_security_settings();
  }
  void set_env(const char* name, std::string value) {
    env.push_back(std::make_unique<testkit::ScopedEnv>(name, value));
    core::_read_security_settings();
  }
  bool wait_line(const std::string& line) {
    return pump_until([&] { return count(line) > 0; });
  }
  // Evaluates `script` until it gives true.
  bool wait_js(const cdp::PagePtr& p, const std::string& script) {
    auto poll = [p, script]() -> asio::awaitable<bool> {
      auto deadline = std::chrono::steady_clock::now() + 15s;
      while (std::chrono::steady_clock::now() < deadline) {
        auto v = co_await p->evaluate(script);
        if (v.is_boolean() && v.get<bool>()) co_return true;
        co_await core::sleep_for(50ms);
      }
      co_return false;
    };
    return run(poll());
  }
  void goto_(const cdp::PagePtr& p, const std::string& url) {
    std::string wait = "load";
    run(p->goto_(url, wait));
  }
  // Runs `script` on `opener` and gives the page it opened.
  cdp::PagePtr open_from(const cdp::PagePtr& opener, const std::string& script) {
    cdp::PagePtr got;
    auto id = b->context->on_page([&](cdp::PagePtr p) { got = p; });
    run(opener->evaluate(script));
    EXPECT_TRUE(pump_until([&] { return got != nullptr; }));
    b->context->remove_listener(id);
    return got;
  }
  std::vector<Record> events(const std::string& type) const {
    std::vector<Record> outv;
    for (auto& e : core::_recent_events.items())
      if (e.value("type", std::string()) == type) outv.push_back(e);
    return outv;
  }
  bool server_saw(const std::string& host_path) const {
    auto seen = server.requests();
    return std::find(seen.begin(), seen.end(), host_path) != seen.end();
  }

  std::vector<std::unique_ptr<testkit::ScopedEnv>> env;
  std::vector<cdp::BrowserContextPtr> extra;
};

TEST_F(SessionTest, DenyListBlocksDeniedHostsAndTheirSubdomains) {
  set_env("VX_SECURITY_DENY_HOSTS", "denied.test");
  run(b->start());
  EXPECT_EQ(count("[INFO] [security] route deny-list active — 4 host(s): zelvane.app, "
                  "zelvane.dev, zelvane-watch.web.app, denied.test  (+1 from "
                  "VX_SECURITY_DENY_HOSTS)"),
            1u);
  goto_(b->page, "https://session.test/deny.html?session=abc#top");
  std::string probe = "(u) => probe(u)";
  EXPECT_EQ(run(b->page->evaluate(probe, "https://denied.test/x?token=secret#frag")), "failed");
  EXPECT_EQ(run(b->page->evaluate(probe, "https://api.denied.test/y?token=2")), "failed");
  EXPECT_EQ(run(b->page->evaluate(probe, "https://notdenied.test/ok")), "ok");
  // The fully qualified form of a denied host: Chromium keeps the trailing dot.
  EXPECT_EQ(run(b->page->evaluate(probe, "https://api.denied.test./z?token=3")), "failed");
  try {
    goto_(b->page, "https://denied.test/landing?t=1");
    ADD_FAILURE() << "the denied page loaded";
  } catch (const cdp::Error& e) {
    EXPECT_NE(std::string(e.what()).find("ERR_BLOCKED_BY_CLIENT"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(server_saw("denied.test /x"));
  EXPECT_FALSE(server_saw("api.denied.test /y"));
  EXPECT_FALSE(server_saw("denied.test /landing"));
  EXPECT_FALSE(server_saw("api.denied.test. /z"));
  EXPECT_TRUE(server_saw("notdenied.test /ok"));

  // One WARN line and one event per blocked request, without queries or fragments.
  EXPECT_EQ(count_prefix("[WARN] [security] BLOCKED agent navigation to "), 4u);
  EXPECT_EQ(count("[WARN] [security] BLOCKED agent navigation to denied.test (matches deny-list "
                  "pattern=denied.test, url=https://denied.test/x, "
                  "referrer=https://session.test/deny.html)"),
            1u);
  EXPECT_EQ(count("[WARN] [security] BLOCKED agent navigation to api.denied.test (matches "
                  "deny-list pattern=denied.test, url=https://api.denied.test/y, "
                  "referrer=https://session.test/deny.html)"),
            1u);
  EXPECT_EQ(count("[WARN] [security] BLOCKED agent navigation to api.denied.test (matches "
                  "deny-list pattern=denied.test, url=https://api.denied.test./z, "
                  "referrer=https://session.test/deny.html)"),
            1u);
  auto ev = events("security_blocked_navigation");
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0]["data"].dump(),
            R"({"host":"denied.test","pattern":"denied.test","url":"https://denied.test/x",)"
            R"("resourceType":"xhr","referrer":"https://session.test/deny.html"})");
  EXPECT_EQ(ev[1]["data"]["host"], "api.denied.test");
  EXPECT_EQ(ev[2]["data"]["host"], "api.denied.test");
  EXPECT_EQ(ev[2]["data"]["url"], "https://api.denied.test./z");
  EXPECT_EQ(ev[3]["data"]["resourceType"], "document");
  EXPECT_FALSE(ev[0].contains("phase"));
  EXPECT_FALSE(ev[0].contains("agent"));
}

TEST_F(SessionTest, DenyListSwitchedOffOnlyByZero) {
  set_env("VX_SECURITY_DENY_HOSTS", "denied.test");
  set_env("VX_SECURITY_DENY_LIST_ENABLED", "0");
  run(b->start());
  EXPECT_EQ(count("[WARN] [security] route deny-list DISABLED via VX_SECURITY_DENY_LIST_ENABLED=0 "
                  "— M4 F4 defense is OFF"),
            1u);
  EXPECT_EQ(count_prefix("[INFO] [security] route deny-list active"), 0u);
  goto_(b->page, "https://session.test/deny.html");
  std::string probe = "(u) => probe(u)";
  run(b->page->evaluate(probe, "https://denied.test/x"));
  EXPECT_TRUE(server_saw("denied.test /x"));
  EXPECT_TRUE(events("security_blocked_navigation").empty());
}

TEST_F(SessionTest, StartLinesAndTheFirstPage) {
  run(b->start());
  auto l = lines();
  auto launch = std::find_if(l.begin(), l.end(),
                             [](auto& s) { return s.rfind("[INFO] [browser] launch ", 0) == 0; });
  ASSERT_NE(launch, l.end());
  EXPECT_EQ(*launch, "[INFO] [browser] launch profile_dir=" +
                         fs::canonical(home() / "profile").string() + " home=" + home().string() +
                         " worker=1 channel=chrome headless=True real_keychain=False");
  // No clipboard grant is installed here.
  EXPECT_EQ(count("[WARN] [browser] clipboard permission grant failed — paste/extraction may "
                  "degrade"),
            1u);
  EXPECT_EQ(l.back(), "[INFO] Browser started (stealth: zelvane-cdp + channel=chrome)");
  ASSERT_TRUE(b->page);
  EXPECT_TRUE(b->is_known(b->page));
  EXPECT_EQ(b->_known_pages.size(), 1u);
}

TEST_F(SessionTest, ClipboardHookDecidesTheLine) {
  BrowserHooks hooks;
  hooks.grant_clipboard_permission = [](cdp::PagePtr p) -> asio::awaitable<bool> {
    co_return p != nullptr;
  };
  set_browser_hooks(hooks);
  run(b->start());
  set_browser_hooks({});
  EXPECT_EQ(count("[INFO] [browser] clipboard read/write permission granted browser-wide"), 1u);
}

TEST_F(SessionTest, PopupGuardJudgesEveryOpener) {
  run(b->start());
  goto_(b->page, "https://session.test/opener.html");
  auto settled = [&](const cdp::PagePtr& p) { return b->is_known(p) || p->is_closed(); };
  struct Case {
    const char* url;
    bool admitted;
  } cases[] = {
      {"https://docs.google.com/target.html", true},  // an allowed host
      {"https://foo.claude.ai/target.html", true},    // a subdomain of one
      {"https://www.youtube.com/target.html", true},  // the "www." form
      {"https://g.co/target.html", true},             // Google's short links (share previews)
      {"https://offlist.test/target.html?code=c0de&state=st4te#frag", false},
      {"https://notyoutube.com/target.html", false},  // ends with an entry, no dot before it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto p = open_from(b->page, std::string("openPopup('") + c.url + "', '')");
    ASSERT_TRUE(p);
    ASSERT_TRUE(pump_until([&] { return settled(p); }));
    EXPECT_EQ(b->is_known(p), c.admitted);
    EXPECT_EQ(p->is_closed(), !c.admitted);
  }
  // The close line shows the address without its query and fragment (a sign-in code).
  EXPECT_EQ(count("[INFO] [popup-guard] Closing off-allowlist popup: offlist.test "
                  "(https://offlist.test/target.html)"),
            1u);
  EXPECT_EQ(count_prefix("[INFO] [popup-guard] Closing off-allowlist popup: offlist.test "
                         "(https://offlist.test/target.html?"),
            0u);
  EXPECT_EQ(count_prefix("[INFO] [popup-guard] Closing off-allowlist popup: "), 2u);

  // Blank popups: one that stays blank, two that navigate after the guard's polls, and one
  // the session adopts while the guard waits.
  auto blank = open_from(b->page, "openPopup('', 'blank')");
  auto late_off =
      open_from(b->page, "openBlankThenNavigate('https://offlist.test/target.html', 5000, 'a')");
  auto late_ok =
      open_from(b->page, "openBlankThenNavigate('https://docs.google.com/target.html', 5000, 'b')");
  auto adopted =
      open_from(b->page, "openBlankThenNavigate('https://offlist.test/target.html', 5000, 'c')");
  b->_known_pages.insert(adopted);
  ASSERT_TRUE(pump_until([&] { return late_off->is_closed() && b->is_known(late_ok); }, 20s));
  EXPECT_FALSE(late_ok->is_closed());
  // The blank one has outlived all eight polls: still open, not recorded.
  EXPECT_FALSE(blank->is_closed());
  EXPECT_FALSE(b->is_known(blank));
  // The adopted one reached its address with the others; give its guard two more polls.
  ASSERT_TRUE(pump_until([&] { return adopted->url() == "https://offlist.test/target.html"; }));
  pump_until([&] { return adopted->is_closed(); }, 1500ms);
  EXPECT_FALSE(adopted->is_closed());
  EXPECT_EQ(count_prefix("[INFO] [popup-guard] Closing off-allowlist popup: "), 3u);

  // The blank popup's guard is still watching when the session closes: it ends quietly.
  run(b->close());
  pump_until([] { return false; }, 1500ms);
  EXPECT_EQ(count_prefix("[WARN] [popup-guard]"), 0u);
}

TEST_F(SessionTest, FileDialogsTakeOneQueuedFileEach) {
  run(b->start());
  goto_(b->page, "https://session.test/upload.html");
  for (auto name : {"a.pdf", "b.png", "c.pdf", "d.txt", "f.png", "g.png", "h.png"})
    core::write_file_in_place(home() / name, name);
  auto f = [&](const char* name) { return (home() / name).string(); };
  auto click = [&](const cdp::PagePtr& p, std::string sel) { run(p->click(sel)); };
  auto picked = [&](const std::string& entry) {
    return wait_js(b->page, "window.picked.includes('" + entry + "')");
  };

  // Nothing queued: the dialog stays unanswered.
  click(b->page, "#pick-none");
  EXPECT_TRUE(wait_line("[WARN] File dialog opened but upload queue is empty"));

  // An image wish with a PDF and then a PNG queued takes the PNG.
  b->queue_upload_file(f("a.pdf"));
  b->queue_upload_file(f("b.png"));
  click(b->page, "#pick-image");
  EXPECT_TRUE(picked("image:b.png"));
  EXPECT_EQ(b->_upload_queue, std::vector<std::string>{f("a.pdf")});
  EXPECT_EQ(count("[INFO] File dialog intercepted — uploading: b.png (accept=image/*)"), 1u);

  // A missing file is dropped with its line; the next dialog takes the next entry.
  b->set_upload_file(f("missing.png"));
  b->queue_upload_file(f("c.pdf"));
  click(b->page, "#pick-pdf");
  EXPECT_TRUE(wait_line("[WARN] File dialog — queued file not found: " + f("missing.png")));
  EXPECT_EQ(b->_upload_queue, std::vector<std::string>{f("c.pdf")});
  click(b->page, "#pick-pdf");
  EXPECT_TRUE(picked("pdf:c.pdf"));
  EXPECT_TRUE(b->_upload_queue.empty());

  // Images and videos both wished: the head of the queue.
  b->queue_upload_file(f("a.pdf"));
  b->queue_upload_file(f("f.png"));
  click(b->page, "#pick-media");
  EXPECT_TRUE(picked("media:a.pdf"));

  // Only a regular file is handed over; anything else leaves the queue with its line, and the
  // next dialog takes the next entry.
  fs::create_directories(home() / "folder.png");
  b->set_upload_file(f("folder.png"));
  b->queue_upload_file(f("h.png"));
  click(b->page, "#pick-image");
  EXPECT_TRUE(wait_line("[WARN] File dialog — queued path is not a regular file, dropped: " +
                        f("folder.png")));
  EXPECT_EQ(b->_upload_queue, std::vector<std::string>{f("h.png")});
  click(b->page, "#pick-image");
  EXPECT_TRUE(picked("image:h.png"));
  EXPECT_TRUE(b->_upload_queue.empty());

  // No accept attribute.
  b->set_upload_file(f("d.txt"));
  click(b->page, "#pick-none");
  EXPECT_TRUE(picked("none:d.txt"));
  EXPECT_EQ(count("[INFO] File dialog intercepted — uploading: d.txt (accept=unset)"), 1u);

  // Attaching again adds no second listener: one dialog, one file.
  b->_attach_file_handler(b->page);
  b->_attach_file_handler(b->page);
  b->set_upload_file(f("f.png"));
  b->queue_upload_file(f("g.png"));
  click(b->page, "#pick-image");
  EXPECT_TRUE(picked("image:f.png"));
  EXPECT_EQ(b->_upload_queue, std::vector<std::string>{f("g.png")});
  EXPECT_EQ(count_prefix("[INFO] File dialog intercepted — uploading: f.png"), 1u);
  EXPECT_EQ(count_prefix("[INFO] File dialog intercepted — uploading: g.png"), 0u);

  // A page the session never opened or admitted gets nothing; the entry waits.
  auto stray = open_from(b->page, "openBlankWithInput('stray')");
  ASSERT_TRUE(stray);
  b->set_upload_file(f("b.png"));
  click(stray, "#pick");
  EXPECT_TRUE(
      wait_line("[WARN] File dialog on a page the session did not open or admit — not answered"));
  EXPECT_EQ(b->_upload_queue, std::vector<std::string>{f("b.png")});
  EXPECT_EQ(run(stray->evaluate("document.getElementById('f').files.length")), 0);
}

TEST_F(SessionTest, CloseOfAnUnstartedSession) {
  run(b->close());
  EXPECT_EQ(lines(), std::vector<std::string>{"[INFO] Browser closed"});
}

TEST_F(SessionTest, FailingCloseKillsOnlyThisProfile) {
  run(b->start());
  run(b->close());
  EXPECT_EQ(count("[INFO] Browser closed"), 1u);
  // A Chromium on this profile started after the close, and one on worker 2's folder.
  auto opts = [&](const fs::path& dir) {
    cdp::LaunchOptions o;
    o.executable = testkit::find_chromium();
    o.user_data_dir = dir.string();
    o.headless = true;
    o.args = server.browser_args();
    return o;
  };
  extra.push_back(run(cdp::launch_persistent_context(opts(home() / "profile"))));
  extra.push_back(run(cdp::launch_persistent_context(opts(home() / "profile-2"))));
  // The driver was stopped by the first close: the second one fails and falls back.
  run(b->close());
  EXPECT_EQ(count("[WARN] Browser close error: Driver is not running"), 1u);
  EXPECT_EQ(count("[INFO] Browser closed"), 1u);
  EXPECT_TRUE(pump_until([&] { return !extra[0]->is_connected(); }));
  EXPECT_TRUE(extra[0]->crashed());
  EXPECT_TRUE(extra[1]->is_connected());
}

TEST_F(SessionTest, StartAfterCloseKeepsKnownPagesAndTheQueue) {
  run(b->start());
  auto first = b->page;
  b->set_upload_file(home() / "later.png");
  run(b->close());
  EXPECT_TRUE(first->is_closed());
  EXPECT_EQ(b->page, first);  // close changes no field
  run(b->start());
  ASSERT_NE(b->page, first);
  EXPECT_TRUE(b->is_known(first));
  EXPECT_TRUE(b->is_known(b->page));
  EXPECT_EQ(b->_upload_queue, std::vector<std::string>{(home() / "later.png").string()});
  goto_(b->page, "https://session.test/target.html");
  EXPECT_EQ(run(b->page->evaluate("document.title")), "popup target");
}

}  // namespace
}  // namespace zv::browser
