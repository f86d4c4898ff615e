// ChatGPT's extraction ladder on the report fixture and its sandbox frame, in the worker's own
// headless browser with the loopback Anthropic peer as the computer-use model: the page-only
// call (the conversion alone) with its floors and screens, the canvas download's floor, and a
// sources-shaped copy ending the ladder. Time runs at a twentieth.
#include <gmock/gmock.h>

#include <condition_variable>
#include <mutex>

#include "cloud/events.hpp"
#include "control/runtime.hpp"
#include "control/tier_escalation.hpp"
#include "core/clipboard.hpp"
#include "core/text.hpp"
#include "core/naming.hpp"
#include "core/state.hpp"
#include "phases/extraction/chatgpt_ladder.hpp"
#include "phases/extraction/hooks.hpp"
#include "phases/extraction/html_to_markdown.hpp"
#include "browser/extraction_hooks.hpp"
#include "tests/browser/session_harness.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testkit::FixtureServer;
namespace anthropic = peers::anthropic;

const std::string kCiteOpen = "\xEE\x88\x80", kCiteClose = "\xEE\x88\x81";  // U+E200, U+E201

// Holds a model reply on the peer's thread until released.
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

std::string container(const std::string& text) {
  return "<div class=\"canvas-content\"><p>" + text + "</p></div>";
}

// A list of source addresses, `n` lines: a sources panel, not a report.
std::string sources(int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += std::to_string(i + 1) + ". https://example.org/source/" + std::to_string(1000 + i) +
           "/a-cited-page-of-the-report\n";
  return out;
}

class ChatGptLadder : public testkit::BrowserSessionTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(prepare());
    install_extraction_hooks();
    control::_runtime.phase = 2;
    control::reset_tier_escalations();
    core::init_tracks("run_20260101_120000");
    cloud::detail::clear_recent_events();
    open_session(true);
    fresh_peer();
    clock.emplace(20);
  }
  void TearDown() override {
    gate->release();
    clock.reset();
    close_session();
    core::clear_tracks();
    browser::set_extraction_hooks({});
  }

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
  // A reply held until the gate opens (a turn the run never gets to use).
  void push_held(Record action) {
    auto held = anthropic::computer(std::move(action), "Next");
    auto g = gate;
    held.on_answer = [g] { g->wait(); };
    peer->push(held);
  }

  // The report page with `html` and, when `frame` is an object, the sandbox frame showing it
  // (its `html`, `export`, `copy`), in the session's current tab.
  cdp::PagePtr show(const std::string& html, const Record& frame = Record()) {
    const bool framed = frame.is_object();
    server.set_state("report", {{"html", html}, {"frames", framed ? Record::array({"main"}) : Record::array()}});
    server.set_state("sandbox", {{"main", framed ? frame : Record::object()}});
    run(b->navigate(FixtureServer::url("chatgpt.com", "/report.html")));
    auto page = b->page;
    EXPECT_TRUE(testkit::pump_until([&] {
      auto all = page->frames();
      if (all.size() != (framed ? 2u : 1u)) return false;
      for (auto& f : all) {
        try {
          if (run(f->evaluate("() => document.body && document.body.dataset.ready === '1'")) != true)
            return false;
        } catch (const std::exception&) {
          return false;
        }
      }
      return true;
    }));
    return page;
  }

  // The ladder's own lines since `from` (its label's lines; the loop's action lines left out).
  std::vector<std::string> ladder_lines(size_t from, const std::string& label = "ChatGPT") {
    std::vector<std::string> out;
    for (auto& l : lines_since(from))
      if (l.find("] [" + label + "] ") != std::string::npos) out.push_back(l);
    return out;
  }
  // The outcome events, as "type tier length" or "type reason".
  std::vector<std::string> outcomes() {
    std::vector<std::string> out;
    for (auto& e : core::_recent_events.items()) {
      const std::string type = e.value("type", std::string());
      if (type != "wrong_artifact_rejected" && type != "extract_failed") continue;
      EXPECT_EQ(e["phase"], 2);
      EXPECT_EQ(e["agent"], "chatgpt");
      EXPECT_EQ(e["data"]["op"], "finalize_copy");
      if (type == "extract_failed")
        out.push_back(type + " " + e["data"]["reason"].get<std::string>());
      else
        out.push_back(type + " " + e["data"]["tier"].get<std::string>() + " " +
                      std::to_string(e["data"]["length"].get<long long>()));
    }
    return out;
  }

  std::optional<testkit::ScaledClock> clock;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::unique_ptr<peers::AnthropicPeer> peer;
};

