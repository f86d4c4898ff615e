// The computer-use report download in the worker's own headless browser: the loopback
// Anthropic peer clicks the Claude fixture's "Download as Markdown" (or the ChatGPT canvas's
// "Export to Markdown" inside its cross-site frame), and the fixture server's download
// endpoint serves the files, two at once, short, undecodable, or never ending. Time runs at a
// twentieth, so the run's cap, the grace and the finished-file bound pass quickly.
#include <gmock/gmock.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "cdp/types.hpp"
#include "core/clipboard.hpp"
#include "core/fileio.hpp"
#include "phases/extraction/cua_download.hpp"
#include "tests/browser/session_harness.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testkit::FixtureServer;
namespace anthropic = peers::anthropic;
namespace fs = std::filesystem;

// Holds a model reply on the peer's thread until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lk(m);
    cv.wait_for(lk, 60s, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lk(m);
      open = true;
    }
    cv.notify_all();
  }
};

std::string url_escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The query of /__fixture/download for `name` with `body`.
std::string file(const std::string& name, const std::string& body, const std::string& more = "") {
  return "name=" + url_escape(name) + "&body=" + url_escape(body) + more;
}

asio::awaitable<void> start_more(cdp::PagePtr page) {
  co_await page->evaluate("() => window.startMore()");
}

class CuaDownload : public testkit::BrowserSessionTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(prepare());
    open_session(true);
    fresh_peer();
    clock.emplace(20);
  }
  void TearDown() override {
    gate->release();
    clock.reset();
    close_session();
  }

  // A model of its own for each run: a reply a run left unasked never reaches the next one.
  void fresh_peer() {
    gate->release();
    peer.reset();
    gate = std::make_shared<Gate>();
    peer = std::make_unique<peers::AnthropicPeer>();
    peer->require_key(testkit::kPeerKey);
  }
  core::llm::AnthropicClient client() {
    core::llm::AnthropicOptions o;
    o.base_url = peer->url();
    return core::llm::AnthropicClient(testkit::kPeerKey, o);
  }
  // This routine's own lines since `from` (the loop's action lines left out).
  std::vector<std::string> own_lines(size_t from) {
    std::vector<std::string> out;
    for (auto& l : lines_since(from))
      if (l.find("CUA download") != std::string::npos) out.push_back(l);
    return out;
  }

  // The Claude fixture whose menu item starts `downloads`; the current tab shows it.
  cdp::PagePtr show_claude(Record downloads, Record more = Record::array()) {
    server.set_state("claude-download", {{"downloads", std::move(downloads)}, {"more", std::move(more)}});
    run(b->navigate(FixtureServer::url("claude.ai", "/download.html")));
    return b->page;
  }
  // The model opens the menu and clicks its item; its next turn, a click on the page's other
  // control, is held until the test opens the gate.
  void script_download_clicks() {
    peer->push(anthropic::computer(anthropic::left_click(700, 36), "Opening the download menu"));
    peer->push(anthropic::computer(anthropic::left_click(700, 76), "Download as Markdown"));
    hold_click_on_other();
  }
  void hold_click_on_other() {
    auto held = anthropic::computer(anthropic::left_click(360, 420), "Clicking on");
    auto g = gate;
    held.on_answer = [g] { g->wait(); };
    peer->push(held);
  }
  std::string call(cdp::PagePtr page, CuaDownloadOptions o = {}, const std::string& label = "Claude") {
    auto c = client();
    return run(_extract_via_cua_download(page, b, &c, label, "Download the report.",
                                         "Click Download as Markdown.", o));
  }
  int counter(const cdp::PagePtr& page, const std::string& key) {
    return std::stoi(run(page->evaluate("() => document.body.dataset." + key)).get<std::string>());
  }
  // What is left in the downloads folder once the browser has settled. A cancelled download
  // ends in the browser's own time (the cancel's answer is not awaited) and its partial file
  // goes with it, so this waits on the loop, which carries the cancel to the browser, for the
  // folder to empty, up to a browser command's bound.
  std::vector<std::string> files_left() {
    return run([this]() -> asio::awaitable<std::vector<std::string>> {
      asio::steady_timer tick(co_await asio::this_coro::executor);
      const auto until = std::chrono::steady_clock::now() + cdp::kDefaultCommandTimeout;
      std::vector<std::string> left = files_now();
      while (!left.empty() && std::chrono::steady_clock::now() < until) {
        tick.expires_after(std::chrono::milliseconds(20));
        co_await tick.async_wait(asio::use_awaitable);
        left = files_now();
      }
      co_return left;
    }());
  }
  std::vector<std::string> files_now() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(b->context->downloads_dir(), ec))
      out.push_back(e.path().filename().string());
    return out;
  }

  std::optional<testkit::ScaledClock> clock;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::unique_ptr<peers::AnthropicPeer> peer;
};

