// Brief delivery on the composer fixtures of the three sites in real headless Chromium: the
// paste check's rules, the verified paste's strategies per site, the per-origin clipboard
// grant, and the follow-up paste-and-send with the hooks the module load installs.
#include <gmock/gmock.h>

#include "browser/hooks.hpp"
#include "cli/module_load.hpp"
#include "control/followup.hpp"
#include "core/clipboard.hpp"
#include "phases/brief/artifact.hpp"
#include "phases/brief/paste.hpp"
#include "tests/cdp/harness.hpp"
#include "tests/core/capture.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Not;
using testkit::FixtureServer;

// Anything that is not a number counts as zero, so the polling loop that calls this just asks the
// page again instead of throwing.
int run_pastes(const Record& n) { return n.is_number() ? n.get<int>() : 0; }

// The character at index i past the 24-character opening line is "abcdefghij "[i % 11], so index
// 24 is 'c' and index 32 a blank. A given length therefore yields the same text each time, and a
// shorter text is a prefix of a longer one. The text is plain ASCII, so bytes, characters and the
// page's string length agree.
std::string text_of(std::size_t n) {
  std::string s = "Research brief on tides\n";
  while (s.size() < n) s += "abcdefghij "[s.size() % 11];
  s.resize(n);
  return s;
}

class Paste : public testkit::BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    clock.emplace(20);  // the pauses at a twentieth, lengths kept
  }
  // The order is the reverse of SetUp: the clock goes before the base class tears down. Resetting
  // an already empty optional does nothing, so a test may drop the clock itself beforehand.
  void TearDown() override {
    clock.reset();
    BrowserTest::TearDown();
  }
  // The state reaches the server before the page is opened, so the fixture page starts with it.
  // The default, an empty object, asks for no special behaviour.
  cdp::PagePtr composer(const std::string& host, Record state = Record::object()) {
    server.set_state(host, std::move(state));
    return open(host, "/composer.html");
  }
  // Runs the coroutine to its result while the log is captured, and returns both, so a test can
  // check a result together with the lines that led to it.
  template <class T>
  std::pair<T, std::vector<std::string>> logged(asio::awaitable<T> aw) {
    // The result is assigned from inside the lambda, so T must be default constructible as well as
    // movable or copyable.
    T value{};
    auto out = core::test::captured([&] { value = run(std::move(aw)); });
    return {value, core::test::log_tails(out)};
  }
  // The fixture page notes the length of each paste it receives, in order, including those it then
  // drops. Typing by keyboard adds no entry, which lets the tests tell the strategies apart.
  std::vector<int> pastes(const cdp::PagePtr& page) {
    return run(page->evaluate("window.__pastes")).get<std::vector<int>>();
  }
  // Held in an optional so that a test can remove it and install a clock of another kind.
  std::optional<testkit::ScaledClock> clock;
};

