// Selectors, trusted input, actionability waits and frames (same-origin and cross-site).
#include <gmock/gmock.h>

#include "tests/cdp/harness.hpp"

namespace cdp = zv::cdp;
using ::testing::HasSubstr;
using zv::Record;
using zv::testkit::BrowserTest;
using zv::testkit::FixtureServer;

namespace {

// Checks how elements are found, waited for and operated, in the main frame and in child frames.
// Tests open a fixture page, act through selectors, element handles or raw mouse and keyboard
// calls, then read back what the page's own listeners recorded. That read-back is the real check,
// since an input call can return without its event having reached the intended element. Effects
// that arrive later, such as scrolling and frames attaching, are polled with pump_until.
class CdpPage : public BrowserTest {
 protected:
  // Gives an empty string, not an error, for an element that has no id.
  std::string id_of(const cdp::ElementHandlePtr& el) {
    return run(el->evaluate("(e) => e.id")).get<std::string>();
  }
};

TEST_F(CdpPage, SelectorsFindTheElementsTheyName) {
  auto page = open("cdp.test", "/index.html");
  struct Case {
    const char* selector;
    const char* first_id;  // empty: no match
    size_t count;
  };
  // In the "Beta" row both cards hold a button, but the text filter keeps one card before the
  // descendant step, so just btn-b is left. An empty first_id with a count above zero means that
  // the match has no id to compare.
  const Case cases[] = {
      {"button:has-text(\"Okay\")", "okay", 1},
      {"button:has-text(\"got it\")", "gotit", 1},  // case and white space ignored
      {"button:has-text(\"Open\")", "btn-a", 2},
      {"div.card:has-text(\"Beta\") button", "btn-b", 1},  // the text filter, then a descendant
      {"[aria-label=\"Close\"]", "close-x", 1},
      {"button:has-text(\"Missing\"), [aria-label=\"Close\"]", "close-x", 1},
      {"#okay, #send", "send", 2},  // a list comes back in document order
      {"text=Dismiss", "", 1},      // the <b> inside #para
      {"text=\"Send message\"", "send", 1},
      {"div.card >> button", "btn-a", 2},
      {"button:has-text(\"Nothing like this\")", "", 0},
  };
  for (auto& c : cases) {
    auto all = run(page->query_selector_all(c.selector));
    EXPECT_EQ(all.size(), c.count) << c.selector;
    // The single query is checked against the same row, so both ways of searching must agree on
    // the first match.
    auto first = run(page->query_selector(c.selector));
    if (c.count == 0) {
      EXPECT_EQ(first, nullptr) << c.selector;
      // Without a match there is a null handle, and the checks below would dereference it.
      continue;
    }
    ASSERT_NE(first, nullptr) << c.selector;
    if (*c.first_id) {
      EXPECT_EQ(id_of(first), c.first_id) << c.selector;
    }
  }
  // The table cannot name this match by id, so its tag shows that the innermost element was chosen
  // and not the paragraph around it.
  auto b = run(page->query_selector("text=Dismiss"));
  EXPECT_EQ(run(b->evaluate("(e) => e.tagName")), "B");
  // Element-scoped queries stay inside the element.
  auto card = run(page->query_selector("#card-b"));
  auto inside = run(card->query_selector_all("button"));
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(id_of(inside[0]), "btn-b");
  EXPECT_EQ(run(page->get_attribute("#close-x", "aria-label")),
            std::optional<std::string>("Close"));
  // A missing attribute is nullopt, which keeps it apart from one that is present but empty.
  EXPECT_EQ(run(page->get_attribute("#close-x", "data-none")), std::nullopt);
  EXPECT_TRUE(run(page->is_visible("#okay")));
  // No match counts as not visible, without an error.
  EXPECT_FALSE(run(page->is_visible("#nothing")));
  // The selector engine runs in an isolated world: the page sees none of it.
  EXPECT_EQ(run(page->evaluate("Object.keys(window).filter((k) => k.startsWith('__zv')).length")),
            0);
}

TEST_F(CdpPage, TrustedClickAndTypingIntoAComposer) {
  auto page = open("cdp.test", "/index.html");
  run(page->type("#composer", "Hello\nworld", std::chrono::milliseconds(5)));
  EXPECT_EQ(run(page->evaluate("document.querySelector('#composer').value")), "Hello\nworld");
  // Fill replaces the "Hello\nworld" typed before; the full comparison below would catch
  // leftovers.
  run(page->fill("#composer", "Research brief: ünïcode ✓"));
  EXPECT_EQ(run(page->evaluate("document.querySelector('#composer').value")),
            "Research brief: ünïcode ✓");
  run(page->click("button:has-text(\"Send message\")"));
  // One entry with trusted true shows that the click came through the browser's input path; events
  // dispatched by a script have isTrusted false.
  EXPECT_EQ(run(page->evaluate("clicks")), Record::parse(R"([{"id":"send","trusted":true}])"));
  EXPECT_EQ(run(page->evaluate("document.querySelector('#log').textContent")),
            "Research brief: ünïcode ✓");

  // A contenteditable composer takes inserted text.
  run(page->click("#editor"));
  // Inserted text goes to whatever has the focus, so the click on the editor has to come first.
  run(page->keyboard().insert_text("typed via input method"));
  EXPECT_EQ(run(page->evaluate("document.querySelector('#editor').textContent")),
            "typed via input method");
  run(page->fill("#editor", "replaced"));
  EXPECT_EQ(run(page->evaluate("document.querySelector('#editor').textContent")), "replaced");

  // Key names and chords arrive as trusted key events with their modifiers.
  run(page->evaluate("() => { document.querySelector('#keys').textContent = ''; }"));
  // Modifiers go down one by one, and each already counts as held in its own event, hence
  // "Control+Control" and then "Control+Shift+Shift". Shift turns the t into T. The bare "End"
  // that follows shows that the modifiers were released.
  run(page->keyboard().press("Control+Shift+t"));
  run(page->keyboard().press("End"));
  run(page->keyboard().press("Shift+A"));
  EXPECT_EQ(run(page->evaluate("document.querySelector('#keys').textContent")),
            "[Control+Control][Control+Shift+Shift][Control+Shift+T][End][Shift+Shift][Shift+A]");
  EXPECT_THROW(run(page->keyboard().press("NoSuchKey")), cdp::Error);

  // Mouse clicks at coordinates reach the element there.
  auto box = run(run(page->query_selector("#send"))->bounding_box());
  // An element that is not rendered has no box, so the value is checked before it is used.
  ASSERT_TRUE(box);
  run(page->mouse().click(box->x + box->width / 2, box->y + box->height / 2));
  // The first entry is the click by selector, the second this one by coordinates; the click on the
  // editor added none.
  EXPECT_EQ(run(page->evaluate("clicks.length")), 2);
}

TEST_F(CdpPage, MouseButtonsDoubleClicksHoverAndWheel) {
  auto page = open("cdp.test", "/index.html");
  // Each listener records its type and button, with a "?" for an untrusted event. The context menu
  // is suppressed so that it cannot open and take the input that follows, and the tall body gives
  // the wheel something to scroll.
  run(page->evaluate(R"(() => {
    window.events = [];
    const b = document.querySelector('#okay');
    for (const t of ['dblclick', 'contextmenu', 'mouseover', 'auxclick'])
      b.addEventListener(t, (e) => { events.push(t + ':' + e.button + (e.isTrusted ? '' : '?')); if (t === 'contextmenu') e.preventDefault(); });
    document.body.style.height = '5000px';
  })"));
  // The pointer stays on the button from here through the clicks, so mouseover is recorded once.
  run(page->hover("#okay"));
  auto el = run(page->query_selector("#okay"));
  run(el->dblclick());
  auto box = run(el->bounding_box());
  ASSERT_TRUE(box);
  run(page->mouse().click(box->x + 2, box->y + 2, "right"));
  run(page->mouse().click(box->x + 2, box->y + 2, "middle"));
  // DOM buttons are 0 for left, 1 for middle and 2 for right. The right click gives contextmenu
  // and then auxclick:2, the middle click just auxclick:1.
  EXPECT_EQ(run(page->evaluate("events")),
            Record::parse(
                R"(["mouseover:0", "dblclick:0", "contextmenu:2", "auxclick:2", "auxclick:1"])"));

  // Wheel input goes to whatever lies under the pointer, so its place is set first.
  run(page->mouse().move(100, 100));
  run(page->mouse().wheel(0, 300));
  EXPECT_TRUE(
      zv::testkit::pump_until([&] { return run(page->evaluate("window.scrollY")) == 300; }));
  // A drag: down, move, up with the left button held between.
  run(page->evaluate(
      "() => { window.drag = []; for (const t of ['mousedown', 'mousemove', 'mouseup']) document.addEventListener(t, (e) => drag.push(t + ':' + e.buttons)); }"));
  // e.buttons is a bit mask of what is held once the event has happened: 0 for this move, 1 from
  // the press through the drag, and 0 again on release.
  run(page->mouse().move(10, 10));
  run(page->mouse().down());
  run(page->mouse().move(40, 40));
  run(page->mouse().up());
  EXPECT_EQ(run(page->evaluate("drag")),
            Record::parse(R"(["mousemove:0", "mousedown:1", "mousemove:1", "mouseup:0"])"));
}

TEST_F(CdpPage, ClickWaitsForAVisibleEnabledElementOrTimesOut) {
  auto page = open("cdp.test", "/delayed.html");
  // The element is not ready when the page loads, so the click has to keep trying within its
  // limit.
  run(page->click("#late", {.timeout = std::chrono::milliseconds(10000)}));
  EXPECT_EQ(run(page->evaluate("lateClicked")), true);

  auto start = std::chrono::steady_clock::now();
  try {
    // This element exists but stays disabled, so the message must give the limit and also the
    // reason for the last refusal.
    run(page->click("#never", {.timeout = std::chrono::milliseconds(600)}));
    FAIL() << "no time-out";
  } catch (const cdp::TimeoutError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Timeout 600ms exceeded"));
    EXPECT_THAT(e.what(), HasSubstr("not enabled"));
  }
  // The bound is far above 600 ms to allow for slow machines, yet low enough to notice a limit
  // that was ignored.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_THROW(run(page->click("#absent", {.timeout = std::chrono::milliseconds(300)})),
               cdp::TimeoutError);
  EXPECT_THROW(run(page->wait_for_selector("#absent", std::chrono::milliseconds(300))),
               cdp::TimeoutError);
}

