// Exposed functions, routing, cookies, clipboard, file chooser, downloads and screenshots.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/fileio.hpp"
#include "tests/cdp/harness.hpp"

namespace cdp = zv::cdp;
using ::testing::HasSubstr;
using zv::Record;
using zv::testkit::BrowserTest;
using zv::testkit::FixtureServer;
using zv::testkit::pump_until;

namespace {

// Covers the features where the browser calls back into C++ or hands files and data across. The
// usual order is to register a handler, trigger it with a click or a navigation, then wait with
// pump_until for text on the page or for a captured variable. Handlers run on the loop, so they
// make progress only while run or pump_until is turning it, and they report by writing to locals
// of the test body. Results are checked on both sides where possible: in the page, and in the
// server's request log or on disk.
class CdpFeatures : public BrowserTest {
 protected:
  // Reads the text afresh at each call, so it can serve as a polling condition. A selector without
  // a match makes the script throw, which surfaces here as an exception and not as an empty
  // string.
  std::string text_of(const cdp::PagePtr& page, const std::string& sel) {
    return run(page->evaluate("(s) => document.querySelector(s).textContent", sel))
        .get<std::string>();
  }
};

TEST_F(CdpFeatures, ExposedFunctionWorksInEveryFrameAndAfterNavigation) {
  auto page = first_page();
  std::vector<Record> calls;
  // The page's arguments arrive as one array. An exception thrown here rejects the promise in the
  // page, with its text as the error message.
  run(page->expose_function("zvAdd", [&](Record args) -> asio::awaitable<Record> {
    calls.push_back(args);
    if (args.size() == 1 && args[0] == "fail") throw std::runtime_error("refused by back end");
    co_return args[0].get<int>() + args[1].get<int>();
  }));
  run(page->goto_(FixtureServer::url("cdp.test", "/expose.html")));
  run(page->click("#call"));
  // The predicate runs between turns of the loop, not inside a handler, so it may itself call run.
  ASSERT_TRUE(pump_until([&] { return text_of(page, "#result") != ""; }));
  EXPECT_EQ(text_of(page, "#result"), "5");
  EXPECT_EQ(
      run(page->evaluate("() => window.zvAdd('fail').catch((e) => 'rejected: ' + e.message)")),
      "rejected: refused by back end");

  // The cross-site frame can call it too.
  cdp::FramePtr cross;
  // Child frames attach and get their URLs some time after the main document, so the list is read
  // again until the frame appears.
  ASSERT_TRUE(pump_until([&] {
    for (auto& f : page->frames())
      if (f->url().find("frame.test") != std::string::npos) cross = f;
    return cross != nullptr;
  }));
  ASSERT_TRUE(
      pump_until([&] { return run(cross->evaluate("typeof window.zvAdd")) == "function"; }));
  EXPECT_EQ(run(cross->evaluate("() => window.zvAdd(40, 2)")), 42);

  // A reload makes a new document with a new window, so the function must be put in place again
  // without a second expose_function.
  run(page->reload());
  EXPECT_EQ(run(page->evaluate("() => window.zvAdd(1, 1)")), 2);
  // The four calls are the button, 'fail', 40 + 2 in the frame and 1 + 1 after the reload.
  EXPECT_EQ(calls.size(), 4u);
  // The raw binding is not left on the page.
  EXPECT_EQ(run(page->evaluate("Object.keys(window).filter((k) => k.startsWith('__zv')).length")),
            0);
  // A name that is already exposed is refused, so the first handler cannot be replaced unnoticed.
  EXPECT_THROW(run(page->expose_function(
                   "zvAdd", [](Record) -> asio::awaitable<Record> { co_return nullptr; })),
               cdp::Error);
}

TEST_F(CdpFeatures, RoutingBlocksAHostAndLetsOthersThrough) {
  std::vector<std::string> blocked, passed;
  std::map<std::string, std::string> doc_headers;
  std::string doc_type;
  // Each path through the handler ends in abort or continue_, since an intercepted request is held
  // until it is answered.
  run(ctx->route("**/*", [&](cdp::Route route, cdp::Request request) -> asio::awaitable<void> {
    auto url = request.url();
    // The text around the host pins the match to the host part, so a URL that merely mentions the
    // name in its path goes through.
    if (url.find("://blocked.test/") != std::string::npos) {
      blocked.push_back(url);
      co_await route.abort("blockedbyclient");
      // Leaving here keeps an aborted request from also being continued.
      co_return;
    }
    if (url.find("/routing.html") != std::string::npos) {
      doc_type = request.resource_type();
      doc_headers = co_await request.all_headers();
    }
    passed.push_back(url);
    co_await route.continue_();
  }));
  auto page = open("cdp.test", "/routing.html");
  // The page's own promise says when its requests have ended; reading the results earlier could
  // find them incomplete.
  auto results = run(page->evaluate("async () => { await window.done; return window.results; }"));
  EXPECT_EQ(results["allowed"], "ok 200");
  EXPECT_EQ(results["blocked"], "failed");
  EXPECT_EQ(blocked, std::vector<std::string>{"https://blocked.test/__fixture/echo"});
  EXPECT_EQ(doc_type, "document");
  EXPECT_THAT(doc_headers["user-agent"], HasSubstr("Mozilla"));
  // The abort must happen before anything is sent, so the server's log may not mention the host at
  // all.
  for (auto& r : server.requests()) EXPECT_EQ(r.find("blocked.test"), std::string::npos) << r;

  // A page opened later is routed too, and a blocked navigation reports the client block.
  auto other = run(ctx->new_page());
  try {
    run(other->goto_("https://blocked.test/"));
    FAIL() << "not blocked";
  } catch (const cdp::Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("ERR_BLOCKED_BY_CLIENT"));
  }
  // One entry is the request made by routing.html, the other the navigation of the second page.
  EXPECT_EQ(blocked.size(), 2u);
}