// Nothing is pasted here: each case writes the field and the tray directly and only the check
// runs. One claude.ai page serves all cases, because the platform argument, not the page's host,
// selects the rule.
TEST_F(Paste, VerificationAcceptsLengthTileOrChipByPlatform) {
  auto page = composer("claude.ai");
  const std::string brief = text_of(1000);
  // The length rule is judged on the exact ratio, not the printed one: 450 + 450 = 900 of 1000
  // passes, while 449 + 450 = 899 fails although 89.9 is logged as 90 %. Length alone is not
  // enough either, as the 950 and 1000 character cases show.
  struct Case {
    const char* name;
    std::string platform;
    int len = 0, tiles = 0;
    std::vector<std::string> chips;  // aria-labels
    bool caption = false;
    std::string brief;
    bool want;
    std::vector<std::string> lines;
    std::string field;  // the composer's text when set, else `len` times "x"
    std::string tile;   // each tile's text when set, else the brief's first 200 characters
  } cases[] = {
      {"90 % exactly, the beginning and the end there", "gemini", 0, 0, {}, false, brief, true,
       {"[INFO] [A] Brief pasted ✓ (dom, 900/1000 chars, 90%)"}, brief.substr(0, 450) + brief.substr(550)},
      {"just under 90 % prints a rounded 90", "gemini", 0, 0, {}, false, brief, false,
       {"[WARN] [A] Paste verify (dom): 899/1000 chars (90%)"}, brief.substr(0, 449) + brief.substr(550)},
      {"the tail lost: 95 % of the length is not enough", "gemini", 0, 0, {}, false, brief, false,
       {"[WARN] [A] Paste verify (dom): 950/1000 chars (95%), but the field does not hold the brief's beginning "
        "and end"},
       brief.substr(0, 950)},
      {"as long as the brief, another text", "gemini", 1000, 0, {}, false, brief, false,
       {"[WARN] [A] Paste verify (dom): 1000/1000 chars (100%), but the field does not hold the brief's beginning "
        "and end"}},
      {"more than the brief", "chatgpt", 0, 0, {}, false, brief, true,
       {"[INFO] [A] Brief pasted ✓ (dom, 1200/1000 chars, 120%)"}, brief.substr(0, 500) + std::string(200, 'x') + brief.substr(500)},
      {"one tile on Claude, any case", "CLAUDE", 5, 1, {}, false, brief, true,
       {"[INFO] [A] Brief pasted ✓ (dom, 1 attachment tile, Claude auto-convert)"}},
      {"one tile made of another text", "claude", 5, 1, {}, false, brief, false,
       {"[WARN] [A] Paste verify (dom): the attachment tile does not show the brief's beginning"}, "",
       "PASTED Quarterly revenue report for the other research, as a sibling copied it"},
      {"one tile showing only the name of a file", "claude", 5, 1, {}, false, brief, false,
       {"[WARN] [A] Paste verify (dom): the attachment tile does not show the brief's beginning"}, "", "pasted.txt"},
      {"two tiles are a duplicate, not a success", "claude", 5, 2, {}, false, brief, false,
       {"[WARN] [A] Claude shows 2 attachments (duplicate)",
        "[WARN] [A] Paste verify (dom): 5/1000 chars (0%)"}},
      {"a platform with a trailing blank gets the length rule only", "claude ", 5, 1, {}, false,
       brief, false, {"[WARN] [A] Paste verify (dom): 5/1000 chars (0%)"}},
      {"a chip naming the brief's head", "chatgpt", 0, 0, {"Remove file Research bri"}, false,
       brief, true,
       {"[INFO] [A] Brief pasted ✓ (dom, auto-converted to a 'Pasted text' attachment chip)"}},
      {"a chip for another text does not count", "chatgpt", 0, 0, {"Remove file notes.pdf"},
       false, brief, false, {"[WARN] [A] Paste verify (dom): 0/1000 chars (0%)"}},
      {"two chips warn and still count", "ChatGPT", 0, 0,
       {"Remove file 1: Pasted text", "Remove file 2: PASTED TEXT"}, false, brief, true,
       {"[WARN] [A] ChatGPT shows 2 pasted-text chips — duplicate paste, the brief may be "
        "delivered twice",
        "[INFO] [A] Brief pasted ✓ (dom, auto-converted to a 'Pasted text' attachment chip)"}},
      {"an empty brief on Gemini", "gemini", 0, 0, {}, false, "", false,
       {"[WARN] [A] Paste verify (dom): 0/0 chars (0%)"}},
      {"an empty brief on ChatGPT through the form's caption", "chatgpt", 0, 0, {}, true, "",
       true,
       {"[INFO] [A] Brief pasted ✓ (dom, auto-converted to a 'Pasted text' attachment chip)"}},
      {"the page's length of a brief beyond the basic plane", "gemini", 20, 0, {}, false,
       "😀😀😀😀😀😀😀😀😀😀", true, {"[INFO] [A] Brief pasted ✓ (dom, 20/20 chars, 100%)"}, "😀😀😀😀😀😀😀😀😀😀"},
  };
  // The emoji case fixes the unit of counting. Ten emoji outside the basic plane are two UTF-16
  // units each, so the page reports 20, and the brief has to be measured as 20 too; counting code
  // points would give 20/10, and bytes 20/40.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty `tile` selects the default text and an empty `field` selects the row of "x", as an
    // empty string is falsy in the page's script. With `len` 0 as well, the composer ends up
    // empty.
    Record setup{{"len", c.len},         {"tiles", c.tiles}, {"chips", c.chips}, {"caption", c.caption},
                 {"field", c.field},     {"tile", c.tile.empty() ? "PASTED " + c.brief.substr(0, 200) : c.tile}};
    // The tray is emptied first, since tiles and chips left by the previous case would otherwise
    // be counted in this one.
    run(page->evaluate(R"((s) => {
      document.querySelector('[data-composer]').textContent = s.field || 'x'.repeat(s.len);
      const tray = document.getElementById('tray');
      tray.innerHTML = '';
      for (let i = 0; i < s.tiles; i++) tray.appendChild(el('div', {'data-testid': 'attachment-tile'}, s.tile));
      for (const l of s.chips) tray.appendChild(el('button', {'aria-label': l}, 'x'));
      if (s.caption) tray.appendChild(el('span', {}, 'Pasted text'));
    })", setup));
    // No strategy name is passed, so the lines carry the default one, "dom".
    auto [ok, lines] = logged(_verify_paste_landed(page, c.brief, c.platform, "A"));
    EXPECT_EQ(ok, c.want);
    // The whole log is compared, so a superfluous warning fails a case just as a missing one does.
    // The two-tile case relies on this: it expects the duplicate warning and then the failed
    // length rule.
    EXPECT_EQ(lines, c.lines);
  }
}