TEST_F(CdpPage, FramesOfBothKindsEvaluateAndTakeClicks) {
  auto page = open("cdp.test", "/frames.html");
  cdp::FramePtr cross, same;
  // Both frames are needed below, and they attach independently, so the wait ends only when both
  // have been seen.
  ASSERT_TRUE(zv::testkit::pump_until([&] {
    for (auto& f : page->frames()) {
      if (f->url().find("frame.test/inner.html") != std::string::npos) cross = f;
      if (f->url().find("/child.html") != std::string::npos) same = f;
    }
    return cross && same;
  }));
  ASSERT_EQ(page->frames().front(), page->main_frame());
  EXPECT_EQ(cross->parent_frame(), page->main_frame());
  // The cross-site frame runs in its own process with its own session.
  EXPECT_NE(cross->session(), page->session());
  EXPECT_EQ(same->session(), page->session());

  // A frame can have its final URL before its content is parsed, so the element is awaited before
  // the scripts run.
  run(cross->wait_for_selector("#inner"));
  EXPECT_EQ(run(cross->evaluate("(p) => location.host + p", "!")), "frame.test!");
  EXPECT_EQ(run(cross->evaluate("window.innerMarker")), "inner-main-world");
  EXPECT_EQ(run(same->evaluate("window.childMarker")), "child-main-world");
  EXPECT_EQ(run(same->evaluate("document.querySelector('#who').textContent")), "same-origin child");

  run(cross->click("#inner"));
  run(cross->click("button:has-text(\"Count\")"));
  // Each click adds one, so a click that missed the frame would leave "1" or less.
  EXPECT_EQ(run(cross->evaluate("document.querySelector('#count').textContent")), "2");
}

