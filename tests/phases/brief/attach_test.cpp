// The brief as a file attachment and the short prompt beside it, on the attachment composer
// fixtures in the worker's own headless browser: the upload routes, the chip probe, the
// verification windows on the stepping clock, and the inline prompt with the loopback
// Anthropic peer as the computer-use fallback.
#include <gmock/gmock.h>

#include <optional>

#include "browser/composer_scripts.hpp"
#include "browser/page_script.hpp"
#include "cdp/errors.hpp"
#include "core/fileio.hpp"
#include "phases/brief/attach.hpp"
#include "phases/brief/inline_prompt.hpp"
#include "phases/brief/paste.hpp"
#include "phases/setup/claude.hpp"
#include "tests/browser/session_harness.hpp"
#include "testkit/step_clock.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testkit::FixtureServer;
namespace anthropic = peers::anthropic;
namespace fs = std::filesystem;

// Each test gets its own browser session, real files to upload and a scaled clock. A test first
// calls load() to give the page its state, then acts, then reads back the counters and picks that
// the page keeps on window, together with the log lines written since a saved position.
class Attach : public testkit::CuaSessionTest {
 protected:
  void SetUp() override {
    // A fatal assertion inside prepare() only returns from prepare(), so this wrapper is what
    // stops SetUp from opening a session on a failed preparation.
    ASSERT_NO_FATAL_FAILURE(prepare());
    open_session(true);
    page = b->page;
    scaled.emplace(20);
    // The files must exist on disk for the browser to take them. Each holds its own name as
    // content.
    for (auto name : {"brief.md", "notes.pdf", "data.csv"}) core::write_file_in_place(home() / name, name);
  }
  void TearDown() override {
    // The observer is set through a free function and not on the fixture, so it has to be cleared
    // here or it would go on seeing scripts after the test that set it. Both clocks are dropped
    // before the session closes; resetting the empty one does nothing.
    browser::set_script_observer({});
    scaled.reset();
    step.reset();
    close_session();
  }
  void load(const Record& state, const std::string& host = "chatgpt.com") {
    // The state is stored under the host's name before the navigation, because the page is served
    // from it. Loading again also starts the window counters afresh, which is why tests can expect
    // 1 after a second load.
    server.set_state("attach-" + host, state);
    run(b->navigate(FixtureServer::url(host, "/attach.html")));
  }
  Record js(const std::string& expr) { return run(page->evaluate(expr)); }
  // Each entry names the control and the files it received, such as
  // "in1:brief.md,notes.pdf,data.csv" for three files set on the first input at once, or
  // "chooser2:brief.md" for a dialog opened by the second button.
  std::vector<std::string> picked() { return js("window.__picked").get<std::vector<std::string>>(); }
  fs::path brief() { return home() / "brief.md"; }
  std::vector<fs::path> extras() { return {home() / "notes.pdf", home() / "data.csv"}; }
  bool attach(std::vector<fs::path> extra = {}, std::string label = "ChatGPT") {
    return run(attach_brief_file(b, page, brief(), "chatgpt", label, std::move(extra)));
  }
  // Replaces the stepping clock's scaled stand-in for the verification windows.
  testkit::StepClock& stepping() {
    // The scaled clock goes before the stepping one is built, so the two are not in place
    // together. Call this after load(), so that the navigation still runs on the scaled clock. The
    // page is handed over for the scripts that on_sleep returns.
    scaled.reset();
    step.emplace();
    step->page = page;
    return *step;
  }

  cdp::PagePtr page;
  // At most one of the two clocks holds a value at a time. Tests that call scaled->count() must
  // not have called stepping().
  std::optional<testkit::ScaledClock> scaled;
  std::optional<testkit::StepClock> step;
};

// --- attach_brief_file --------------------------------------------------------------------