// The composer's text against the brief: its beginning and its end, whatever white space the
// editor made of the brief's.
TEST(PasteCheck, TheFieldMustShowTheBriefsBeginningAndEnd) {
  // The filler repeats every 11 characters, so the closing line gives the brief an end that occurs
  // nowhere else in it.
  const std::string brief = text_of(1000) + "\nSources: the harbour's tide tables.";
  struct Case {
    const char* name;
    std::string field, brief;
    bool want;
  } cases[] = {
      {"the whole brief", brief, brief, true},
      {"a paragraph break as one line end, a doubled space as a no-break one, an indent dropped",
       "Title\nline\u00a0 two\nitem\n" + brief, "Title\n\nline  two\n   item\n" + brief, true},
      {"spaces at a line's end dropped, blank lines around", "\n\na\nb " + brief + "\n", "a  \nb " + brief, true},
      {"the last characters lost", brief.substr(0, brief.size() - 10), brief, false},
      {"the first characters lost", brief.substr(10), brief, false},
      {"a middle lost: the length rule's part", brief.substr(0, 400) + brief.substr(600), brief, true},
      {"a short brief, whole", "Short  brief", "Short brief", true},
      {"a short brief, one word lost", "Short", "Short brief", false},
      {"an empty brief", "", "", true},
  };
  // The case with a lost middle keeps 836 of 1036 characters, about 81 %. It passes here because
  // only the two ends are looked at; _verify_paste_landed refuses such a field through its 90 %
  // rule.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_paste_holds_head_and_tail(c.field, c.brief), c.want);
  }
}

TEST_F(Paste, VerificationErrorOnAClosedPageIsAWarningAndFalse) {
  auto page = composer("chatgpt.com");
  // Closing the page first makes the check's own look at the page fail. The error must not escape
  // to the caller, who gets false and one warning that names the strategy passed as the last
  // argument.
  run(page->close());
  auto [ok, lines] = logged(_verify_paste_landed(page, "brief", "chatgpt", "A", "clipboard"));
  EXPECT_FALSE(ok);
  ASSERT_EQ(lines.size(), 1u);
  // Only the prefix is compared, because the rest is the text of the underlying error.
  EXPECT_THAT(lines[0], ::testing::StartsWith("[WARN] [A] Paste verify error (clipboard): "));
}