TEST_F(CdpPage, ANavigationDropsTheFramesOfTheOldDocument) {
  auto page = open("cdp.test", "/frames.html");
  // Counts the frames whose URL contains the given text, so a frame left over from an old document
  // shows up as a second match.
  auto listed = [&](const char* part) {
    size_t n = 0;
    for (auto& f : page->frames())
      if (f->url().find(part) != std::string::npos) ++n;
    return n;
  };
  ASSERT_TRUE(zv::testkit::pump_until([&] { return listed("frame.test") == 1 && listed("/child.html") == 1; }));
  // Index 0 is the main frame, so this is a child frame. The pointer is kept to see what a dropped
  // frame reports about itself.
  auto old_cross = page->frames()[1];
  // The query makes this a new document with the same child URLs, so stale frames would double the
  // counts.
  run(page->goto_(zv::testkit::FixtureServer::url("cdp.test", "/frames.html?again"), "load"));
  // Waits for at least one of each, so that a leftover frame fails the exact checks below at once
  // and does not run out the wait.
  ASSERT_TRUE(zv::testkit::pump_until([&] { return listed("frame.test") >= 1 && listed("/child.html") >= 1; }));
  EXPECT_EQ(listed("frame.test"), 1u);
  EXPECT_EQ(listed("/child.html"), 1u);
  run(page->goto_(zv::testkit::FixtureServer::url("cdp.test", "/index.html"), "load"));
  EXPECT_EQ(page->frames().size(), 1u);
  // The handle outlives its frame and must say that the frame is gone.
  EXPECT_TRUE(old_cross->is_detached());
}

}  // namespace