TEST_F(CuaDownload, WithoutABrowserOrAClientNothingIsTouched) {
  auto report = show_claude(Record::array());
  auto other = run(b->new_tab());
  ASSERT_EQ(b->page, other);
  auto c = client();
  const size_t from = lines().size();
  EXPECT_EQ(run(_extract_via_cua_download(report, b, nullptr, "Claude", "p", "m")), "");
  EXPECT_EQ(run(_extract_via_cua_download(report, nullptr, &c, "Claude", "p", "m")), "");
  EXPECT_TRUE(lines_since(from).empty());
  EXPECT_EQ(b->page, other);  // the report's tab was never made current
  EXPECT_EQ(peer->request_count(), 0u);
}

TEST_F(CuaDownload, ATabThatCannotBeMadeCurrentGivesEmptyText) {
  auto report = show_claude(Record::array());
  auto spare = run(b->new_tab());
  run(report->close());
  const size_t from = lines().size();
  EXPECT_EQ(call(report), "");
  auto l = lines_since(from);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_THAT(l[0], ::testing::StartsWith("[WARN] [Claude] CUA download: switch_to_page failed: "));
  EXPECT_EQ(peer->request_count(), 0u);
  (void)spare;
}

TEST_F(CuaDownload, TheFirstDownloadWinsTheSecondIsDeletedAndNoFileIsLeft) {
  // The first file's body is held until the second download has begun, and the second only
  // starts once the first has: the order of both is fixed, and both land during the call.
  const std::string first = "# Report\n\n" + std::string(600, 'a') + "\n";
  auto page = show_claude(Record::array({file("report.md", first, "&hold=first")}),
                          Record::array({file("second.md", std::string(900, 'b'))}));
  std::vector<std::string> names;
  page->on_download([&, page](cdp::DownloadPtr d) {
    names.push_back(d->suggested_filename());
    if (names.size() == 1) core::Task::start(start_more(page));
    if (names.size() == 2) server.release("first");
  });
  script_download_clicks();
  const size_t from = lines().size();
  EXPECT_EQ(call(page), first);
  EXPECT_THAT(own_lines(from),
              ElementsAre("[INFO] [Claude] CUA download captured 611 chars (cua_completed=False)"));
  EXPECT_THAT(names, ElementsAre("report.md", "second.md"));
  EXPECT_EQ(counter(page, "itemClicks"), 1);
  EXPECT_EQ(counter(page, "otherClicks"), 0);  // the held turn's click never happens
  EXPECT_THAT(files_left(), ::testing::IsEmpty());
  // The run went out with the mission as given.
  auto req = peer->requests().front().json;
  EXPECT_EQ(req["system"].dump(), Record("Download the report.").dump());
  EXPECT_THAT(req["messages"][0].dump(), ::testing::HasSubstr("Click Download as Markdown."));
}

TEST_F(CuaDownload, NoClickIsMadeOnceTheDownloadHasLanded) {
  auto page = show_claude(Record::array({file("report.md", std::string(700, 'r'))}));
  script_download_clicks();
  // The held turn is answered as soon as the download lands, racing the cancellation: the
  // abort flag still keeps its click from happening.
  auto g = gate;
  page->on_download([g](cdp::DownloadPtr) { g->release(); });
  EXPECT_EQ(call(page), std::string(700, 'r'));
  EXPECT_EQ(counter(page, "otherClicks"), 0);
  EXPECT_THAT(files_left(), ::testing::IsEmpty());
}