// Each case opens a fresh page and runs the entire paste. The paste list shows the route taken:
// for Gemini's 4001 characters, {4001, 2000, 2000, 1} is the whole brief, dropped, followed by its
// three chunks. With 5000 characters and every paste dropped, the chunks are 2000, 2000 and 1000,
// and the keyboard then lands the text without adding an entry.
TEST_F(Paste, EachSiteGetsItsStrategies) {
  struct Case {
    const char* name;
    // The platform " Gemini" still takes the Gemini route here despite its blank and capital
    // letter. _verify_paste_landed called directly is stricter: "claude " with a trailing blank
    // loses the tile rule there.
    std::string host, platform;
    Record state;
    std::size_t len;
    int max_retries;
    bool want;
    std::vector<int> pastes;
    std::string success;  // the line that verified it, or the last line
  } cases[] = {
      {"ChatGPT: a short brief lands as text", "chatgpt.com", "chatgpt", Record::object(), 300, 1,
       true, {300}, "[INFO] [ChatGPT] Brief pasted ✓ (clipboard, 300/300 chars, 100%)"},
      {"ChatGPT: a long one becomes a chip", "chatgpt.com", "chatgpt", {{"attach_over", 4000}},
       6000, 1, true, {6000},
       "[INFO] [ChatGPT] Brief pasted ✓ (clipboard, auto-converted to a 'Pasted text' attachment "
       "chip)"},
      {"Claude: a long one becomes a tile", "claude.ai", "claude", {{"attach_over", 4000}}, 6000,
       1, true, {6000}, "[INFO] [Claude] Brief pasted ✓ (clipboard, 1 attachment tile, Claude auto-convert)"},
      {"ChatGPT: Strategy A alone, then the failure", "chatgpt.com", "chatgpt",
       {{"drop_over", 10}}, 4001, 1, false, {4001},
       "[WARN] [ChatGPT] DOM paste failed after 1 attempt(s) — caller should run CUA fallback"},
      {"Gemini: 4001 characters go as 2000, 2000 and 1", "gemini.google.com", " Gemini",
       {{"drop_over", 4000}}, 4001, 1, true, {4001, 2000, 2000, 1},
       "[INFO] [Gemini] Brief pasted ✓ (chunked-clipboard, 4001/4001 chars, 100%)"},
      {"Gemini: exactly 4000 is no chunked paste; the keyboard lands it", "gemini.google.com",
       "gemini", {{"drop_all", true}}, 4000, 1, true, {4000},
       "[INFO] [Gemini] Brief pasted ✓ (keyboard, 4000/4000 chars, 100%)"},
      {"Gemini: every paste dropped, the keyboard lands it", "gemini.google.com", "gemini",
       {{"drop_all", true}}, 5000, 1, true, {5000, 2000, 2000, 1000},
       "[INFO] [Gemini] Brief pasted ✓ (keyboard, 5000/5000 chars, 100%)"},
      {"no composer", "chatgpt.com", "chatgpt", {{"no_composer", true}}, 300, 1, false, {},
       "[WARN] [ChatGPT] DOM paste failed after 1 attempt(s) — caller should run CUA fallback"},
      {"no attempt at all", "chatgpt.com", "chatgpt", Record::object(), 300, 0, false, {},
       "[WARN] [ChatGPT] DOM paste failed after 0 attempt(s) — caller should run CUA fallback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = composer(c.host, c.state);
    // The label is what the log lines show in brackets, so it must match the spelling in the
    // expected lines.
    const std::string label = c.host == "chatgpt.com" ? "ChatGPT" : c.host == "claude.ai" ? "Claude" : "Gemini";
    // Pauses recorded by earlier cases and by opening the page are forgotten, so that the check
    // for zero attempts below sees only the sleeps of the paste itself.
    clock->clear_sleeps();
    auto [ok, lines] = logged(verified_paste_brief(page, text_of(c.len), c.platform, label, c.max_retries));
    EXPECT_EQ(ok, c.want);
    EXPECT_EQ(pastes(page), c.pastes);
    ASSERT_FALSE(lines.empty());
    // A failure line only has to be present. On success the verifying line must also be the last
    // one, which proves that no further strategy ran after the brief had landed.
    EXPECT_THAT(lines, Contains(c.success));
    if (c.want) {
      EXPECT_EQ(lines.back(), c.success);
    }
    // Splitting belongs to Gemini alone; on the other sites even a 4001 character brief must not
    // mention chunks.
    if (c.host != "gemini.google.com") {
      for (auto& l : lines) EXPECT_EQ(l.find("Chunked"), std::string::npos) << l;
    }
    // With no attempt allowed, the function must go straight to its failure line, without pausing.
    if (c.max_retries == 0) {
      EXPECT_EQ(lines.size(), 1u);
      EXPECT_TRUE(clock->sleeps().empty());
    }
    if (c.state.contains("no_composer")) {
      EXPECT_EQ(lines.front(), "[WARN] [ChatGPT] Composer not found (attempt 1/1)");
    }
    // The host is tested too, because a ChatGPT case has the same 4001 characters. Three chunks
    // are 4001 / 2000 rounded up.
    if (c.len == 4001 && c.host == "gemini.google.com") {
      EXPECT_THAT(lines, Contains("[INFO] [Gemini] Chunked paste: 3 chunks of 2000 chars (total 4001)"));
    }
  }
}

// 120 chunks take 42 s of their own pauses, longer than another worker waits for the clipboard
// lock (30 s): that worker must get the lock between two chunks, and the paste still lands
// whole. The clock runs twenty times real time, for the waits and for "now".
TEST_F(Paste, AChunkedPasteLetsAnotherWorkersClipboardUseIn) {
  // The fixture's clock has to go before another takes its place. The test sets a 30 s limit
  // against 42 s of pauses, so the waits and "now" must run at one rate.
  clock.reset();
  testkit::FastClock fast(20);
  auto page = composer("gemini.google.com", {{"drop_over", 4000}});
  const std::string brief = text_of(240000);
  // The paste is started but not awaited. It advances only while the loop is driven, first by
  // run(other()) and then by pump_until, so both workers share one thread.
  auto pasted = asio::co_spawn(core::loop(), verified_paste_brief(page, brief, "gemini", "Gemini", 1),
                               asio::use_future);
  // The other worker asks once the chunks have begun, and holds the lock for a moment.
  auto other = [&]() -> asio::awaitable<std::string> {
    for (;;) {
      Record n = co_await page->evaluate("window.__pastes.length");
      // Three entries are the whole brief, which the page drops, and two chunks, so the paste is
      // in its chunked stage when the lock is requested.
      if (run_pastes(n) >= 3) break;
      co_await core::wait_clock().sleep(std::chrono::milliseconds(100));
    }
    try {
      // The lock lives until the end of this block, so it is released on the way out, after the
      // pause, and the next chunk can take it.
      core::ClipboardLock lock = co_await core::acquire_clipboard_lock();
      co_await core::wait_clock().sleep(std::chrono::milliseconds(500));
      co_return "held";
    } catch (const core::ClipboardBusy& e) {
      // The exception's text becomes the result, so a timeout shows its reason in the failed
      // comparison instead of ending the test with an exception.
      co_return e.what();
    }
  };
  EXPECT_EQ(run(other()), "held");
  // This has to succeed before get(), which would block the thread that drives the loop while the
  // paste still needs it.
  ASSERT_TRUE(testkit::pump_until([&] { return testkit::ready(pasted); }, std::chrono::seconds(60)));
  EXPECT_TRUE(pasted.get());
  auto seen = pastes(page);
  // One whole paste and 240000 / 2000 = 120 chunks. Any other count would mean a chunk lost or
  // repeated, or a second attempt, while the other worker held the lock.
  ASSERT_EQ(seen.size(), 121u);
  EXPECT_EQ(seen.front(), 240000);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], 2000) << i;
}

