// ChatGPT's composer steps on the submit fixture in real headless Chromium: overlays, the
// composer and send-button lists, Enter for a disabled or missing send button; the PDF on a
// file input that accepts it and shows it, through a chooser an attach button opens, or not
// at all.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/browser/session_harness.hpp"
#include "phases/phase1/composer.hpp"
#include "testkit/step_clock.hpp"

namespace zv::phases {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testkit::FixtureServer;

// Runs submit_chatgpt_direct and attach_pdf_chatgpt against a fixture page whose shape is a Record
// given to the server before navigation. The page notes what reached it in the data attributes of
// its body, and the tests compare those notes, the returned bool and the logged lines with a table
// of cases. Order matters: open() first, then a mark taken from lines().size(), then the step, so
// that only the step's own lines are judged. The browser session and its log are shared by all
// cases of a test, so each case opens the page anew.
class ComposerOnPage : public testkit::BrowserSessionTest {
 protected:
  // The state must be set before the navigation, because the page loaded by it is the one the case
  // describes.
  void open(Record state) {
    server.set_state("chatgpt-submit", std::move(state));
    run(b->navigate(FixtureServer::url("chatgpt.com", "/submit.html")));
  }
  // The key is pasted into the script as a property name, so it must be a plain identifier. An
  // attribute the page never set is not a string and comes back as "", so an expected "" cannot
  // tell unset from empty.
  std::string body(const std::string& key) {
    auto v = run(b->page->evaluate("document.body.dataset." + key));
    return v.is_string() ? v.get<std::string>() : std::string();
  }
  // Takes an index into the log, not a count. rfind with position 0 matches only at the start, so
  // a line that merely quotes "[WARN] " later on is left out.
  std::vector<std::string> warns_since(size_t from) {
    std::vector<std::string> out;
    for (auto& l : lines_since(from))
      if (l.rfind("[WARN] ", 0) == 0) out.push_back(l);
    return out;
  }
  // The stream is a temporary, closed at the end of its statement, so the bytes are on disk before
  // a caller asks for the size: 14 here.
  fs::path pdf() {
    auto p = home() / "brief.pdf";
    std::ofstream(p) << "%PDF-1.4 brief";
    return p;
  }
};

TEST_F(ComposerOnPage, SubmitsThroughEachComposerAndSendForm) {
  struct Case {
    const char* name;
    Record state;
    const char* overlays;
  } cases[] = {
      {"two overlays, the id composer, a send button",
       {{"composer", 1}, {"send", "enabled"}, {"overlays", {"gotit", "close"}}}, "gotit,close"},
      {"the message textarea", {{"composer", 3}, {"send", "enabled"}}, ""},
      {"the placeholder box, a disabled send button: Enter", {{"composer", 4}, {"send", "disabled"}}, ""},
      {"no send button: Enter", {{"composer", 1}, {"send", "absent"}}, ""},
  };
  // The line break is the point: it has to arrive as text. If it sent the message early, "typed"
  // would not equal the whole prompt.
  const std::string prompt = "Line one of the prompt\nand its second line";
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::StepClock clock;
    open(c.state);
    const size_t from = lines().size();
    EXPECT_TRUE(run(submit_chatgpt_direct(b, prompt)));
    EXPECT_EQ(body("sent"), "1");
    EXPECT_EQ(body("typed"), prompt);
    EXPECT_EQ(body("overlays"), c.overlays);
    // ElementsAre demands exactly this one line, so a stray warning on a fallback such as Enter
    // also fails the case.
    EXPECT_THAT(lines_since(from), ElementsAre("[INFO] Direct submit: message sent \u2713"));
  }
}

TEST_F(ComposerOnPage, NoComposerIsFalseWithOneWarningAndNothingTyped) {
  testkit::StepClock clock;
  open({{"composer", 0}, {"overlays", {"okay"}}});
  const size_t from = lines().size();
  EXPECT_FALSE(run(submit_chatgpt_direct(b, "a prompt")));
  EXPECT_THAT(lines_since(from), ElementsAre("[WARN] Direct submit: no textarea found"));
  // "0" rather than "": the page itself reports that nothing was sent.
  EXPECT_EQ(body("sent"), "0");
  // The overlay is closed even though the submit then fails for want of a composer.
  EXPECT_EQ(body("overlays"), "okay");
}

