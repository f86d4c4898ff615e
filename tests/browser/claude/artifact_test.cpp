// Claude's artifact cards and panel on the claude.ai artifact fixture: count and click, frame
// targets, the panel read, the state probe, the close and the miss snapshot.
#include <gmock/gmock.h>

#include <thread>
#include <vector>

#include "browser/claude/artifact.hpp"
#include "browser/claude/artifact_scripts.hpp"
#include "tests/browser/claude/artifact_page.hpp"
#include "tests/core/capture.hpp"

using zv::Record;
using namespace zv::browser;
namespace cdp = zv::cdp;
using namespace zv::browser::claude;
using namespace std::chrono_literals;
using zv::core::test::captured;
using zv::core::test::log_tails;

namespace {

// Checks how artifact cards are counted and clicked and how the panel is read, probed, closed and
// logged, on a page drawn from a state record. Small string builders such as this one make the
// HTML, `show()` opens it in a fresh tab and waits for its frames, and a test then compares
// results with page counters and log lines. Most reads use a conversion double that records its
// input, and a clock that shortens pauses while noting the time asked. Hooks and observers are
// process-wide and are cleared in the base fixture's TearDown.
std::string card(const std::string& attrs, const std::string& text, const std::string& id = "") {
  return "<button class=\"card\" data-opens=\"panel\" " + attrs +
         (id.empty() ? "" : " id=\"" + id + "\"") + ">" + text + "</button>";
}
// The cards get the ids c0, c1 and so on in page order, so a test can tell from the id which index
// a click reached.
std::string cards(int n, const std::string& attrs = "data-testid=\"artifact-card\"") {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += card(attrs, "Report part " + std::to_string(i), "c" + std::to_string(i));
  return out;
}
// Repeats a whole string, which the count-and-character constructor of std::string cannot do; the
// snapshot test uses it for markup.
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}
// Drops blank entries so that tests can assert an exact number of log lines.
std::vector<std::string> non_empty(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (auto& l : lines)
    if (!l.empty()) out.push_back(l);
  return out;
}

class ClaudeArtifact : public zv::testkit::ClaudeArtifactTest {};