TEST_F(CuaDownload, ADownloadLandingInTheGraceAfterTheRunIsRead) {
  auto page = show_claude(Record::array({file("late.md", std::string(520, 'l'))}));
  peer->push(anthropic::text("I clicked Download; the file is on its way."));
  // The grace is the only wait of 15 s: the download starts inside it, after the run ended.
  auto landed = std::make_shared<core::Event>();
  page->on_download([landed](cdp::DownloadPtr) { landed->set(); });
  bool started = false;
  clock->on_sleep = [&](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
    if (d != kCuaDownloadGrace || started) co_return;
    started = true;
    co_await page->evaluate("() => window.startDownloads()");
    co_await landed->wait();
  };
  const size_t from = lines().size();
  EXPECT_EQ(call(page), std::string(520, 'l'));
  EXPECT_TRUE(started);
  EXPECT_THAT(own_lines(from),
              ElementsAre("[INFO] [Claude] CUA download captured 520 chars (cua_completed=True)"));
  EXPECT_THAT(files_left(), ::testing::IsEmpty());
}

TEST_F(CuaDownload, ARunPastItsCapThenNoDownloadTakesTheGraceAndGivesUp) {
  auto page = show_claude(Record::array());
  peer->push(anthropic::text("too late").after(120s));
  CuaDownloadOptions o;
  o.cua_timeout_s = 3.0;
  o.download_timeout_ms = 18000;
  const size_t from = lines().size();
  EXPECT_EQ(call(page, o), "");
  EXPECT_THAT(own_lines(from),
              ElementsAre("[WARN] [Claude] CUA download: CUA timed out after 3.0s",
                          "[WARN] [Claude] CUA download: no download event within 18000ms "
                          "(cua_completed=False)"));
  EXPECT_EQ(clock->count(kCuaDownloadGrace), 1u);
}

// A mission sent beside a Copy control, while another worker keeps the clipboard lock past the
// mission's cap: its first click waits for the lock, the cap ends that wait, the click is not
// done, and the wait is a give-up in the calling tier's tally, as with every other guard.
TEST_F(CuaDownload, AMissionBesideACopyControlTellsItsTierEveryLockWaitThatGaveUp) {
  auto page = show_claude(Record::array({file("report.md", std::string(700, 'r'))}));
  core::ClipboardLock holder = run(core::acquire_clipboard_lock());
  ASSERT_TRUE(holder.held());
  script_download_clicks();
  auto waits = std::make_shared<core::ClipboardWaits>();
  CuaDownloadOptions o;
  o.cua_timeout_s = 40.0;  // two seconds at this clock: the first turn comes well inside it
  o.download_timeout_ms = 60000;
  o.beside_copy_control = true;
  o.clipboard_waits = waits;
  const size_t from = lines().size();
  EXPECT_EQ(call(page, o), "");
  EXPECT_EQ(waits->give_ups, 1);
  EXPECT_GT(waits->longest, std::chrono::steady_clock::duration::zero());
  EXPECT_THAT(lines_since(from),
              ::testing::Contains("[WARN] [Claude] The download mission: 'left_click' not done: the mission ended "
                                  "while it waited for the clipboard lock"));
  EXPECT_EQ(counter(page, "itemClicks"), 0);
}

TEST_F(CuaDownload, AStalledDownloadEndsAtItsBoundAndIsCancelled) {
  auto page = show_claude(Record::array({file("slow.md", "# Partial", "&stall=1")}));
  script_download_clicks();
  const size_t from = lines().size();
  EXPECT_EQ(call(page), "");
  EXPECT_THAT(own_lines(from),
              ElementsAre("[WARN] [Claude] CUA download: file read failed: the download did not "
                          "finish within 60s"));
  EXPECT_EQ(clock->count(kCuaDownloadFinishBound), 1u);
  EXPECT_THAT(files_left(), ::testing::IsEmpty());
}

asio::awaitable<void> discard_text(asio::awaitable<std::string> aw) { (void)co_await std::move(aw); }

TEST_F(CuaDownload, ACancelledCallStillCleansUp) {
  auto page = show_claude(Record::array({file("slow.md", "# Partial", "&stall=1")}));
  script_download_clicks();
  auto c = client();
  core::Task call_task;
  // The caller gives up as soon as the download has begun, while it cannot finish.
  page->on_download([&](cdp::DownloadPtr) { call_task.cancel(); });
  call_task = core::Task::start(discard_text(_extract_via_cua_download(
      page, b, &c, "Claude", "Download the report.", "Click Download as Markdown.")));
  run(call_task.wait());
  EXPECT_TRUE(call_task.cancelled());
  EXPECT_THAT(files_left(), ::testing::IsEmpty());
}