TEST_F(Attach, FileInputRoutes) {
  const Record chip = {{"react", "chip"}};
  const Record silent = {{"react", "none"}};
  Record many = Record::array();
  // Ten inputs exceed both limits: the list of candidates stops at eight, hence "1/8" in the log,
  // and the tries stop at four, hence four picks and no "5/8" line.
  for (int i = 0; i < 10; ++i) many.push_back(silent);
  struct Case {
    const char* name;
    // One entry per file input in document order. The log keeps that numbering even though form
    // inputs are tried first: with an outside input before a form input, the single pick is in2
    // and the line says 2/2.
    Record inputs;
    bool extras;
    bool want;
    // Refused uploads leave no trace here. When an input for one file is given three, the browser
    // rejects the call, so only the retry with the brief alone is recorded.
    std::vector<std::string> picked;
    std::vector<std::string> lines;
  } cases[] = {
      {"one form input, brief alone", {chip}, false, true, {"in1:brief.md"},
       {"[INFO] [ChatGPT] Brief attached via file input 1/1 (composer-form=True)"}},
      {"form inputs before others, whatever their order",
       {{{"where", "outside"}, {"react", "chip"}}, chip}, false, true, {"in2:brief.md"},
       {"[INFO] [ChatGPT] Brief attached via file input 2/2 (composer-form=True)"}},
      {"a stale input, then one that reacts", {silent, chip}, false, true,
       {"in1:brief.md", "in2:brief.md"},
       {"[WARN] [ChatGPT] file input 1/2 took the file but the page shows no chip/spinner/toast — "
        "stale input, trying next",
        "[INFO] [ChatGPT] Brief attached via file input 2/2 (composer-form=True)"}},
      {"extras through an input that takes several", {{{"react", "chip"}, {"multiple", true}}}, true,
       true, {"in1:brief.md,notes.pdf,data.csv"},
       {"[INFO] [ChatGPT] Brief + 2 user file(s) attached via file input 1/1 (composer-form=True)"}},
      {"extras dropped after a refusal of several files", {chip}, true, true, {"in1:brief.md"},
       {"[WARN] [ChatGPT] Multi-file attach failed (Non-multiple file input can only accept single "
        "file); retrying with brief only",
        "[INFO] [ChatGPT] Brief attached (extras dropped — will reach NLM via P3) via file input 1/1 "
        "(composer-form=True)"}},
      {"a spinner in the form is a reaction", {{{"react", "spinner"}}}, false, true, {"in1:brief.md"},
       {"[INFO] [ChatGPT] Brief attached via file input 1/1 (composer-form=True)"}},
      {"a failure toast after a form upload is a reaction", {{{"react", "toast"}}}, false, true,
       {"in1:brief.md"}, {"[INFO] [ChatGPT] Brief attached via file input 1/1 (composer-form=True)"}},
      {"outside the form only a chip counts",
       {{{"where", "outside"}, {"react", "spinner"}}, {{"where", "outside"}, {"react", "toast"}}}, false,
       false, {"in1:brief.md", "in2:brief.md"},
       {"[WARN] [ChatGPT] file input 1/2 took the file but the page shows no chip/spinner/toast — "
        "stale input, trying next",
        "[WARN] [ChatGPT] file input 2/2 took the file but the page shows no chip/spinner/toast — "
        "stale input, trying next",
        "[WARN] [ChatGPT] No file input produced a visible attachment (2 candidate(s)) — trying chooser "
        "fallback",
        "[WARN] [ChatGPT] Could not find file input or attach button"}},
      {"of ten silent inputs eight count and four are tried", many, false, false,
       {"in1:brief.md", "in2:brief.md", "in3:brief.md", "in4:brief.md"},
       {"[WARN] [ChatGPT] file input 1/8 took the file but the page shows no chip/spinner/toast — "
        "stale input, trying next",
        "[WARN] [ChatGPT] file input 2/8 took the file but the page shows no chip/spinner/toast — "
        "stale input, trying next",
        "[WARN] [ChatGPT] file input 3/8 took the file but the page shows no chip/spinner/toast — "
        "stale input, trying next",
        "[WARN] [ChatGPT] file input 4/8 took the file but the page shows no chip/spinner/toast — "
        "stale input, trying next",
        "[WARN] [ChatGPT] No file input produced a visible attachment (8 candidate(s)) — trying chooser "
        "fallback",
        "[WARN] [ChatGPT] Could not find file input or attach button"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh page for each case, so that chips and picks of the previous one cannot count as a
    // reaction.
    load({{"inputs", c.inputs}});
    // Taken after the navigation, so that what load() logs stays out of the exact comparison
    // below.
    const size_t from = lines().size();
    EXPECT_EQ(attach(c.extras ? extras() : std::vector<fs::path>{}), c.want);
    EXPECT_EQ(picked(), c.picked);
    EXPECT_EQ(lines_since(from), c.lines);
    // Holds on failure as well as success: a brief left in the queue could be handed to a later,
    // unrelated file dialog.
    EXPECT_TRUE(b->_upload_queue.empty());
  }
}

TEST_F(Attach, TheResidualClearTouchesOnlyTheComposer) {
  // The sidebar entry has the same title as the uploaded file and its own remove button, so the
  // clear has to tell them apart by place and not by name.
  load({{"inputs", {{{"react", "chip"}}}},
        {"chip", "old-brief.md"},
        {"sidebar", {{"title", "brief.md"}, {"remove", true}}}});
  EXPECT_TRUE(attach());
  // One removal is the old chip. A count of 2 would mean that the clear also ran after the upload
  // and took the new chip away.
  EXPECT_EQ(js("window.__removed"), 1);
  EXPECT_EQ(js("window.__sidebarRemoved"), 0);
  // The tray holds the new chip only.
  EXPECT_EQ(js("document.getElementById('tray').innerText.trim()"), "brief.md x");

  // Without a form, the tray beside the message box is cleared and the chat list still not.
  load({{"no_form", true}, {"chip", "old-brief.md"}, {"sidebar", {{"title", "x"}, {"remove", true}}}});
  // The script is run directly here, without an upload around it, so the counter shows the work of
  // the clear alone.
  run(browser::eval_script(page, std::string(browser::js::_ATTACHMENT_RESIDUAL_CLEAR_JS)));
  EXPECT_EQ(js("window.__removed"), 1);
  EXPECT_EQ(js("window.__sidebarRemoved"), 0);
}

TEST_F(Attach, ButtonFallbackArmsTheBriefForEachClick) {
  // There is no file input in this state, so the attach goes straight to the buttons. They cover
  // three outcomes: a match that is hidden, one whose dialog takes the file without a visible
  // result, and one that produces a chip.
  load({{"buttons",
         {{{"label", "Attach files"}, {"hidden", true}, {"react", "chip"}},
          {{"label", "Upload a file"}, {"react", "none"}},
          {{"label", "Add files"}, {"testid", "composer-upload"}, {"react", "chip"}}}}});
  const size_t from = lines().size();
  EXPECT_TRUE(attach(extras()));
  // The first "Attach" match is hidden and passed over; the second clicked button's dialog
  // still gets the brief, and the extras never go by button.
  EXPECT_EQ(picked(), (std::vector<std::string>{"chooser2:brief.md", "chooser3:brief.md"}));
  // The queue is filled again for every click, so the last fill also has to be used up or
  // withdrawn before the call returns.
  EXPECT_TRUE(b->_upload_queue.empty());
  auto l = lines_since(from);
  std::vector<std::string> mine;
  // Lines without the platform label are left out, as this test is about what the attach itself
  // reports.
  for (auto& s : l)
    if (s.find("[ChatGPT]") != std::string::npos) mine.push_back(s);
  EXPECT_THAT(mine, ElementsAre(
                        "[WARN] [ChatGPT] Attach button (button[aria-label*=\"Upload\"]) clicked but no "
                        "attachment appeared — trying next",
                        "[INFO] [ChatGPT] Brief attached via button click (button[data-testid*=\"upload\"])"));
  // This warning would appear if the brief were queued once for all buttons: the first dialog
  // would use it up and the second would find nothing.
  EXPECT_EQ(count_prefix("[WARN] File dialog opened but upload queue is empty"), 0u);
}

TEST_F(Attach, NoInputAndNoShownButtonLeavesNothingArmed) {
  load({{"buttons", {{{"label", "Attach files"}, {"hidden", true}}}}});
  const size_t from = lines().size();
  EXPECT_FALSE(attach());
  // With no candidate input at all, the "No file input produced a visible attachment" line is
  // absent. It belongs to the case where inputs were tried and stayed silent.
  EXPECT_THAT(lines_since(from), ElementsAre("[WARN] [ChatGPT] Could not find file input or attach button"));
  EXPECT_TRUE(b->_upload_queue.empty());
  EXPECT_THAT(picked(), IsEmpty());
}

TEST_F(Attach, AFailingPageIsOneWarningAndFalse) {
  load({{"inputs", {{{"react", "chip"}}}}});
  // Closing the page makes the browser calls inside the attach throw. The caller must see false
  // and not the exception.
  run(page->close());
  const size_t from = lines().size();
  EXPECT_FALSE(attach());
  auto l = lines_since(from);
  // Fatal on purpose, since back() on an empty vector is undefined.
  ASSERT_FALSE(l.empty());
  EXPECT_THAT(l.back(), ::testing::StartsWith("[WARN] [ChatGPT] Brief attach failed: "));
  EXPECT_TRUE(b->_upload_queue.empty());
}

// --- _brief_attachment_state --------------------------------------------------------------

TEST_F(Attach, TheProbeReadsChipsSpinnersAndFailures) {
  load(Record::object());
  struct Case {
    const char* name;
    // The script uses the page's own el() and svg() helpers and the constants of the prelude
    // below. Empty means that the page is probed as loaded.
    std::string setup;  // a script run on the freshly loaded page
    // The two flags are independent: a spinner without a chip gives processing without found, and
    // a chip without a spinner the reverse.
    bool found, processing;
    std::string error;
  } cases[] = {
      {"an empty composer", "", false, false, ""},
      {"the exact name in the tray", "tray.append(el('span', {}, 'brief.md'))", true, false, ""},
      {"a renamed copy", "tray.append(el('span', {}, 'brief(228).md'))", true, false, ""},
      {"a renamed copy with blanks, any case", "tray.append(el('span', {}, 'Brief (1).MD'))", true, false, ""},
      {"another file's chip text", "tray.append(el('span', {}, 'briefing.md'))", false, false, ""},
      {"the name only in a sidebar title", "sidebar.append(el('div', {}, 'brief.md'))", false, false, ""},
      {"Remove file in the form", "tray.append(el('button', {'aria-label': 'Remove file'}, 'x'))", true,
       false, ""},
      {"Remove file outside the form", "below.append(el('button', {'aria-label': 'Remove file'}, 'x'))",
       false, false, ""},
      {"a hidden Remove file", "tray.append(el('button', {'aria-label': 'Remove file', style: 'display:none'}, 'x'))",
       false, false, ""},
      {"a button naming the renamed file", "tray.append(el('button', {'aria-label': 'brief (2).md'}, 'x'))",
       true, false, ""},
      {"a file thumbnail", "tray.append(el('div', {'data-testid': 'file-thumbnail'}, 'x'))", true, false, ""},
      {"the upload button is no tile",
       "tray.append(el('button', {'data-testid': 'file-upload', class: 'attachment-button'}, '+'))", false,
       false, ""},
      {"an attachment tile outside the form", "below.append(el('div', {class: 'Attachment-row'}, 'x'))", false,
       false, ""},
      {"without a form the whole body counts",
       "document.getElementById('composer').replaceWith(el('div', {}, 'box')); "
       "sidebar.append(el('div', {}, 'brief.md'))",
       true, false, ""},
      {"a progress bar low down, not animated", "tray.append(el('div', {role: 'progressbar'}, '.'))", false,
       true, ""},
      {"a running spinner low down", "tray.append(el('div', {class: 'animate-spin'}, 'o'))", false, true, ""},
      {"a running svg spinner low down",
       "const s = svg('spin'); s.style.animation = 'spin 1s linear infinite'; tray.append(s)", false, true, ""},
      {"a spinner high up", "toasts.append(el('div', {class: 'animate-spin'}, 'o'))", false, false, ""},
      {"a progress bar high up", "toasts.append(el('div', {role: 'progressbar'}, '.'))", false, false, ""},
      {"a hidden spinner", "tray.append(el('div', {class: 'animate-spin', style: 'display:none'}, 'o'))", false,
       false, ""},
      {"a still loading mark", "tray.append(el('div', {class: 'is-loading'}, 'o'))", false, false, ""},
  };
  const std::string prelude =
      "const tray = document.getElementById('tray'), sidebar = document.getElementById('sidebar'), "
      "below = document.getElementById('below'), toasts = document.getElementById('toasts');";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The setups change the page, so each case needs a new load. The empty state stored on the
    // server above still applies.
    run(b->navigate(FixtureServer::url("chatgpt.com", "/attach.html")));
    // Wrapping the text in an arrow function keeps the prelude's constants local to this one
    // evaluation.
    if (!c.setup.empty()) run(page->evaluate("() => { " + prelude + c.setup + "; }"));
    // The probe gets a full path here while the chips show a bare name, so it must match on the
    // last path component. The calls further down pass the bare name and have to work alike.
    auto s = run(_brief_attachment_state(page, (home() / "brief.md").string()));
    EXPECT_EQ(s.found, c.found);
    EXPECT_EQ(s.processing, c.processing);
    EXPECT_EQ(s.error, c.error);
  }

  // Each failure phrase, anywhere on the page, whatever its case; the first in the list wins.
  const char* phrases[] = {"problem processing the upload", "failed to upload", "upload failed",
                           "error uploading", "couldn't upload", "could not upload", "unable to upload",
                           "unsupported file type", "file exceeds"};
  for (const char* p : phrases) {
    SCOPED_TRACE(p);
    run(b->navigate(FixtureServer::url("chatgpt.com", "/attach.html")));
    // The phrase is put on the page in capitals, yet the error must come back in the list's own
    // lower-case spelling. A chip is added too, to show that a failure does not hide it.
    run(page->evaluate("(p) => { document.getElementById('toasts').append(el('div', {}, 'Sorry: ' + p.toUpperCase())); "
                       "document.getElementById('tray').append(el('span', {}, 'brief.md')); }",
                       Record(p)));
    auto s = run(_brief_attachment_state(page, "brief.md"));
    EXPECT_EQ(s.error, p);
    EXPECT_TRUE(s.found);
    // The two helpers split the error field: text that the platform shows is a real failure, while
    // a crash of the probe is not.
    EXPECT_FALSE(_is_probe_error(s));
    EXPECT_TRUE(_real_err(s));
  }
  // The page from the last round is still open. "file exceeds" comes first in the text but last in
  // the list, and "upload failed" stands earlier in the list, so that is the one reported.
  run(page->evaluate("() => document.getElementById('toasts').append(el('div', {}, 'file exceeds the limit; upload failed'))"));
  EXPECT_EQ(run(_brief_attachment_state(page, "brief.md")).error, "upload failed");
}

TEST_F(Attach, ACrashingProbeIsAProbeErrorNeverAnUploadFailure) {
  load(Record::object());
  // The observer sees each script before it runs, and throwing from it stands in for a page that
  // loses its context during the probe.
  browser::set_script_observer([](const cdp::FramePtr&, const std::string&) {
    throw cdp::EvaluationError("Execution context was destroyed");
  });
  const size_t from = lines().size();
  auto s = run(_brief_attachment_state(page, "brief.md"));
  EXPECT_FALSE(s.found);
  EXPECT_FALSE(s.processing);
  // The prefix is what _is_probe_error and _real_err go by to tell a crash from an upload failure,
  // so both flags stay false and the text after it is the exception's own.
  EXPECT_EQ(s.error, "probe_error: Execution context was destroyed");
  EXPECT_TRUE(_is_probe_error(s));
  EXPECT_FALSE(_real_err(s));
  EXPECT_THAT(lines_since(from),
              ElementsAre("[WARN] [attach-verify] attachment-state probe crashed: Execution context was destroyed"));
}

// --- _ensure_brief_attached ---------------------------------------------------------------

TEST_F(Attach, ASpinnerHoldsTheStreakUntilItGoes) {
  // The chip is there from the start, so the spinner alone delays the verdict.
  load({{"chip", "brief.md"}});
  js("() => document.getElementById('tray').append(el('div', {class: 'animate-spin'}, 'o'))");
  auto& clock = stepping();
  // Called on each sleep with the time elapsed so far. A returned string is run as a script on the
  // page, and nullopt leaves the page alone. The value 4500 ms has to be a multiple of the 1.5 s
  // probe interval, or the comparison would never match.
  clock.on_sleep = [](auto, auto elapsed) -> std::optional<std::string> {
    if (elapsed == 4500ms) return "document.querySelector('.animate-spin').remove()";
    return std::nullopt;
  };
  const size_t from = lines().size();
  EXPECT_TRUE(run(_ensure_brief_attached(b, page, brief(), "chatgpt", "ChatGPT")));
  // Probes at 0, 1.5 and 3 s see the spinner; it goes before the one at 4.5 s, and 4.5 and 6 s
  // are the two clean ones.
  EXPECT_EQ(clock.elapsed(), 6000ms);
  EXPECT_THAT(lines_since(from), ElementsAre("[INFO] [ChatGPT] Brief attachment VERIFIED — 'brief.md' chip "
                                             "present, processing settled (attempt 1)"));
}

TEST_F(Attach, AProbeCrashBetweenCleanProbesKeepsTheStreak) {
  // A renamed copy is accepted as the brief, while the log still names the file that was asked
  // for.
  load({{"chip", "brief(3).md"}});
  auto n = std::make_shared<int>(0);
  browser::set_script_observer([n](const cdp::FramePtr&, const std::string& script) {
    // Other scripts pass through the observer as well, so the probe is recognised by a failure
    // phrase in its source. Changing that phrase in the script would leave the count at zero. The
    // second probe is the one that crashes.
    if (script.find("problem processing the upload") != std::string::npos && ++*n == 2)
      throw cdp::EvaluationError("context lost");
  });
  auto& clock = stepping();
  const size_t from = lines().size();
  EXPECT_TRUE(run(_ensure_brief_attached(b, page, brief(), "chatgpt", "ChatGPT")));
  // Clean at 0 s, crashed at 1.5 s, clean at 3 s. If the crash had reset the streak, the two clean
  // probes would be those at 3 and 4.5 s.
  EXPECT_EQ(clock.elapsed(), 3000ms);
  EXPECT_THAT(lines_since(from),
              ElementsAre("[WARN] [attach-verify] attachment-state probe crashed: context lost",
                          "[WARN] [ChatGPT] attachment verify: state probe crashed ('probe_error: context lost') "
                          "on attempt 1 — retrying probe",
                          "[INFO] [ChatGPT] Brief attachment VERIFIED — 'brief.md' chip present, processing "
                          "settled (attempt 1)"));
}

TEST_F(Attach, ALastingFailurePhraseEndsEveryWindowAndRefusesToFire) {
  // The input takes one file while the call passes extras, so every re-attach first meets the
  // refusal and then retries with the brief alone.
  load({{"inputs", {{{"react", "chip"}}}}, {"chip", "brief.md"}});
  // The toast lies outside the composer, so clearing the chip and uploading again does not remove
  // it and each new window meets the same failure.
  js("() => document.getElementById('toasts').append(el('div', {}, 'Unable to upload brief.md'))");
  auto& clock = stepping();
  const size_t from = lines().size();
  // Three windows have two re-attaches between them, as nothing is uploaded after the last one.
  // The result is false although a chip is present, because a reported failure outweighs it.
  EXPECT_FALSE(run(_ensure_brief_attached(b, page, brief(), "chatgpt", "ChatGPT", extras())));
  std::vector<std::string> mine;
  for (auto& s : lines_since(from))
    if (s.find("[ChatGPT]") != std::string::npos) mine.push_back(s);
  // Shared start of the three window warnings; only the attempt number differs.
  const std::string failure =
      "[WARN] [ChatGPT] attachment verify: platform reported upload failure ('unable to upload') on attempt ";
  EXPECT_THAT(mine, ElementsAre(failure + "1",
                                "[WARN] [ChatGPT] attachment NOT verified (found=True, processing=False, "
                                "error='unable to upload') — re-attaching (2/3)",
                                "[WARN] [ChatGPT] Multi-file attach failed (Non-multiple file input can only "
                                "accept single file); retrying with brief only",
                                "[INFO] [ChatGPT] Brief attached (extras dropped — will reach NLM via P3) via "
                                "file input 1/1 (composer-form=True)",
                                failure + "2",
                                "[WARN] [ChatGPT] attachment NOT verified (found=True, processing=False, "
                                "error='unable to upload') — re-attaching (3/3)",
                                "[WARN] [ChatGPT] Multi-file attach failed (Non-multiple file input can only "
                                "accept single file); retrying with brief only",
                                "[INFO] [ChatGPT] Brief attached (extras dropped — will reach NLM via P3) via "
                                "file input 1/1 (composer-form=True)",
                                failure + "3",
                                "[ERROR] [ChatGPT] Brief attachment could NOT be verified after 3 attempts — "
                                "refusing to fire without the brief"));
  // Two re-attaches, each clearing the old chip first.
  EXPECT_EQ(picked(), (std::vector<std::string>{"in1:brief.md", "in1:brief.md"}));
  // The first removal is the chip that the page was loaded with, the second the one left by the
  // first re-attach.
  EXPECT_EQ(js("window.__removed"), 2);
  (void)clock;
}

TEST_F(Attach, OneWindowOrNone) {
  load(Record::object());
  auto& clock = stepping();
  // Held by shared pointer because the observer keeps its own copy of the lambda, and both must
  // see the same count.
  auto probes = std::make_shared<int>(0);
  browser::set_script_observer([probes](const cdp::FramePtr&, const std::string& script) {
    if (script.find("problem processing the upload") != std::string::npos) ++*probes;
  });
  size_t from = lines().size();
  EXPECT_FALSE(run(_ensure_brief_attached(b, page, brief(), "chatgpt", "ChatGPT", {}, 1)));
  // A window of 25 s probes every 1.5 s and makes no re-attach.
  EXPECT_EQ(*probes, 17);
  EXPECT_EQ(clock.elapsed(), 25500ms);
  EXPECT_THAT(lines_since(from), ElementsAre("[ERROR] [ChatGPT] Brief attachment could NOT be verified after 1 "
                                             "attempts — refusing to fire without the brief"));
  // With no window to run, the answer is still a refusal and the count is printed as given, so the
  // second round logs "after -2 attempts".
  for (int none : {0, -2}) {
    *probes = 0;
    from = lines().size();
    EXPECT_FALSE(run(_ensure_brief_attached(b, page, brief(), "chatgpt", "ChatGPT", {}, none)));
    EXPECT_EQ(*probes, 0);
    EXPECT_THAT(lines_since(from), ElementsAre("[ERROR] [ChatGPT] Brief attachment could NOT be verified after " +
                                               std::to_string(none) +
                                               " attempts — refusing to fire without the brief"));
  }
}

// --- the inline prompt ----------------------------------------------------------------------

TEST_F(Attach, ThePromptGoesIntoTheFirstContenteditableUnsent) {
  // The page has both a contenteditable and a textarea, so the test can tell which of them is
  // taken first.
  load({{"box", "both"}});
  // Text already in the box must survive: the prompt is expected right after "Note:", so typing
  // appends and does not clear.
  js("() => { document.querySelector('div.msg').textContent = 'Note:'; }");
  const size_t from = lines().size();
  EXPECT_TRUE(run(type_short_inline_prompt(page, "chatgpt", "ChatGPT")));
  EXPECT_EQ(js("document.querySelector('div.msg').innerText"), "Note:" + std::string(_INLINE_OPERATIVE_PROMPT));
  EXPECT_EQ(js("document.querySelector('textarea').value"), "");
  EXPECT_EQ(js("window.__sends"), 0);
  EXPECT_THAT(lines_since(from), ElementsAre("[INFO] [ChatGPT] Inline prompt typed (218 chars)"));
  EXPECT_EQ(scaled->count(5ms), 217u);  // between the 218 strokes
  // The page keyboard was enough, so no request went to the model.
  EXPECT_EQ(peer.request_count(), 0u);

  load({{"box", "textarea"}}, "claude.ai");
  // A null client is fine as long as typing on the page succeeds, because the fallback is then not
  // reached.
  EXPECT_TRUE(run(type_inline_prompt_with_cua(page, b, nullptr, "claude", "Claude")));
  EXPECT_EQ(js("document.querySelector('textarea').value"), std::string(_INLINE_OPERATIVE_PROMPT));
}

// A "Send message" label sits on the Send button as well as near the message box: every
// composer lookup that falls back on the label takes only a text input.
TEST_F(Attach, TheComposerLookupsNeverTakeTheSendButton) {
  load({{"box", "labelled"}});
  struct List {
    const char* name;
    std::vector<std::string> selectors;
  };
  // Order matters within a list, as the lookup below stops at the first selector that finds
  // something.
  const std::vector<List> lists = {
      {"the inline prompt's", {_INLINE_COMPOSER_SELECTORS.begin(), _INLINE_COMPOSER_SELECTORS.end()}},
      {"the paste's for any other site", _paste_selectors("notebooklm")},
      {"Claude set-up's click-back", _CLAUDE_COMPOSER_INPUT_SELECTORS},
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(list.name);
    cdp::ElementHandlePtr found;
    for (const auto& sel : list.selectors)
      if ((found = run(page->query_selector(sel)))) break;
    ASSERT_TRUE(found);
    // Tag and label together show that the match is the paragraph for the message and not a button
    // with a similar label.
    EXPECT_EQ(run(found->evaluate("e => e.tagName + ' ' + e.getAttribute('aria-label')")), "P Write a message");
  }
  // The lookups above only find the element. This types through the real path, where a wrong match
  // would click Send and raise the counter.
  EXPECT_TRUE(run(type_short_inline_prompt(page, "notebooklm", "NotebookLM")));
  EXPECT_EQ(js("document.querySelector('p.msg').innerText"), std::string(_INLINE_OPERATIVE_PROMPT));
  EXPECT_EQ(js("window.__sends"), 0);
}

TEST_F(Attach, TheComputerUseFallbackCountsOnlyAFinishedMissionOrTypedText) {
  auto c = client();
  // No composer: one mission; it ends done.
  load({{"box", "none"}});
  // A reply of plain text with no tool call ends the mission as done. That alone counts as
  // success, though this page has no composer to check.
  peer.push(anthropic::text("Typed the prompt."));
  size_t from = lines().size();
  EXPECT_TRUE(run(type_inline_prompt_with_cua(page, b, &c, "ChatGPT", "ChatGPT")));
  EXPECT_THAT(lines_since(from), Contains("[WARN] [ChatGPT] Could not find composer input for inline prompt"));
  EXPECT_THAT(lines_since(from), Contains("[WARN] [ChatGPT] Inline prompt type failed — trying CUA fallback"));
  // Fatal, as front() below needs at least one request.
  ASSERT_EQ(peer.request_count(), 1u);
  auto req = peer.requests().front().json;
  EXPECT_EQ(req["system"].dump(), Record(_inline_type_sys).dump());
  EXPECT_THAT(req["messages"][0].dump(), HasSubstr("Then STOP — do not click Send."));

  // Out of turns with nothing typed: false, after at most 6 turns.
  for (int i = 0; i < 6; ++i) peer.push(anthropic::computer(anthropic::screenshot()));
  from = lines().size();
  EXPECT_FALSE(run(type_inline_prompt_with_cua(page, b, &c, "ChatGPT", "ChatGPT")));
  // The peer counts over the whole test: 1 request before and 6 now. With pending() at 0, all six
  // replies were used.
  EXPECT_EQ(peer.request_count(), 7u);
  EXPECT_EQ(peer.pending(), 0u);
  EXPECT_EQ(lines_since(from).back(), "[WARN] [ChatGPT] Inline-prompt CUA fallback ended with status "
                                      "max_iterations and no prompt in the composer");
  EXPECT_EQ(js("window.__sends"), 0);

  // Out of turns after typing into the composer the page keyboard could not click: true.
  load({{"box", "hidden_ce"}});
  // The centre of the textarea, rounded because a click takes whole numbers.
  Record box = js("(() => { const r = document.querySelector('textarea').getBoundingClientRect(); "
                  "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; })()");
  peer.push(anthropic::computer(anthropic::left_click(box[0].get<int>(), box[1].get<int>())));
  peer.push(anthropic::computer(anthropic::type("Please perform deep research on the attached brief.")));
  // Click, typing and four screenshots make up the six turns, which brings the total to 7 + 6 =
  // 13.
  for (int i = 0; i < 4; ++i) peer.push(anthropic::computer(anthropic::screenshot()));
  from = lines().size();
  // The mission ends without finishing, but text in the composer counts. It need not equal the
  // prompt: this sentence is much shorter than the 218 characters of the built-in one.
  EXPECT_TRUE(run(type_inline_prompt_with_cua(page, b, &c, "ChatGPT", "ChatGPT")));
  EXPECT_EQ(peer.request_count(), 13u);
  EXPECT_EQ(peer.pending(), 0u);
  EXPECT_EQ(js("document.querySelector('textarea').value"), "Please perform deep research on the attached brief.");
  // The colon marks the branch where a composer was found and typing threw. The page without a
  // composer logs "Could not find composer input" instead.
  EXPECT_THAT(lines_since(from)[0], ::testing::StartsWith("[WARN] [ChatGPT] Inline prompt type failed: "));
  EXPECT_THAT(lines_since(from), Not(Contains(HasSubstr("Inline-prompt CUA fallback"))));
  EXPECT_EQ(js("window.__sends"), 0);

  // A dispatch that raises: false.
  load({{"box", "none"}});
  from = lines().size();
  // Without a client the fallback cannot start. The error is logged and becomes false, and does
  // not reach the caller as an exception.
  EXPECT_FALSE(run(type_inline_prompt_with_cua(page, b, nullptr, "ChatGPT", "ChatGPT")));
  EXPECT_EQ(lines_since(from).back(), "[WARN] [ChatGPT] Inline-prompt CUA fallback errored: no computer-use client");
}

}  // namespace
}  // namespace zv::phases