// Counting and clicking must agree on what a card is. For each page a count of 0 has to go with a
// click that hits nothing, and a positive count with one that lands.
TEST_F(ClaudeArtifact, CardsCountedAndClickedByTheSameList) {
  const std::string brief =
      card("data-testid=\"artifact-preview-brief\"", "Research brief", "brief");
  // In the tiny-card row the first selector matches a 12-pixel button that does not count, yet
  // that match still keeps the later selector's visible card from being considered, so the total
  // is 0.
  struct Case {
    const char* name;
    Record state;
    long long count;
  } cases[] = {
      {"a brief card in the user's message", {{"user", "Please research. " + brief}}, 0},
      {"a file-named assistant card", {{"chat", card("data-testid=\"artifact-card\"", "notes.md")}},
       0},
      {"an open-file label", {{"chat", card("data-testid=\"artifact-card\" aria-label=\"Open file notes\"", "Notes")}}, 0},
      {"three cards", {{"chat", cards(3)}}, 3},
      {"tiny cards of the first selector hide later ones",
       {{"chat", card("data-testid=\"artifact-card\" style=\"width:12px;height:12px;padding:0\"", "") +
                     card("class=\"artifact-card\" data-x=\"1\"", "Visible card")}},
       0},
      {"the callout alone", {{"chat", card("", "Research complete · 42 sources")}}, 1},
      {"the report-ready callout", {{"chat", card("", "Boom! Your research report is ready")}}, 1},
      {"the callout beside a real card",
       {{"chat", card("", "Research complete · 42 sources") + cards(1)}}, 1},
      {"a card in a dialog",
       {{"extra", "<div role=\"dialog\"><div class=\"font-claude-message\">" + cards(1) +
                      "</div></div>"}},
       0},
      {"a card in the sidebar",
       {{"extra", "<div class=\"Sidebar-rows\"><div class=\"font-claude-message\">" + cards(1) +
                      "</div></div>"}},
       0},
      {"a card outside any message (second pass)", {{"extra", cards(2)}}, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = show(c.state);
    EXPECT_EQ(run(_count_claude_artifacts(page)), c.count);
    Record clicked = run(_click_claude_artifact(page, 0));
    // A hit returns an object describing the click and a miss returns a plain value, so the type
    // alone tells them apart.
    EXPECT_EQ(clicked.is_object(), c.count > 0) << clicked.dump();
    // The page keeps its own click counter, which confirms that the event arrived, or that none
    // did, independently of the returned value.
    EXPECT_EQ(body(page)["clicks"], c.count > 0 ? "1" : "0");
    // The row is picked by a word in its name, so renaming it would silently drop this check that
    // the user's own card stayed untouched.
    if (std::string(c.name).find("brief") != std::string::npos) {
      EXPECT_EQ(eval(page, "() => document.getElementById('brief').dataset.clicked || '0'"), "0");
    }
  }
}

TEST_F(ClaudeArtifact, ClickIndexesCountFromEitherEnd) {
  // With three cards the valid indexes are 0 to 2 from the front and -1 to -3 from the back.
  auto page = show({{"chat", cards(3)}});
  EXPECT_EQ(run(_count_claude_artifacts(page)), 3);
  const std::string clicked_ids =
      "() => [...document.querySelectorAll('[data-clicked]')].map((e) => e.id + ':' + "
      "e.dataset.clicked).join(',')";

  Record box = run(_click_claude_artifact(page, 2));
  ASSERT_TRUE(box.is_object());
  // The expected centre is read from the live layout rather than written down, since card
  // positions depend on fonts and spacing.
  Record rect = eval(page,
                     "() => { const r = document.getElementById('c2').getBoundingClientRect();"
                     " return {cx: r.left + r.width / 2, cy: r.top + r.height / 2}; }");
  EXPECT_EQ(box["cx"], rect["cx"]);
  EXPECT_EQ(box["cy"], rect["cy"]);
  EXPECT_EQ(box["vw"], 1280);
  EXPECT_EQ(box["vh"], 800);
  // The whole sequence has to arrive in this order, for handlers that listen to pointer or mouse
  // events rather than to the click.
  EXPECT_EQ(body(page)["events"], "pointerdown,mousedown,pointerup,mouseup,click");

  EXPECT_TRUE(run(_click_claude_artifact(page, -1)).is_object());
  // Index 2 and index -1 name the same card, so c2 carries two clicks and no other card appears in
  // the list.
  EXPECT_EQ(eval(page, clicked_ids), "c2:2");
  // These are the first indexes past either end of three cards. They must give false rather than
  // wrap round or clamp to the nearest card.
  for (int index : {3, -4}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(run(_click_claude_artifact(page, index)), false);
  }
  EXPECT_EQ(eval(page, clicked_ids), "c2:2");
}

TEST_F(ClaudeArtifact, AClosedTabGivesTheNeutralValuesWithTheirLines) {
  auto page = show({{"chat", cards(1)}});
  run(page->close());
  // The starting values differ from the expected neutral ones, so the checks below fail if a call
  // throws or leaves its result unset.
  long long n = -1;
  Record clicked, state;
  std::string read = "x";
  auto out = captured([&] {
    n = run(_count_claude_artifacts(page));
    clicked = run(_click_claude_artifact(page));
    state = run(_claude_artifact_panel_state(page));
    read = run(_read_claude_artifact_panel(page));
    run(_close_claude_artifact_panel(page));
  });
  EXPECT_EQ(n, 0);
  EXPECT_EQ(clicked, false);
  // The neutral state is an empty object, not null, so a caller can still look for keys in it.
  EXPECT_EQ(state, Record::object());
  EXPECT_EQ(read, "");
  auto lines = non_empty(log_tails(out));
  // The read's evaluations fail target by target, which counts as nothing found: no line.
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_THAT(lines[0], ::testing::StartsWith("[WARN] Artifact count failed: "));
  EXPECT_THAT(lines[1], ::testing::StartsWith("[WARN] Artifact click failed: "));
}

// The address check needs nothing but a string, so this test runs without a browser or the page
// fixture.
TEST(ClaudeArtifactFrames, AddressTest) {
  struct Case {
    const char* url;
    bool kept;
  } cases[] = {
      {"", true},
      {"about:blank", true},
      {"about:srcdoc", true},
      {"blob:https://elsewhere.test/1234", true},
      {"https://claude.ai/artifacts/1", true},
      {"https://x.claude.site/frame", true},
      {"https://sandbox.anthropic.example/frame", true},
      {"https://elsewhere.test/frame.html", false},
      {"https://chatgpt.com/c/1", false},
  };
  // Empty and about: addresses are kept because frames filled by script or srcdoc have no address
  // of their own. A blob: address is kept even when the origin inside it belongs to an unrelated
  // host.
  for (auto& c : cases) EXPECT_EQ(_is_claude_artifact_frame_url(c.url), c.kept) << c.url;
}

TEST_F(ClaudeArtifact, FrameTargetsPageFirstThenTheChosenFrames) {
  Record frames = Record::array({
      {{"kind", "srcdoc"}, {"html", "<p>srcdoc</p>"}},
      src_frame("elsewhere.test", "<p>unrelated</p>"),
      {{"kind", "blob"}, {"html", "<p>blob</p>"}},
      src_frame("claude.site", "<p>published host</p>"),
      {{"kind", "nosrc"}, {"html", "<p>written</p>"}},
  });
  // The address test ignores case: the maker's name in capitals in a query keeps this one.
  Record loud = {{"kind", "src"},
                 {"src", zv::testkit::FixtureServer::url("elsewhere.test", "/frame.html?via=ANTHROPIC")}};
  frames.push_back(loud);
  auto page = show({{"panel_open", true}, {"frames", frames}}, frames.size());
  auto targets = _claude_artifact_frame_targets(page);
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(targets[0], page->main_frame());
  // Each kept frame is reduced to a label. An address that fits no label is stored as it is, so a
  // frame that should have been left out shows up by name in the failure.
  std::vector<std::string> kinds;
  for (size_t i = 1; i < targets.size(); ++i) {
    EXPECT_NE(targets[i], page->main_frame());
    std::string url = targets[i]->url();
    if (url == "about:srcdoc")
      kinds.push_back("srcdoc");
    else if (url.rfind("blob:", 0) == 0)
      kinds.push_back("blob");
    else if (url.find("claude.site") != std::string::npos)
      kinds.push_back("claude.site");
    else if (url.find("ANTHROPIC") != std::string::npos)
      kinds.push_back("maker");
    else if (url.empty() || url == "about:blank")
      kinds.push_back("nosrc");
    else
      kinds.push_back(url);
  }
  // Six frames were mounted and five remain, in mount order; the one on the unrelated host is
  // gone.
  EXPECT_THAT(kinds, ::testing::ElementsAre("srcdoc", "blob", "claude.site", "nosrc", "maker"));
}

// A panel read's content: `n` characters of plain text in the named content element.
std::string content_of(size_t n, const std::string& mark = "x") {
  // The count repeats `mark`, so it equals the text length just for a one-character mark. A
  // converter receives this text without the surrounding div.
  return "<div data-testid=\"artifact-content\">" + repeat(mark, n) + "</div>";
}

// Both limits are exclusive: HTML must be longer than 200 characters to be converted, and the
// Markdown longer than 100 to be accepted.
TEST_F(ClaudeArtifact, ReadConvertsOnlyHtmlOverTwoHundredAndMarkdownOverAHundred) {
  zv::testkit::RecordingClock clock;
  convert_with([](const std::string& html) {
    // The page's HTML gives Markdown of exactly 100 characters, the frame's of 101.
    return std::string(html.find("FRAME") != std::string::npos ? 101 : 100, 'm');
  });
  struct Case {
    const char* name;
    Record state;
    size_t frames;
    // Two conversions arise in two ways. In the second row the page's 201 characters are converted
    // once in each of two passes, giving 100 characters both times. In the third a single pass
    // converts the page, rejects its 100, and goes on to the frame, whose 101 are taken.
    size_t conversions;
    std::string result;
  } cases[] = {
      {"HTML of 200 characters is not converted",
       {{"panel_open", true}, {"panel", content_of(200)}}, 0, 0, std::string(200, 'x')},
      {"HTML of 201 characters is converted, Markdown of 100 is not taken",
       {{"panel_open", true}, {"panel", content_of(201)}}, 0, 2, std::string(201, 'x')},
      {"the next target's Markdown of 101 is",
       {{"panel_open", true},
        {"panel", content_of(201)},
        {"frames", Record::array({{{"kind", "srcdoc"},
                                   {"html", "<main>FRAME " + std::string(300, 'f') + "</main>"}}})}},
       1, 2, std::string(101, 'm')},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The double appends to this list across rows, so it is emptied before each count.
    converted.clear();
    auto page = show(c.state, c.frames);
    std::string md;
    auto out = captured([&] { md = run(_read_claude_artifact_panel(page)); });
    EXPECT_EQ(md, c.result);
    EXPECT_EQ(converted.size(), c.conversions);
    auto lines = non_empty(log_tails(out));
    // The first letter tells the source of the text: x is the panel's plain text and m is what the
    // converter returned.
    if (c.result[0] == 'x') {
      // Both passes missed: the plain text, with exactly one line saying so.
      EXPECT_THAT(lines, ::testing::ElementsAre(
                             "[WARN] [Claude] Artifact panel innerText fallback fired — markdown "
                             "structure lost. Saved doc will render as plain text."));
    } else {
      EXPECT_TRUE(lines.empty()) << out;
    }
  }
}

TEST_F(ClaudeArtifact, ReadFindsContentWhereverItIsMounted) {
  zv::testkit::RecordingClock clock;
  convert_with([](const std::string& html) { return "MD " + html; });
  // The 260 letters put the content over the 200-character limit, so each place is tested for
  // being found and not for its size.
  const std::string report = "<h2>Findings</h2><p>" + std::string(260, 'r') + "</p>";
  const std::string in_main = "<main>" + report + "</main>";
  struct Case {
    const char* name;
    Record state;
    size_t frames;
    bool found;
  } cases[] = {
      {"the named panel shape in the page",
       {{"panel_open", true}, {"panel", "<div class=\"prose\">" + report + "</div>"}}, 0, true},
      {"the docked panel without a class",
       {{"panel_open", true}, {"panel_class", ""}, {"panel", "<section>" + report + "</section>"}},
       0, true},
      {"a srcdoc frame", {{"frames", Record::array({{{"kind", "srcdoc"}, {"html", in_main}}})}}, 1,
       true},
      {"a blob frame", {{"frames", Record::array({{{"kind", "blob"}, {"html", in_main}}})}}, 1,
       true},
      {"a frame without a source", {{"frames", Record::array({{{"kind", "nosrc"}, {"html", in_main}}})}},
       1, true},
      {"a frame on the publishing host", {{"frames", Record::array({src_frame("claude.site", in_main)})}},
       1, true},
      {"a frame on an unrelated host",
       {{"frames", Record::array({src_frame("elsewhere.test", in_main)})}}, 1, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = show(c.state, c.frames);
    std::string md;
    auto out = captured([&] { md = run(_read_claude_artifact_panel(page)); });
    // The prefix is added by the conversion double, so it proves that the text came through the
    // converter and not from the plain-text fallback.
    if (c.found) {
      EXPECT_THAT(md, ::testing::StartsWith("MD "));
      EXPECT_THAT(md, ::testing::HasSubstr("Findings"));
    } else {
      // Content on an unrelated host counts as absent, which is not an error and therefore leaves
      // no log line.
      EXPECT_EQ(md, "");
      EXPECT_TRUE(non_empty(log_tails(out)).empty()) << out;
    }
  }
}

TEST_F(ClaudeArtifact, WithThePanelClosedTheChatColumnIsNotRead) {
  // The chat column is a `main` with well over 50 characters; the page never counts its bare
  // containers as panel content. Nothing found: empty text, no line, and the second pass
  // starts at least 1.5 s after the first ended (real time).
  convert_with([](const std::string& html) { return "MD " + html; });
  // No recording clock is made in this test, so the pause between the passes runs at full length.
  auto page = show({{"chat", std::string(400, 'c')}});
  std::vector<std::chrono::steady_clock::time_point> html_runs;
  set_script_observer([&](const cdp::FramePtr&, const std::string& script) {
    // The page is the single target here, so one run of this script stands for one pass.
    if (script == claude::artifact_js::kReadHtml) html_runs.push_back(std::chrono::steady_clock::now());
  });
  std::string md = "x";
  auto out = captured([&] { md = run(_read_claude_artifact_panel(page)); });
  set_script_observer({});
  EXPECT_EQ(md, "");
  EXPECT_TRUE(non_empty(log_tails(out)).empty()) << out;
  EXPECT_TRUE(converted.empty());
  ASSERT_EQ(html_runs.size(), 2u);
  // The interval runs from start to start and so includes the first pass itself, which makes 1500
  // ms a lower bound.
  EXPECT_GE(html_runs[1] - html_runs[0], 1500ms);
}

// The page is taken by value so that the coroutine keeps it alive while suspended. The call goes
// to the page world because `mountLate` is defined by the page's own scripts.
asio::awaitable<void> mount_late(cdp::PagePtr page) {
  co_await eval_script_in_page_world(
      page, "window.mountLate('<div class=\"prose\"><h2>Late</h2><p>" + std::string(260, 'l') +
                "</p></div>')");
}

TEST_F(ClaudeArtifact, LateContentIsFoundByTheSecondPass) {
  zv::testkit::RecordingClock clock;
  convert_with([](const std::string& html) { return "MD " + html; });
  auto page = show({{"panel_open", true}});
  // The content is mounted inside the pause between the passes, so the first pass is sure to miss
  // it and the second to meet it, with no race.
  clock.on_sleep = [page](std::chrono::steady_clock::duration) { return mount_late(page); };
  std::string md = run(_read_claude_artifact_panel(page));
  EXPECT_THAT(md, ::testing::HasSubstr("Late"));
  // The clock records the time asked for, not the shortened wait. One entry means that the read
  // ended after its second pass.
  EXPECT_THAT(clock.sleeps(), ::testing::ElementsAre(1500ms));
  EXPECT_EQ(converted.size(), 1u);
}

TEST_F(ClaudeArtifact, ContentPastSixtyFourKilobytesConvertsOffTheLoop) {
  // Up to the bound the conversion runs on the loop's thread (this one); past it on the
  // blocking pool, so a large artifact holds neither the heartbeat nor the commands.
  zv::testkit::RecordingClock clock;
  std::vector<std::thread::id> threads;
  // The 300 characters returned are over the Markdown limit, so the first conversion is accepted
  // and one thread id is recorded for each read.
  convert_with([&threads](const std::string&) {
    threads.push_back(std::this_thread::get_id());
    return std::string(300, 'm');
  });
  // The bound itself and one byte more are tried, since the bound still belongs to the loop's
  // side.
  for (size_t n : {kConvertOffLoopBytes, kConvertOffLoopBytes + 1}) {
    SCOPED_TRACE(n);
    converted.clear();
    threads.clear();
    auto page = show({{"panel_open", true}, {"panel", content_of(n)}});
    EXPECT_EQ(run(_read_claude_artifact_panel(page)), std::string(300, 'm'));
    ASSERT_EQ(converted.size(), 1u);
    // The converted text has exactly the size chosen, so no wrapping markup pushes the first case
    // over the bound.
    EXPECT_EQ(converted[0].size(), n);
    ASSERT_EQ(threads.size(), 1u);
    // Both sides are booleans: at the bound the ids must match, and one byte past it they must
    // differ.
    EXPECT_EQ(threads[0] == std::this_thread::get_id(), n <= kConvertOffLoopBytes);
  }
}

TEST_F(ClaudeArtifact, AnUnsetConverterWarnsAndThePlainTextStands) {
  zv::testkit::RecordingClock clock;
  // No conversion double is installed here, so the hook stays unset, and 300 characters are enough
  // for a conversion to be attempted.
  auto page = show({{"panel_open", true}, {"panel", content_of(300)}});
  std::string md;
  auto out = captured([&] { md = run(_read_claude_artifact_panel(page)); });
  EXPECT_EQ(md, std::string(300, 'x'));
  auto lines = non_empty(log_tails(out));
  // Each of the two passes warns once about the absent converter, and the fallback adds the third
  // line.
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_EQ(lines[0], "[WARN] HTML-to-Markdown converter not installed — falling back to innerText");
  EXPECT_EQ(lines[1], lines[0]);
  EXPECT_THAT(lines[2], ::testing::HasSubstr("innerText fallback fired"));
}

TEST_F(ClaudeArtifact, AConversionThatRaisesEndsTheRead) {
  zv::testkit::RecordingClock clock;
  // The return type is spelled out because a lambda that does nothing but throw would be deduced
  // to return void, which does not fit the hook.
  convert_with([](const std::string&) -> std::string { throw std::runtime_error("bad markup"); });
  auto page = show({{"panel_open", true}, {"panel", content_of(300)}});
  std::string md = "x";
  auto out = captured([&] { md = run(_read_claude_artifact_panel(page)); });
  EXPECT_EQ(md, "");
  EXPECT_THAT(non_empty(log_tails(out)),
              ::testing::ElementsAre("[WARN] Artifact panel read failed: bad markup"));
  // No pause was taken, so the exception ended the read in its first pass. Neither a second pass
  // nor the plain-text fallback followed.
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(ClaudeArtifact, StateProbeAtTheGatesLimits) {
  const std::string text = std::string(300, 't');
  // Builds a panel without a class, so the probe has to judge it by its box. In the 1280×800
  // window the right edge is left plus width: 740 and 500 give 1240, and 739 and 500 give 1239.
  auto panel = [&](double left, double width, double height, const std::string& content) {
    return Record{{"panel_open", true},
                  {"panel_class", ""},
                  {"panel_box", {{"left", left}, {"top", 0}, {"width", width}, {"height", height}}},
                  {"panel", content}};
  };
  // The rows come mostly in pairs that straddle a limit by a pixel or less. A box that fails
  // reports width and text length as 0 and not as measured.
  struct Case {
    const char* name;
    Record state;
    size_t frames;
    bool open;
    long long width, text_len;  // -1: the panel's own trimmed text length
  } cases[] = {
      {"380 wide, flush right", panel(860, 380, 800, text), 0, true, 380, -1},
      {"379 wide", panel(861, 379, 800, text), 0, false, 0, 0},
      {"960 wide from 281.65", panel(281.65, 960, 800, text), 0, true, 960, -1},
      {"961 wide", panel(280, 961, 800, text), 0, false, 0, 0},
      {"left edge at 281.55", panel(281.55, 960, 800, text), 0, false, 0, 0},
      {"right edge at 1240", panel(740, 500, 800, text), 0, true, 500, -1},
      {"right edge at 1239", panel(739, 500, 800, text), 0, false, 0, 0},
      {"400 tall", panel(740, 500, 400, text), 0, true, 500, -1},
      {"399 tall", panel(740, 500, 399, text), 0, false, 0, 0},
      {"holding the conversation",
       panel(740, 500, 800, "<div class=\"font-claude-message\">" + text + "</div>"), 0, false, 0, 0},
      {"under 40 characters", panel(740, 500, 800, std::string(30, 't')), 0, false, 0, 0},
      {"an iframe 300 wide and 10 characters",
       [&] {
         // A wide enough iframe makes up for short text: nine letters are under the 40-character
         // minimum, yet the panel counts as open with a frame 300 wide.
         Record s = panel(740, 500, 800, std::string(9, 't'));
         s["frames"] = Record::array({{{"kind", "srcdoc"}, {"html", "<p>f</p>"}, {"width", 300}}});
         return s;
       }(),
       1, true, 500, -1},
      {"an iframe 299 wide",
       [&] {
         // One pixel less in the frame's width is the sole difference from the row above, so that
         // alone flips the result.
         Record s = panel(740, 500, 800, std::string(9, 't'));
         s["frames"] = Record::array({{{"kind", "srcdoc"}, {"html", "<p>f</p>"}, {"width", 299}}});
         return s;
       }(),
       1, false, 0, 0},
      {"the main-content wrapper at 288, 992 wide",
       {{"extra", "<div style=\"position:fixed;left:288px;top:0;width:992px;height:800px\">" + text +
                      "</div>"}},
       0, false, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = show(c.state, c.frames);
    Record r = run(_claude_artifact_panel_state(page));
    std::vector<std::string> keys;
    for (auto& [k, v] : r.items()) keys.push_back(k);
    // The list must match exactly, so the four keys are present for closed panels as well, in this
    // order and with nothing added.
    EXPECT_THAT(keys, ::testing::ElementsAre("open", "width", "text_len", "menu_open"));
    EXPECT_EQ(r["open"], c.open) << r.dump();
    EXPECT_EQ(r["width"], c.width) << r.dump();
    long long text_len = c.text_len;
    // The length is taken from the rendered panel, because layout can add characters to innerText
    // that are not in the letters supplied.
    if (text_len < 0)
      text_len = eval(page, "() => document.getElementById('panel').innerText.trim().length");
    EXPECT_EQ(r["text_len"], text_len) << r.dump();
    if (std::string(c.name).find("iframe 300") != std::string::npos) {
      // Confirms that the row passed by way of its iframe and not because its text had reached the
      // minimum.
      EXPECT_LT(text_len, 40);
    }
    EXPECT_EQ(r["menu_open"], false);
  }
}

TEST_F(ClaudeArtifact, MenusOverFortyPixelsShowAsOpen) {
  // Width and height change together. At 40 the menu is still ignored and 41 is the first size
  // that counts, so the limit is exclusive.
  for (int side : {41, 40}) {
    SCOPED_TRACE(side);
    auto page = show({{"extra", "<div role=\"menu\" style=\"width:" + std::to_string(side) +
                                    "px;height:" + std::to_string(side) + "px\"></div>"}});
    Record r = run(_claude_artifact_panel_state(page));
    EXPECT_EQ(r["menu_open"], side == 41) << r.dump();
    // An open menu must not be mistaken for an open panel.
    EXPECT_EQ(r["open"], false);
  }
}

TEST_F(ClaudeArtifact, CloseClicksOnlyWhatEscapeLeftOpen) {
  zv::testkit::RecordingClock clock;
  struct Case {
    const char* name;
    Record state;
    const char* close_clicks;
  } cases[] = {
      {"Escape closes the panel", {{"panel_open", true}, {"panel", "<p>report</p>"}}, "0"},
      {"Escape leaves it open",
       {{"panel_open", true}, {"escape_closes", false}, {"panel", "<p>report</p>"}}, "1"},
      {"no panel", Record::object(), "0"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One clock serves the three rows and keeps adding to its list, so the list is emptied to
    // check the pauses of one close at a time.
    clock.clear_sleeps();
    auto page = show(c.state);
    run(_close_claude_artifact_panel(page));
    Record b = body(page);
    // Escape is sent once even when no panel is there; the close button is reserved for a panel
    // that survives it.
    EXPECT_EQ(b["escapes"], "1");
    EXPECT_EQ(b["closeClicks"], c.close_clicks);
    EXPECT_EQ(eval(page, "() => !!document.getElementById('panel')"), false);
    // The pause is the same single 300 ms in the three rows, whether or not a button click was
    // needed.
    EXPECT_THAT(clock.sleeps(), ::testing::ElementsAre(300ms));
  }
}

// The snapshot line's JSON, checked against the prefix.
std::string snapshot_json(const std::string& out, const std::string& tag) {
  const std::string prefix = "[DEBUG] [Claude] artifact-miss snapshot (" + tag + "): ";
  auto lines = non_empty(log_tails(out));
  EXPECT_EQ(lines.size(), 1u) << out;
  // ASSERT macros return void and cannot be used in a function that returns a string. The failure
  // is recorded by hand and an empty string returned, so callers have to cope with one.
  if (lines.empty() || lines[0].rfind(prefix, 0) != 0) {
    ADD_FAILURE() << out;
    return "";
  }
  return lines[0].substr(prefix.size());
}

TEST_F(ClaudeArtifact, SnapshotSamplesUpToItsCaps) {
  std::string extra;
  // Eight boxes that qualify as panels are offered, two more than the sample holds.
  for (int i = 0; i < 8; ++i)
    extra += "<div style=\"position:absolute;left:400px;top:0;width:600px;height:400px\">p" +
             std::to_string(i) + "</div>";
  // At the limits: 300 wide from 0.15 × 1280, 0.4 × 800 tall; and one with 13 children.
  extra += "<section id=\"edge\" style=\"position:absolute;left:192px;top:0;width:300px;height:320px\"></section>";
  Record frames = Record::array();
  // Nine frames here and one more below make ten. With the page's own address that is 11
  // candidates for a list that stops at 8.
  for (int i = 0; i < 9; ++i) frames.push_back({{"kind", "srcdoc"}, {"html", "<p>f</p>"}});
  frames.push_back(src_frame("claude.site", std::string(200, 'u')));
  auto page = show({{"chat", cards(10) + card("data-testid=\"artifact-x\"", "Research complete · 9 sources")},
                    {"extra", extra},
                    {"frames", frames}},
                   frames.size());
  auto out = captured([&] { run(_log_claude_artifact_snapshot(page)); });
  std::string json = snapshot_json(out, "");
  ASSERT_FALSE(json.empty());
  auto payload = zv::core::parse_record(json);
  ASSERT_TRUE(payload) << json.size() << " " << json.substr(json.size() - 40);
  std::vector<std::string> keys;
  for (auto& [k, v] : (*payload).items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("snap", "frames"));
  auto& snap = (*payload)["snap"];
  // The count is not capped: the ten plain cards and the callout button, whose test id also
  // contains the word, make 11, while the card sample below stops at 4.
  EXPECT_EQ(snap["counts"]["button[data-testid*=\"artifact\"]"], 11);
  EXPECT_EQ(snap["counts"].size(), 6u);
  EXPECT_EQ(snap["cards"].size(), 4u);
  // The selector is shortened in the sample, here to its first 28 characters, while the counts use
  // it in full as a key.
  EXPECT_EQ(snap["cards"][0]["s"], "button[data-testid*=\"artifac");
  EXPECT_EQ(snap["panels"].size(), 6u);
  EXPECT_EQ((*payload)["frames"].size(), 8u);
  // Escapes: the selector keys' quotes, and non-ASCII as lower-case \u sequences.
  EXPECT_THAT(json, ::testing::HasSubstr("\"button[data-testid*=\\\"artifact\\\"]\": 11"));
}

TEST_F(ClaudeArtifact, SnapshotEscapesCutsAndSamplesTheEdge) {
  // The first box sits exactly on the lower limits and must be sampled. The second is larger and
  // well placed, but its 13 children rule it out.
  std::string extra =
      "<section id=\"edge\" class=\"edge\" style=\"position:absolute;left:192px;top:0;width:300px;height:320px\"></section>"
      "<div class=\"crowded\" style=\"position:absolute;left:400px;top:0;width:600px;height:400px\">" +
      repeat("<span>s</span>", 13) + "</div>";
  auto page = show({{"chat", card("data-testid=\"artifact-x\"", "Research complete · 9 sources")},
                    {"extra", extra},
                    {"frames", Record::array({src_frame("claude.site", std::string(200, 'u'))})}},
                   1);
  auto out = captured([&] { run(_log_claude_artifact_snapshot(page, "click-opened-menu")); });
  std::string json = snapshot_json(out, "click-opened-menu");
  // The middle dot is U+00B7, so it has to appear as a six-character escape and not as its two
  // UTF-8 bytes.
  EXPECT_THAT(json, ::testing::HasSubstr("Research complete \\u00b7 9 sources"));
  auto payload = zv::core::parse_record(json);
  ASSERT_TRUE(payload) << json;
  std::vector<std::string> classes;
  for (auto& p : (*payload)["snap"]["panels"]) classes.push_back(p["c"]);
  EXPECT_THAT(classes, ::testing::Contains("edge"));
  EXPECT_THAT(classes, ::testing::Not(::testing::Contains("crowded")));
  auto& frame_urls = (*payload)["frames"];
  // The page's own address comes first and the content frame's second, so the frame is at index 1.
  ASSERT_EQ(frame_urls.size(), 2u);
  // The frame's address carries 200 letters in its query and is cut to 80 characters.
  EXPECT_EQ(frame_urls[1].get<std::string>().size(), 80u);

  // A payload past 1800 characters is cut inside the JSON text.
  std::string many;
  // Panels, cards and frames are all filled to their caps with long values, 6, 4 and 8 of them, so
  // that the payload outgrows the limit although each list is already sampled.
  for (int i = 0; i < 6; ++i)
    many += "<div class=\"" + std::string(60, 'k') +
            "\" style=\"position:absolute;left:400px;top:0;width:600px;height:400px\"></div>";
  Record frames = Record::array();
  for (int i = 0; i < 8; ++i) frames.push_back(src_frame("claude.site", std::string(200, 'u')));
  std::string long_cards;
  for (int i = 0; i < 4; ++i)
    long_cards += card("data-testid=\"artifact-card\" aria-label=\"" + std::string(40, 'a') + "\"",
                       std::string(60, 'T'));
  page = show({{"chat", long_cards}, {"extra", many}, {"frames", frames}}, frames.size());
  out = captured([&] { run(_log_claude_artifact_snapshot(page, "t")); });
  json = snapshot_json(out, "t");
  // The cut is made on the finished text, so the length is exactly 1800 and the JSON is left
  // unclosed. A reader of the log cannot count on parsing a long snapshot.
  EXPECT_EQ(json.size(), 1800u);
  EXPECT_FALSE(zv::core::parse_record(json));
}

}  // namespace