TEST_F(CdpFeatures, CookiesAreReadAndRemovedByNameAndDomain) {
  auto page = open("cdp.test", "/__fixture/set-cookie?name=keep&value=1&max_age=3600");
  // Without max_age this is a session cookie, unlike the other two. The same name is set on a
  // second site below, so removal by name and by domain can be told apart.
  run(page->goto_(FixtureServer::url("cdp.test", "/__fixture/set-cookie?name=drop&value=2")));
  run(page->goto_(
      FixtureServer::url("frame.test", "/__fixture/set-cookie?name=drop&value=3&max_age=3600")));
  // Sorted, because the checks compare whole lists and should not depend on the order in which the
  // browser returns its cookies.
  auto names = [&] {
    std::vector<std::string> out;
    for (auto& c : run(ctx->cookies()))
      out.push_back(c["name"].get<std::string>() + "@" + c["domain"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(),
            (std::vector<std::string>{"drop@cdp.test", "drop@frame.test", "keep@cdp.test"}));
  for (auto& c : run(ctx->cookies())) {
    if (c["name"] == "drop" && c["domain"] == "cdp.test") {
      // A session cookie has no expiry date, which the protocol reports as -1.
      EXPECT_EQ(c["expires"], -1.0);  // a session cookie
    }
    EXPECT_EQ(c["secure"], true);
  }
  run(ctx->clear_cookies("drop", "cdp.test"));
  EXPECT_EQ(names(), (std::vector<std::string>{"drop@frame.test", "keep@cdp.test"}));
  // A name that matches nothing is not an error and removes nothing.
  run(ctx->clear_cookies("nothing-by-this-name"));
  // Without a domain the name is removed wherever it is set, here the one left on frame.test.
  run(ctx->clear_cookies("drop"));
  EXPECT_EQ(names(), (std::vector<std::string>{"keep@cdp.test"}));
}

TEST_F(CdpFeatures, ClipboardReadAfterACopyButtonWithTheGrant) {
  auto page = open("cdp.test", "/clipboard.html");
  // The grant goes through a protocol session on the page, browser-wide (no origin).
  auto session = run(ctx->new_cdp_session(page));
  Record grant{{"permissions", Record::array({"clipboardReadWrite", "clipboardSanitizedWrite"})}};
  run(session->send("Browser.grantPermissions", grant));
  run(session->detach());
  EXPECT_EQ(ctx->pages().size(), 1u);  // the extra session is not a new page

  // A trusted click also gives the page the user activation that browsers ask for around clipboard
  // writes.
  run(page->click("#copy"));
  ASSERT_TRUE(pump_until([&] { return text_of(page, "#state") != ""; }));
  EXPECT_EQ(text_of(page, "#state"), "copied");
  EXPECT_EQ(run(page->evaluate("() => navigator.clipboard.readText()")), "copied report text 42");
}

TEST_F(CdpFeatures, FileChooserIsAnsweredWithAFile) {
  auto file = profile.path() / "brief.md";
  zv::core::write_file_atomic(file, "# Brief\nline");
  auto page = open("cdp.test", "/upload.html");
  std::optional<std::string> accept;
  int choosers = 0;
  // The handler is a plain function, so the awaiting is done in a spawned coroutine. That
  // coroutine copies the chooser, whose parameter is gone once the handler returns; the locals it
  // refers to stay alive in the test body.
  page->on_filechooser([&](cdp::FileChooser chooser) {
    ++choosers;
    asio::co_spawn(
        zv::core::loop(),
        [&, chooser]() mutable -> asio::awaitable<void> {
          auto el = co_await chooser.element();
          accept = co_await el->get_attribute("accept");
          std::vector<std::string> files = {file.string()};
          co_await chooser.set_files(files);
        },
        asio::detached);
  });
  run(page->click("#attach"));
  ASSERT_TRUE(pump_until([&] { return text_of(page, "#files") != ""; }));
  EXPECT_EQ(text_of(page, "#files"), "brief.md:# Brief\nline");
  // The attribute is read before the files are set, so it is already there once the page shows the
  // file's text.
  EXPECT_EQ(accept, std::optional<std::string>(".md,text/markdown"));
  EXPECT_EQ(choosers, 1);

  // set_input_files gives files straight to the input.
  auto second = profile.path() / "notes.md";
  zv::core::write_file_atomic(second, "notes");
  // Cleared so that the wait below cannot be satisfied by the text of the first upload.
  run(page->evaluate("() => { document.querySelector('#files').textContent = ''; }"));
  run(page->set_input_files("#file", {second.string()}));
  ASSERT_TRUE(pump_until([&] { return text_of(page, "#files") != ""; }));
  EXPECT_EQ(text_of(page, "#files"), "notes.md:notes");

  // Several files only for an input that takes several; the input keeps what it had.
  try {
    run(page->set_input_files("#file", {file.string(), second.string()}));
    // ADD_FAILURE does not return, so the checks after this block still run.
    ADD_FAILURE() << "two files went to a single-file input";
  } catch (const cdp::Error& e) {
    EXPECT_STREQ(e.what(), "Non-multiple file input can only accept single file");
  }
  // The refused call must leave notes.md selected, hence one file and not zero or two.
  EXPECT_EQ(run(page->evaluate("document.querySelector('#file').files.length")), 1);
  run(page->evaluate("() => { document.querySelector('#file').multiple = true; }"));
  run(page->set_input_files("#file", {file.string(), second.string()}));
  EXPECT_EQ(run(page->evaluate("document.querySelector('#file').files.length")), 2);
}

TEST_F(CdpFeatures, DownloadIsSavedUnderItsName) {
  auto page = open("cdp.test", "/download.html");
  cdp::DownloadPtr download;
  page->on_download([&](cdp::DownloadPtr d) { download = d; });
  run(page->click("#dl"));
  ASSERT_TRUE(pump_until([&] { return download != nullptr; }));
  EXPECT_EQ(download->suggested_filename(), "report.md");
  auto path = run(download->path());
  ASSERT_TRUE(path);
  EXPECT_EQ(zv::core::read_file(*path), std::optional<std::string>("# Report\nbody text"));
  // The "saved" folder does not exist yet, so save_as has to create it.
  auto dest = profile.path() / "saved" / download->suggested_filename();
  run(download->save_as(dest));
  EXPECT_EQ(zv::core::read_file(dest), std::optional<std::string>("# Report\nbody text"));
  // The copy was made beside it and renamed: nothing else is left in the folder.
  std::vector<std::string> beside;
  for (const auto& e : std::filesystem::directory_iterator(dest.parent_path()))
    beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"report.md"});
  // This removes the browser's own copy; the check below looks at that path and not at the saved
  // file.
  run(download->delete_());
  EXPECT_FALSE(std::filesystem::exists(*path));
  EXPECT_EQ(run(download->failure()), std::nullopt);
}

TEST_F(CdpFeatures, ScreenshotIsAPngOfTheViewport) {
  auto page = open("cdp.test", "/index.html");
  auto png = run(page->screenshot({.type = "png", .timeout = std::chrono::milliseconds(10000)}));
  // The last read below covers bytes 20 to 23, so the length is checked before any byte is used.
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Reads four bytes, highest first. Each goes through uint8_t because char may be signed, and a
  // byte of 0x80 or more would otherwise spread its sign over the upper bits.
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // A PNG starts with an 8-byte signature, then the IHDR chunk: length at 8, type at 12, width at
  // 16, height at 20. A width of 800 is stored as 00 00 03 20, that is 3 * 256 + 32.
  EXPECT_EQ(be32(16), 800u);
  EXPECT_EQ(be32(20), 600u);
  EXPECT_EQ(page->viewport_size()->width, 800);
}

}  // namespace