TEST_F(Paste, AClaudeRetryClearsTheComposerTrayAndNothingElse) {
  // Each paste makes two tiles, so no attempt verifies.
  auto page = composer("claude.ai", {{"attach_over", 4000}, {"attach_count", 2}});
  auto [ok, lines] = logged(verified_paste_brief(page, text_of(6000), "claude", "Claude", 2));
  EXPECT_FALSE(ok);
  // One paste per attempt, both of the full length: Claude's failed attempts do not fall back to
  // chunks.
  EXPECT_EQ(pastes(page), (std::vector<int>{6000, 6000}));
  EXPECT_THAT(lines, Contains("[INFO] [Claude] paste retry 2/2"));
  // The count must be the two tiles of the first attempt; left in place, they would add to those
  // of the second.
  EXPECT_THAT(lines, Contains("[INFO] [Claude] Cleared 2 stale attachment(s) before retry"));
  EXPECT_EQ(run(page->evaluate("window.__deleted")), 0);  // the sidebar's buttons untouched
  EXPECT_EQ(lines.back(),
            "[WARN] [Claude] DOM paste failed after 2 attempt(s) — caller should run CUA fallback");
}

TEST_F(Paste, TheGrantReachesTheSignInServicesOnly) {
  auto page = composer("chatgpt.com");
  EXPECT_TRUE(run(_grant_clipboard_permission(page)));
  const std::string query = "async () => (await navigator.permissions.query({name: 'clipboard-read'})).state";
  EXPECT_EQ(run(page->evaluate(query)), "granted");
  {
    // The write takes the held lock as an argument, which ties it to a caller that owns the
    // clipboard. The inner block releases the lock before the page reads the text back.
    core::ClipboardLock held = run(core::acquire_clipboard_lock());
    run(_write_page_clipboard(held, page, "granted text ✓"));
  }
  EXPECT_EQ(run(page->evaluate("() => navigator.clipboard.readText()")), "granted text ✓");
  // A page of another origin in the same browser still reports "prompt", the state of a permission
  // nobody has decided on, so the grant did not spread beyond the intended origins.
  auto other = open("input.test", "/");
  EXPECT_EQ(run(other->evaluate(query)), "prompt");
}