TEST_F(ComposerOnPage, AttachesByInputOrChooserAndSaysWhenNoRouteTookTheFile) {
  const fs::path file = pdf();
  // The page notes each file as route/name:size, so a matching size shows that the content arrived
  // too, as in "input0/brief.pdf:14".
  const std::string size = std::to_string(fs::file_size(file));
  const std::string not_shown = "[WARN] PDF set on the file input but not shown as attached: brief.pdf";
  struct Case {
    const char* name;
    Record state;
    std::string path;
    bool ok;
    // Every delivery in order, not only the successful one. An input that takes the file without
    // showing it still counts, so falling back to the button gives
    // "input0/brief.pdf:14,chooser/brief.pdf:14".
    std::string files;
    std::vector<std::string> warns;  // each WARN line's start, in order
    bool queue_untouched;            // the input route leaves an earlier queued file alone
  } cases[] = {
      {"a hidden input", {{"inputs", 1}, {"attach", "files"}}, file.string(), true,
       "input0/brief.pdf:" + size, {}, true},
      {"the first of two inputs", {{"inputs", 2}}, file.string(), true, "input0/brief.pdf:" + size, {},
       true},
      {"an image-only input is passed over", {{"inputs", {"image/*", ".pdf,.docx"}}}, file.string(),
       true, "input1/brief.pdf:" + size, {}, true},
      {"only image inputs: the button", {{"inputs", {"image/png,image/jpeg"}}, {"attach", "files"}},
       file.string(), true, "chooser/brief.pdf:" + size, {}, false},
      {"an input that shows no chip: the button",
       {{"inputs", 1}, {"inputs_drop", true}, {"attach", "files"}}, file.string(), true,
       "input0/brief.pdf:" + size + ",chooser/brief.pdf:" + size, {not_shown}, false},
      {"an input that shows no chip and no button", {{"inputs", 1}, {"inputs_drop", true}},
       file.string(), false, "input0/brief.pdf:" + size,
       {not_shown, "[WARN] Could not find attachment button for: brief.pdf"}, false},
      {"a button opening a chooser", {{"attach", "files"}, {"opens", "chooser"}}, file.string(), true,
       "chooser/brief.pdf:" + size, {}, false},
      {"the second button form", {{"attach", "aria"}, {"opens", "chooser"}}, file.string(), true,
       "chooser/brief.pdf:" + size, {}, false},
      {"a button opening a menu", {{"attach", "upload"}, {"opens", "menu"}}, file.string(), false, "",
       {"[WARN] Attach button clicked but no file chooser took: brief.pdf"}, false},
      {"no control", Record::object(), file.string(), false, "",
       {"[WARN] Could not find attachment button for: brief.pdf"}, false},
      {"the chip drawn in a tray outside the form: no second attach",
       {{"inputs", 1}, {"attach", "files"}, {"chips", "outside"}}, file.string(), true,
       "input0/brief.pdf:" + size, {}, true},
      {"another file's chip holding the name is not this file's: the button",
       {{"inputs", 1}, {"inputs_drop", true}, {"attach", "files"}, {"shown", {"debrief.pdf"}}},
       file.string(), true, "input0/brief.pdf:" + size + ",chooser/brief.pdf:" + size, {not_shown}, false},
      {"the side bar names the file the input never took",
       {{"inputs", 1}, {"inputs_drop", true}, {"sidebar", {"brief.pdf"}}}, file.string(), false,
       "input0/brief.pdf:" + size, {not_shown, "[WARN] Could not find attachment button for: brief.pdf"}, false},
      {"a hidden label names the file the input never took",
       {{"inputs", 1}, {"inputs_drop", true}, {"hidden_labels", {"brief.pdf"}}}, file.string(), false,
       "input0/brief.pdf:" + size, {not_shown, "[WARN] Could not find attachment button for: brief.pdf"}, false},
      {"a label hidden by its visibility",
       {{"inputs", 1}, {"inputs_drop", true},
        {"hidden_labels", Record::array({Record{{"name", "brief.pdf"}, {"style", "visibility:hidden"}}})}},
       file.string(), false, "input0/brief.pdf:" + size,
       {not_shown, "[WARN] Could not find attachment button for: brief.pdf"}, false},
      {"a label hidden by its opacity",
       {{"inputs", 1}, {"inputs_drop", true},
        {"hidden_labels", Record::array({Record{{"name", "brief.pdf"}, {"style", "opacity:0"}}})}},
       file.string(), false, "input0/brief.pdf:" + size,
       {not_shown, "[WARN] Could not find attachment button for: brief.pdf"}, false},
      {"a missing file on the input route", {{"inputs", 1}, {"attach", "files"}},
       (home() / "gone.pdf").string(), false, "", {"[WARN] PDF attachment failed: "}, false},
  };
  // Real time: the chooser answers while the step waits its 3 s.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.state);
    // Seeds the queue with a different file so that the end of the case can tell a queue left
    // alone from one that was used or cleared. Only the path matters; the test never creates this
    // file.
    b->set_upload_file(home() / "earlier.pdf");
    const size_t from = lines().size();
    EXPECT_EQ(run(attach_pdf_chatgpt(b, c.path)), c.ok);
    EXPECT_EQ(body("files"), c.files);
    auto warns = warns_since(from);
    // Must be an ASSERT: the loop below indexes c.warns by the position in warns, and a longer log
    // would read past its end.
    ASSERT_EQ(warns.size(), c.warns.size()) << ::testing::PrintToString(warns);
    // Compares starts only, since "PDF attachment failed: " is followed by an error text the table
    // does not fix.
    for (size_t i = 0; i < warns.size(); ++i) EXPECT_EQ(warns[i].rfind(c.warns[i], 0), 0u) << warns[i];
    if (c.queue_untouched) {
      EXPECT_THAT(b->_upload_queue, ElementsAre((home() / "earlier.pdf").string()));
    } else {
      // Holds for failed attempts as well: neither the earlier file nor the brief may stay queued
      // for a later chooser.
      EXPECT_THAT(b->_upload_queue, IsEmpty());
    }
  }
}

}  // namespace
}  // namespace zv::phases