const std::string kMiss = "[WARN] [ChatGPT] All extraction methods failed (canvas may not have opened)";
const std::string kFailed = "extract_failed all_methods_returned_empty_or_wrong_artifact";

TEST_F(ChatGptLadder, WithThePageAloneOnlyTheConversionRuns) {
  const std::string cited = std::string(1500, 'c') + kCiteOpen + "cite turn0search3" + kCiteClose +
                            std::string(600, 'd');
  std::string sidebar_html =
      "<div class=\"canvas-content\"><p>New chat</p><p>Search chats</p><p>Projects</p><p>Recents</p>";
  for (int i = 0; i < 80; ++i) sidebar_html += "<p>Past chat number " + std::to_string(i) + " on a topic</p>";
  sidebar_html += "</div>";
  const std::string sidebar_md = html_to_markdown(sidebar_html);
  const std::string sn = std::to_string(core::char_count(sidebar_md));
  struct Case {
    const char* what;
    std::string html;
    bool with_browser;  // a browser but no client: still the conversion alone
    std::string result;
    std::vector<std::string> lines;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"2001 characters", container(std::string(2001, 'a')), false, std::string(2001, 'a'),
       {"[INFO] [ChatGPT] Extracted via HTML→MD: 2001 chars",
        "[INFO] [ChatGPT] Extracted via T2 HTML→MD (canvas/artifact): 2001 chars"},
       {}},
      {"2000 characters", container(std::string(2000, 'a')), true, "",
       {"[INFO] [ChatGPT] Extracted via HTML→MD: 2000 chars", kMiss},
       {kFailed}},
      {"citation runs, counted after they go", container(cited), false,
       std::string(1500, 'c') + std::string(600, 'd'),
       {"[INFO] [ChatGPT] Extracted via HTML→MD: 2119 chars",
        "[INFO] [ChatGPT] Extracted via T2 HTML→MD (canvas/artifact): 2100 chars"},
       {}},
      {"a navigation sidebar", sidebar_html, false, "",
       {"[INFO] [ChatGPT] Extracted via HTML→MD: " + sn + " chars",
        "[WARN] [ChatGPT] T2 HTML→MD looks-like-nav-sidebar (" + sn + " chars) — falling to Tier 3", kMiss},
       {kFailed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cloud::detail::clear_recent_events();
    auto page = show(c.html);
    const size_t from = lines().size();
    EXPECT_EQ(run(extract_chatgpt_response(page, c.with_browser ? b : nullptr, nullptr)), c.result);
    EXPECT_EQ(ladder_lines(from), c.lines);
    EXPECT_EQ(outcomes(), c.events);
  }
  EXPECT_EQ(peer->request_count(), 0u);
}

TEST_F(ChatGptLadder, ASourcesShapedConversionIsRejectedWithItsEvent) {
  // The screens read what the converter writes: "- \[x] …" checklist lines, addresses as
  // list items at any length, and links whose text is their address.
  auto address = [](int i) {
    return "https://example.org/source/" + std::to_string(1000 + i) + "/a-cited-page-of-the-report";
  };
  auto list = [&](const char* tag, int n, bool linked) {
    std::string html = std::string("<div class=\"canvas-content\"><") + tag + ">";
    for (int i = 0; i < n; ++i)
      html += "<li>" + (linked ? "<a href=\"" + address(i) + "\">" + address(i) + "</a>" : address(i)) + "</li>";
    return html + "</" + tag + "></div>";
  };
  std::string checklist = "<div class=\"canvas-content\"><p>Research progress</p><ul>";
  for (int i = 0; i < 60; ++i)
    checklist += "<li>[" + std::string(i % 3 ? "x" : " ") + "] Read source number " + std::to_string(i) + " on the topic</li>";
  checklist += "</ul></div>";
  std::string paragraph;
  for (int i = 0; i < 8; ++i) paragraph += "The measured values rose steadily over the period studied. ";
  std::string report = "<div class=\"canvas-content\">";
  for (int i = 1; i <= 4; ++i)
    report += "<h2>Finding " + std::to_string(i) + "</h2><p>" + paragraph + "</p>";
  report += "<h2>Sources</h2><ol>";
  for (int i = 0; i < 40; ++i) report += "<li><a href=\"" + address(i) + "\">" + address(i) + "</a></li>";
  report += "</ol></div>";
  struct Case {
    const char* what;
    std::string html;
    bool rejected;
  };
  const Case cases[] = {
      {"40 numbered addresses", list("ol", 40, false), true},
      {"a checklist, its markers escaped", checklist, true},
      {"60 bare addresses", list("ul", 60, false), true},
      {"60 linked addresses", list("ul", 60, true), true},
      {"a report with a sources section of 40 linked addresses", report, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cloud::detail::clear_recent_events();
    auto page = show(c.html);
    const size_t from = lines().size();
    const std::string md = html_to_markdown(c.html);
    const std::string n = std::to_string(core::char_count(md));
    if (!c.rejected) {
      EXPECT_EQ(run(extract_chatgpt_response(page)), md);
      EXPECT_THAT(ladder_lines(from),
                  ElementsAre("[INFO] [ChatGPT] Extracted via HTML→MD: " + n + " chars",
                              "[INFO] [ChatGPT] Extracted via T2 HTML→MD (canvas/artifact): " + n + " chars"));
      EXPECT_THAT(outcomes(), ElementsAre());
      continue;
    }
    EXPECT_GT(core::char_count(md), 2000u);
    EXPECT_EQ(run(extract_chatgpt_response(page)), "");
    EXPECT_THAT(ladder_lines(from),
                ElementsAre("[INFO] [ChatGPT] Extracted via HTML→MD: " + n + " chars",
                            "[WARN] [ChatGPT] T2 HTML→MD wrong-artifact (" + n +
                                " chars source-panel-shape) — falling to Tier 3",
                            kMiss));
    EXPECT_THAT(outcomes(), ElementsAre("wrong_artifact_rejected dom_html_md " + n, kFailed));
  }
}

TEST_F(ChatGptLadder, TheCanvasDownloadTakesFiveHundredAndFallsSilentlyBelow) {
  const std::string report(2100, 'r');
  for (size_t len : {500u, 499u}) {
    SCOPED_TRACE(len);
    cloud::detail::clear_recent_events();
    fresh_peer();
    const std::string file(len, 'm');
    auto page = show("", {{"html", container(report)}, {"export", file}});
    peer->push(anthropic::computer(anthropic::left_click(120, 40), "Export to Markdown"));
    push_held(anthropic::left_click(700, 700));
    auto c = client();
    const size_t from = lines().size();
    const std::string got = run(extract_chatgpt_response(page, b, &c));
    if (len == 500) {
      EXPECT_EQ(got, file);
      EXPECT_THAT(ladder_lines(from),
                  ElementsAre("[INFO] [ChatGPT] CUA download captured 500 chars (cua_completed=False)",
                              "[INFO] [ChatGPT] Extracted via T1 CUA download (Export to Markdown): 500 chars"));
    } else {
      EXPECT_EQ(got, report);  // the frame's container
      auto l = ladder_lines(from);
      ASSERT_GE(l.size(), 2u);
      EXPECT_EQ(l.front(), "[WARN] [ChatGPT] CUA download: captured 499 chars < min 500 (cua_completed=False)");
      EXPECT_EQ(l.back(), "[INFO] [ChatGPT] Extracted via T2 HTML→MD (canvas/artifact): 2100 chars");
    }
    EXPECT_TRUE(outcomes().empty());
    // The mission went out as the ladder words it.
    auto req = peer->requests().front().json;
    EXPECT_THAT(req["messages"][0].dump(),
                ::testing::HasSubstr("Close any open side panel, open the canvas, then click the "
                                     "download icon and choose Export to Markdown."));
  }
}

// The canvas's toolbar holds its Copy control right beside the download control. While another
// worker holds the clipboard lock (between its own copy and its read), the download mission's
// misclick on that Copy control waits for the lock and is not done: nothing reaches the
// clipboard without the lock. The mission ends at its cap and the frame's container is the
// report.
TEST_F(ChatGptLadder, AMisclickOnTheCopyBesideTheDownloadWaitsForTheLock) {
  const std::string report(2100, 'r');
  auto page = show("", {{"html", container(report)}, {"export", std::string(600, 'm')}, {"copy", "the report"}});
  core::ClipboardLock holder = run(core::acquire_clipboard_lock());
  ASSERT_TRUE(holder.held());
  peer->push(anthropic::computer(anthropic::left_click(290, 40), "Opening the download menu"));
  auto c = client();
  const size_t from = lines().size();
  EXPECT_EQ(run(extract_chatgpt_response(page, b, &c)), report);
  cdp::FramePtr frame;
  for (auto& f : page->frames())
    if (f != page->main_frame()) frame = f;
  ASSERT_TRUE(frame);
  EXPECT_EQ(run(frame->evaluate("() => document.body.dataset.copied || ''")), Record(""));
  auto l = ladder_lines(from);
  EXPECT_THAT(l, ::testing::Contains("[WARN] [ChatGPT] The download mission: 'left_click' not done: the mission "
                                     "ended while it waited for the clipboard lock"));
  EXPECT_EQ(l.back(), "[INFO] [ChatGPT] Extracted via T2 HTML→MD (canvas/artifact): 2100 chars");
  EXPECT_EQ(peer->request_count(), 1u);
}

TEST_F(ChatGptLadder, ASourcesShapedCopyEndsTheLadderWithBothEvents) {
  // No download control and no container: the copy is the last way, and it copies a sources
  // list with a citation run in it.
  const std::string copied = sources(24) + kCiteOpen + "cite" + kCiteClose;
  auto page = show("", {{"copy", copied}});
  peer->push(anthropic::text("There is no download control on this page."));  // the download run
  peer->push(anthropic::computer(anthropic::left_click(290, 40), "Copying the report"));
  peer->push(anthropic::text("The report is on the clipboard."));
  auto c = client();
  const size_t from = lines().size();
  EXPECT_EQ(run(extract_chatgpt_response(page, b, &c)), "");
  const std::string n = std::to_string(core::char_count(copied));
  auto l = ladder_lines(from);
  ASSERT_GE(l.size(), 4u);
  EXPECT_EQ(l[0], "[WARN] [ChatGPT] CUA download: no download event within 195000ms (cua_completed=True)");
  EXPECT_THAT(l, ::testing::Contains("[INFO] [ChatGPT] CUA: Tier 3 copy with clipboard hijack"));
  EXPECT_THAT(l, ::testing::Contains("[WARN] [ChatGPT] T3 hijack wrong-artifact (" + n + " chars) — rejecting"));
  EXPECT_EQ(l.back(), kMiss);
  EXPECT_THAT(outcomes(), ElementsAre("wrong_artifact_rejected cua_hijack " + n, kFailed));
  // The copy mission went out with its own words.
  auto reqs = peer->requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_THAT(reqs[1].json["messages"][0].dump(),
              ::testing::HasSubstr("Open the research report document and copy its full content to clipboard."));
}

TEST_F(ChatGptLadder, AClosedTabReachesTheCaller) {
  auto page = show(container(std::string(2001, 'a')));
  auto spare = run(b->new_tab());
  run(page->close());
  EXPECT_ANY_THROW(run(extract_chatgpt_response(page)));
  (void)spare;
}

}  // namespace
}  // namespace zv::phases