TEST_F(Paste, FollowUpsLandAndAreSentOnceWithTheModuleLoadsHooks) {
  // The hooks are process-wide, so the last two lines of the test replace them with empty ones to
  // keep them from reaching later tests.
  cli::install_brief_delivery_hooks();
  server.serve_prefix("chatgpt.com", "/c/", "followup.html");
  server.serve_prefix("gemini.google.com", "/app/", "followup.html");
  server.serve_prefix("claude.ai", "/chat/", "followup.html");
  struct Site {
    const char *key, *host, *path;
  } sites[] = {{"chatgpt", "chatgpt.com", "/c/6780aa01"},
               {"gemini", "gemini.google.com", "/app/8f2e11c0"},
               {"claude", "claude.ai", "/chat/4b1c-77de"}};
  for (const auto& s : sites) {
    SCOPED_TRACE(s.key);
    // Each site starts from an empty state, so nothing set for its host by an earlier test carries
    // over.
    server.set_state(s.host, Record::object());
    auto page = open(s.host, s.path);
    const std::string text = "Please also cover the 2025 data — ünïcode too.";
    auto [ok, lines] = logged(control::paste_followup(page, text, s.key));
    EXPECT_TRUE(ok) << ::testing::PrintToString(lines);
    Record sent = run(page->evaluate("window.__sent"));
    // Exactly one message must have been sent. The size is asserted first because the next line
    // reads element 0, and that text must match down to the dash and the accented letters.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["text"], text);
  }
  control::set_verified_paste_hook({});
  browser::set_browser_hooks({});
}

}  // namespace
}  // namespace zv::phases