TEST_F(CuaDownload, TheFileIsReadAsTextWhateverItHolds) {
  struct Case {
    const char* what;
    std::string query;
    long long min_chars;
    std::string text;  // the result
    std::string line;
  };
  const std::string e_acute = "\xC3\xA9";
  std::string five_hundred, four_ninety_nine;
  for (int i = 0; i < 500; ++i) five_hundred += e_acute;
  four_ninety_nine = five_hundred.substr(2);
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"exactly min_chars characters (1000 bytes)", file("r.md", e_acute, "&repeat=500"), 500,
       five_hundred, "[INFO] [Claude] CUA download captured 500 chars (cua_completed=False)"},
      {"one character fewer", file("r.md", e_acute, "&repeat=499"), 500, "",
       "[WARN] [Claude] CUA download: captured 499 chars < min 500 (cua_completed=False)"},
      {"an empty file with no floor", file("r.md", ""), 0, "",
       "[WARN] [Claude] CUA download: captured 0 chars < min 0 (cua_completed=False)"},
      {"bytes that are not UTF-8", "name=r.md&hex=41FF42C3", 4, "A" + fffd + "B" + fffd,
       "[INFO] [Claude] CUA download captured 4 chars (cua_completed=False)"},
      {"a PDF chosen by mistake", "name=report.pdf&type=application/pdf&hex=255044462D312E340A25E2E3CFD30A", 0,
       "%PDF-1.4\n%" + fffd + fffd + fffd + fffd + "\n",
       "[INFO] [Claude] CUA download captured 15 chars (cua_completed=False)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto page = show_claude(Record::array({c.query}));
    fresh_peer();
    script_download_clicks();
    CuaDownloadOptions o;
    o.min_chars = c.min_chars;
    const size_t from = lines().size();
    EXPECT_EQ(call(page, o), c.text);
    EXPECT_THAT(own_lines(from), ElementsAre(c.line));
    EXPECT_THAT(files_left(), ::testing::IsEmpty());
    gate->release();
  }
}

TEST_F(CuaDownload, ChatGptsExportInsideTheCrossSiteFrameReachesTheTab) {
  const std::string report = "# Deep research\n\n" + std::string(540, 'c');
  server.set_state("report", {{"html", ""}, {"frames", Record::array({"main"})}});
  server.set_state("sandbox", {{"main", {{"export", report}}}});
  run(b->navigate(FixtureServer::url("chatgpt.com", "/report.html")));
  auto page = b->page;
  ASSERT_TRUE(testkit::pump_until([&] {
    auto all = page->frames();
    if (all.size() != 2) return false;
    try {
      return run(all[1]->evaluate("() => !!document.getElementById('export')")) == true;
    } catch (const std::exception&) {
      return false;
    }
  }));
  peer->push(anthropic::computer(anthropic::left_click(120, 40), "Export to Markdown"));
  hold_click_on_other();
  const size_t from = lines().size();
  EXPECT_EQ(call(page, {}, "ChatGPT"), report);
  EXPECT_THAT(own_lines(from),
              ElementsAre("[INFO] [ChatGPT] CUA download captured 557 chars (cua_completed=False)"));
  EXPECT_THAT(files_left(), ::testing::IsEmpty());
}

// The read alone, without a browser.
class ReadMd : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("zv-read-md-" + std::to_string(::getpid()));
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(ReadMd, KeepsTheBytesReplacesWhatIsNotUtf8AndStopsAtTheCap) {
  const auto p = dir / "r.md";
  core::write_file_atomic(p, "line\r\nnext\rlast \xFF\n");
  EXPECT_EQ(_read_md(p), "line\r\nnext\rlast \xEF\xBF\xBD\n");
  core::write_file_atomic(p, "");
  fs::resize_file(p, kCuaDownloadReadCap);  // exactly the cap: read whole
  EXPECT_EQ(_read_md(p).size(), kCuaDownloadReadCap);
  fs::resize_file(p, kCuaDownloadReadCap + 1);
  try {
    (void)_read_md(p);
    ADD_FAILURE() << "a file over the cap was read";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the file holds 67108865 bytes, more than 67108864");
  }
  EXPECT_THROW((void)_read_md(dir / "missing.md"), std::runtime_error);
}

}  // namespace
}  // namespace zv::phases
