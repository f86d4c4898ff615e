// The stream observers: the report handlers over payloads of every shape, and the observers
// in real Chromium on a thread that grows, shrinks and changes.
#include <gmock/gmock.h>

#include <cmath>
#include <limits>

#include "browser/chatgpt/observer.hpp"
#include "browser/observers.hpp"
#include "browser/page_script.hpp"
#include "core/capture.hpp"
#include "core/state.hpp"
#include "tests/cdp/harness.hpp"

using zv::Record;
using zv::browser::_make_iframe_stream_callback;
using zv::browser::_make_stream_callback;
using zv::browser::get_observer_state;
using zv::browser::inject_agent_observer;
using zv::browser::chatgpt::inject_chatgpt_dr_iframe_observer;
using zv::testkit::FixtureServer;
using zv::testkit::pump_until;

namespace {

// Checks how text changes in a page end up in the stream records. The first tests call the report
// handlers directly with made-up payloads; the later ones inject the observers into a fixture
// thread in Chromium, where a change makes the page call window.onStream or its frame counterpart
// and the handler behind it updates the page's record. The records live in one process-wide table,
// _agent_streams, so it is cleared before each payload case and each page opening. An observer
// must be injected before the change it is to report.
const std::string kCiteOpen = "\xEE\x88\x80", kCiteClose = "\xEE\x88\x81";

// A bad length or text drops the whole report, not just the bad field. A missing or null length
// counts as 0, a fraction is cut (7.9 gives 7) and 2147483647 is the largest accepted value. The
// length is stored as sent and not recounted: the citation row keeps 12 although its cleaned
// preview "a b" has 3 characters.
TEST(StreamReports, WhatAHandlerStores) {
  struct Case {
    const char* name;
    Record payload;
    // When false, the row's len and preview are not looked at.
    bool stored;
    long long len;
    std::string preview;
  } cases[] = {
      {"a report", {{"text", "abc"}, {"len", 3}, {"ts", 1}}, true, 3, "abc"},
      {"no text", {{"len", 9}}, true, 9, ""},
      {"no length", {{"text", "x"}}, true, 0, "x"},
      {"null length", {{"text", "x"}, {"len", nullptr}}, true, 0, "x"},
      {"fractional length", {{"text", "x"}, {"len", 7.9}}, true, 7, "x"},
      {"the largest length", {{"len", 2147483647}}, true, 2147483647, ""},
      {"citation runs removed", {{"text", "a " + kCiteOpen + "cite" + kCiteClose + "b"}, {"len", 12}}, true, 12, "a b"},
      {"a long preview cut", {{"text", std::string(600, 'x')}, {"len", 600}}, true, 600, std::string(500, 'x')},
      {"a length past 2^31 - 1", {{"text", "x"}, {"len", 2147483648.0}}, false, 0, ""},
      {"a huge length", {{"len", 1e300}}, false, 0, ""},
      {"a negative length", {{"len", -1}}, false, 0, ""},
      {"a text length", {{"len", "12"}}, false, 0, ""},
      {"a number as text", {{"text", 5}, {"len", 1}}, false, 0, ""},
      {"not a record", Record::array({1, 2}), false, 0, ""},
  };
  for (const auto& c : cases) {
    // Without this, the last_update of an earlier row would make a dropped report look stored.
    zv::core::_agent_streams.clear();
    _make_stream_callback(7)(c.payload);
    if (!c.stored) {
      // A dropped report may leave an empty record, so the mark of a stored one is last_update.
      // The count comes first because operator[] would insert a missing record.
      EXPECT_FALSE(zv::core::_agent_streams.count(7) && zv::core::_agent_streams[7].contains("last_update"))
          << c.name;
      continue;
    }
    const Record& rec = zv::core::_agent_streams.at(7);
    EXPECT_EQ(rec["observer_text_len"], c.len) << c.name;
    EXPECT_EQ(rec["observer_preview"], c.preview) << c.name;
    // The record made at injection holds 0.0 here, so a positive time tells a real report from the
    // starting state.
    EXPECT_GT(rec["last_update"].get<double>(), 0.0) << c.name;
  }
}

// Both handlers write to the record with key 3 under different rules. The frame's report is stored
// only when its length exceeds the stored one: 50 against 50 is ignored, 80 against 50 is taken.
// The host's is stored whatever its length, so 60 replaces 80.
TEST(StreamReports, TheFrameHandlerOnlyRaisesTheLength) {
  zv::core::_agent_streams.clear();
  auto host = _make_stream_callback(3);
  auto frame = _make_iframe_stream_callback(3);
  frame({{"text", "zero"}, {"len", 0}});
  // A report after the table was emptied: a zero-length frame report leaves an empty record.
  EXPECT_EQ(zv::core::_agent_streams.at(3), Record::object());
  host({{"text", "host"}, {"len", 50}});
  double at = zv::core::_agent_streams.at(3)["last_update"];
  frame({{"text", "frame"}, {"len", 50}});
  EXPECT_EQ(zv::core::_agent_streams.at(3)["observer_preview"], "host");
  // Exact equality is right for this double: an ignored report must leave the old value untouched,
  // not write a newer time.
  EXPECT_EQ(zv::core::_agent_streams.at(3)["last_update"].get<double>(), at);
  frame({{"text", "frame"}, {"len", 80}});
  EXPECT_EQ(zv::core::_agent_streams.at(3)["observer_text_len"], 80);
  EXPECT_EQ(zv::core::_agent_streams.at(3)["observer_preview"], "frame");
  // A later host report stores the host's length, smaller or not.
  host({{"text", "host again"}, {"len", 60}});
  EXPECT_EQ(zv::core::_agent_streams.at(3)["observer_text_len"], 60);
}

class StreamObservers : public zv::testkit::BrowserTest {
 protected:
  // Empties the table so that a record from an earlier test cannot be read as this page's, then
  // waits for the page's own ready mark, since the load event alone does not show that its script
  // has finished setting up.
  zv::cdp::PagePtr open(bool frame = false) {
    zv::core::_agent_streams.clear();
    auto page = first_page();
    run(page->goto_(FixtureServer::url("chatgpt.com", frame ? "/stream.html?frame=1" : "/stream.html"), "load"));
    EXPECT_TRUE(pump_until([&] { return eval(page, "document.body.dataset.ready === '1'") == true; }));
    return page;
  }
  // Runs in the page's own world, because window.zv, window.zvReports and window.onStream are not
  // visible from the isolated one. The text becomes an arrow function's body, so it must be a
  // single expression; callers end with ", 0" to return a plain number instead of a helper's
  // result.
  Record eval(const zv::cdp::PagePtr& page, const std::string& expr) {
    return run(zv::browser::eval_script_in_page_world(page, "() => " + expr));
  }
  // Gives -1 when there is no stored length, which keeps that apart from the 0 of a freshly
  // injected record.
  long long len(const zv::cdp::PagePtr& page) {
    auto st = get_observer_state(page);
    return st.contains("observer_text_len") ? st["observer_text_len"].get<long long>() : -1;
  }
  // Waits until the page has sent `n` host reports, then one quiet second more in which no
  // further report may come.
  bool reports_settle_at(const zv::cdp::PagePtr& page, int n, const char* key = "host") {
    std::string expr = std::string("window.zvReports.") + key;
    // Waits for exactly n, so a count that has already gone past n runs into the timeout and gives
    // false.
    if (!pump_until([&] { return eval(page, expr) == n; })) return false;
    // The condition never holds on purpose: this is a one-second pause that keeps the event loop
    // running, so a surplus report can still arrive and be counted.
    pump_until([] { return false; }, std::chrono::milliseconds(1000));
    return eval(page, expr) == n;
  }
};

// Follows one reply through its lengths: "The latest" has 10 characters, " reply grows" makes 22,
// five pluses make 27, "short" is 5 and " again" makes 11. The report count is cumulative, so each
// step states the total so far.
TEST_F(StreamObservers, TheHostObserverFollowsTheLatestMessage) {
  auto page = open();
  EXPECT_EQ(get_observer_state(page), Record::object()) << "never injected";
  ASSERT_TRUE(run(inject_agent_observer(page, "chatgpt")));
  EXPECT_EQ(get_observer_state(page),
            Record({{"observer_text_len", 0}, {"observer_preview", ""}, {"last_update", 0.0}}));
  EXPECT_EQ(eval(page, "window.__agentObserverActive"), true);
  eval(page, "(window.zv.countReports(), 0)");

  // The latest reply is watched, though every reply is the last of its type in its wrapper.
  eval(page, "(window.zv.append(' reply grows'), 0)");
  ASSERT_TRUE(reports_settle_at(page, 1));
  EXPECT_EQ(len(page), std::string("The latest reply grows").size());
  EXPECT_EQ(get_observer_state(page)["observer_preview"], "The latest reply grows");

  // Changes less than 500 ms apart make one report; the same length makes none.
  run(zv::browser::eval_script_in_page_world(page, "() => window.zv.burst(5, 20)"));
  ASSERT_TRUE(reports_settle_at(page, 2));
  EXPECT_EQ(len(page), std::string("The latest reply grows+++++").size());
  eval(page, "(window.zv.setText('The latest reply grows-----'), 0)");
  // The dashes replace the pluses, so the text differs but is still 27 characters long and the
  // total stays at 2.
  ASSERT_TRUE(reports_settle_at(page, 2));

  // A shrink is reported and stored.
  eval(page, "(window.zv.setText('short'), 0)");
  ASSERT_TRUE(reports_settle_at(page, 3));
  EXPECT_EQ(len(page), 5);

  // A second injection replaces the observer (one report per change) and keeps the record.
  ASSERT_TRUE(run(inject_agent_observer(page, "chatgpt")));
  // The first injection wrote a zero record; this one must not, or the length would drop to 0
  // until the next change.
  EXPECT_EQ(len(page), 5);
  eval(page, "(window.zv.countReports(), window.zv.append(' again'), 0)");
  ASSERT_TRUE(reports_settle_at(page, 4));
  EXPECT_EQ(len(page), 11);
  EXPECT_EQ(get_observer_state(page)["observer_preview"], "short again");
}

TEST_F(StreamObservers, NoPageNoObserver) {
  const zv::cdp::PagePtr none;
  EXPECT_FALSE(run(inject_agent_observer(none, "chatgpt")));
  EXPECT_FALSE(run(inject_chatgpt_dr_iframe_observer(none)));
  EXPECT_EQ(get_observer_state(none), Record::object());
}

TEST_F(StreamObservers, KeysWithoutSelectorsAndPagesWithoutAContainer) {
  auto page = open();
  std::string out = zv::core::test::captured([&] {
    EXPECT_FALSE(run(inject_agent_observer(page, "notebooklm")));
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(len(page), 0) << "the zero record stands";
  EXPECT_EQ(eval(page, "typeof window.onStream"), "function");
  EXPECT_EQ(eval(page, "window.__agentObserverActive === undefined"), true) << "nothing evaluated";

  out = zv::core::test::captured([&] { EXPECT_FALSE(run(inject_agent_observer(page, "claude"))); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(eval(page, "window.__agentObserverActive"), false);
}

// Anything running in the page can call window.onStream, so the handler's payload rules are tried
// here through the real binding. None of the four bad calls may change the record, and the valid
// one after them must still get through.
TEST_F(StreamObservers, HostileReportsAreDropped) {
  auto page = open();
  ASSERT_TRUE(run(inject_agent_observer(page, "chatgpt")));
  for (const char* call : {"window.onStream({len: 1e300})", "window.onStream({len: -4})",
                           "window.onStream({text: {}, len: 3})", "window.onStream('text')"})
    run(zv::browser::eval_script_in_page_world(page, std::string("() => ") + call));
  run(zv::browser::eval_script_in_page_world(page, "() => window.onStream({text: 'ok', len: 2})"));
  EXPECT_EQ(len(page), 2);
  EXPECT_EQ(get_observer_state(page)["observer_preview"], "ok");
}

TEST_F(StreamObservers, TheFrameObserverRaisesTheLengthOnly) {
  auto page = open();
  std::string out = zv::core::test::captured([&] { EXPECT_FALSE(run(inject_chatgpt_dr_iframe_observer(page))); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(get_observer_state(page), Record::object()) << "no record without the frame";
  EXPECT_EQ(eval(page, "typeof window.onStreamIframe"), "undefined");

  page = open(true);
  zv::cdp::FramePtr frame;
  // The frame can attach after the page reports ready, so it is polled for by its address.
  ASSERT_TRUE(pump_until([&] {
    for (auto& f : page->frames())
      if (f->url().find("oaiusercontent") != std::string::npos) frame = f;
    return frame != nullptr;
  }));
  out = zv::core::test::captured([&] { ASSERT_TRUE(run(inject_chatgpt_dr_iframe_observer(page))); });
  EXPECT_THAT(out, ::testing::HasSubstr("[INFO] [observer-chatgpt-iframe] injected into DR iframe"));
  // Host and frame observers now feed the same record of this page, which lets the lines below
  // play one against the other.
  ASSERT_TRUE(run(inject_agent_observer(page, "chatgpt")));

  // The frame has its own window, with its own zv helpers and report counter, so its changes must
  // be made and counted there.
  auto in_frame = [&](const std::string& expr) {
    return run(zv::browser::eval_script_in_page_world(frame, "() => " + expr));
  };
  in_frame("(window.zv.countReports(), 0)");
  in_frame("(window.zv.setText('" + std::string(40, 'r') + "'), 0)");
  ASSERT_TRUE(pump_until([&] { return len(page) == 40; }));
  // A smaller frame length is reported and left unstored. The host change waits for that
  // report, so that it cannot come after the host's and raise the host's length.
  in_frame("(window.zv.setText('" + std::string(20, 'r') + "'), 0)");
  ASSERT_TRUE(pump_until([&] { return in_frame("window.zvReports.frame") == 2; }));
  EXPECT_EQ(len(page), 40);
  // The host's own report replaces the larger frame length with the host's.
  eval(page, "(window.zv.append('!'), 0)");
  // The host's text is now "The latest!", 11 characters. It replaces the stored 40 although it is
  // smaller, because only frame reports are held to raising the length.
  ASSERT_TRUE(pump_until([&] { return len(page) == 11; }));
  EXPECT_EQ(get_observer_state(page)["observer_preview"], "The latest!");
}

}  // namespace
