// The phase 3 upload end to end on the NotebookLM fixture (home page, notebook, share dialog):
// `links.json`, the handoff read, the upload, rename and share, and the attempts with their
// cards and the user's answers. Time runs at a twentieth.
#include <gmock/gmock.h>

#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "core/fileio.hpp"
#include "core/loop.hpp"
#include "core/naming.hpp"
#include "phases/upload/upload.hpp"
#include "tests/browser/session_harness.hpp"
#include "testkit/records.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::FixtureServer;
namespace fs = std::filesystem;

// Has to stay above `kShareDialog`, which is built from it: constants of one file are initialised
// in the order they are written.
const std::string kNb = "https://notebooklm.google.com/notebook/nb-new";
// Access starts as Restricted, and the option that opens it up sits in an overlay beside the
// dialog, not inside it. A share that looked for the option only within the dialog would not find
// it.
const std::string kShareDialog =
    "<div role=\"dialog\"><h3>Share</h3><div>Notebook access <div role=\"combobox\" data-access>Restricted</div></div>"
    "<input readonly value=\"" + kNb + "\"><button>Save</button></div>"
    "<div class=\"cdk-overlay-pane\"><div role=\"option\" data-set-access=\"Anyone with the link\">Anyone with the "
    "link</div></div>";

// Each test shapes the notebook page, fills the handoff fields, lines up the user's answers and
// then runs one or more uploads. Results are read from the returned record, the log lines, the
// recorded events and the page itself. The runtime, controls and tracks are shared by the whole
// process, so both set-up and teardown clear them.
class Phase3Upload : public testkit::BrowserSessionTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(prepare());
    server.serve_prefix("notebooklm.google.com", "/", "home.html");
    server.serve_prefix("notebooklm.google.com", "/notebook/", "notebook.html");
    server.set_state("notebooklm-home", {{"page", "<button data-create>Create new</button>"}});
    notebook({});
    control::_runtime.reset();
    control::_controls.reset();
    control::_runtime.phase = 3;
    core::init_tracks("run_20260101_120000");
    open_session(true);
    clock.emplace(20);
    run_dir = home() / "run";
    fs::create_directories(run_dir / "documents");
    // `auth.md` is left out of most handoffs. It shows that a handoff is not widened by what lies
    // in the folder, and its name supplies the login word for the sign-in case.
    for (auto n : {"chatgpt.md", "gemini.md", "auth.md"})
      core::write_file_in_place(run_dir / "documents" / n, std::string("# report ") + n + std::string(120, '.'));
  }
  void TearDown() override {
    // The answering task holds a bare pointer to this fixture and loops without end, so it is
    // stopped before anything it uses is taken down.
    answerer_.cancel();
    clock.reset();
    close_session();
    control::_controls.reset();
    control::_runtime.reset();
    core::clear_tracks();
  }
  // The notebook page: a file input, the Share button and its dialog, a title, and `extra`.
  void notebook(const Record& extra) {
    Record s = {{"page", "<input type=\"file\" multiple><button aria-label=\"Share notebook\" data-share>Share</button>"},
                {"dialog", kShareDialog}, {"title", "Untitled notebook"}, {"row_delay_ms", 100},
                {"keep_rows", true}};
    // A key in `extra` replaces the default of the same name, and new keys such as `rows` are
    // added. The whole state is sent each time, so `notebook({})` brings the default page back.
    for (auto& [k, v] : extra.items()) s[k] = v;
    server.set_state("notebooklm-notebook", s);
  }
  // Fills both fields that the upload reads from phase 2, turning bare names into full paths in
  // the run's documents folder. Call it before `upload()`, since the upload takes the fields as
  // they are when it runs.
  void handoff(const Record& links, std::initializer_list<const char*> names) {
    control::_runtime.p2_links_for_p3 = links;
    // Starting from an array keeps the field an array even when no names are given.
    Record files = Record::array();
    for (auto n : names) files.push_back((run_dir / "documents" / n).string());
    control::_runtime.p2_md_files_for_p3 = files;
  }
  // The default topic has two lines, so that a rename that used more than the first would show in
  // the notebook's title.
  Record upload(const std::string& topic = "Solar storage\nin cold climates") {
    return run(run_phase3_upload(b, nullptr, nullptr, topic, run_dir));
  }
  // Answers each new phase card with the next of `answers` (then leaves cards unanswered).
  void answer_cards(std::vector<std::string> answers) {
    answers_ = std::move(answers);
    answerer_.cancel();
    // `self` and `base` are parameters rather than captures because the lambda is a temporary.
    // Parameters are copied into the coroutine's frame, whereas captures would be gone once this
    // statement ends and the loop resumes.
    answerer_ = core::Task::start([](Phase3Upload* self, size_t base) -> asio::awaitable<void> {
      size_t seen = 0;
      while (true) {
        asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
        co_await t.async_wait(asio::use_awaitable);
        // `base` is the number of cards at the time of the call, so cards from earlier uploads use
        // up no answers.
        const size_t n = testkit::recent_events_of("pipeline_error").size() - base;
        // Cards and answers advance together, one to one, even if two cards appear between polls.
        // With {"retry", "retry"} and three cards, the first two are answered and the third is
        // left alone.
        for (; seen < n && seen < self->answers_.size(); ++seen) {
          const std::string& a = self->answers_[seen];
          if (a == "retry") control::_controls.request_retry_phase(3);
          if (a == "skip") control::_controls.request_skip_phase(3);
          if (a == "stop") control::_controls.request_stop();
        }
      }
    }(this, testkit::recent_events_of("pipeline_error").size()));
  }
  // The titles of the phase cards raised since the `from`-th.
  std::vector<std::string> card_titles(size_t from = 0) {
    std::vector<std::string> out;
    auto cards = testkit::recent_events_of("pipeline_error");
    for (size_t i = from; i < cards.size(); ++i) out.push_back(cards[i]["data"].value("error", ""));
    return out;
  }
  fs::path run_dir;
  // Optional so that it can start after the session is open and end before the session closes.
  // Tests also hang their `on_sleep` hooks on it, to break or act on a wait of a given length.
  std::optional<testkit::ScaledClock> clock;
  // The running task reads this through `self`, so it must live in the fixture and not in
  // `answer_cards`.
  std::vector<std::string> answers_;
  core::Task answerer_;
};

TEST_F(Phase3Upload, TheHandoffBecomesASharedRenamedNotebook) {
  // The handoff is set, so the run folder's third document (auth.md) is not picked up.
  handoff({{"ChatGPT", "https://chatgpt.com/share/abc"}, {"Gémini", "https://gemini.google.com/share/x"}},
          {"chatgpt.md", "gemini.md"});
  const size_t from = lines().size();
  Record r = upload();
  // Compared byte for byte: two-space indent, keys in handoff order, the é written as an escape,
  // and no newline at the end.
  EXPECT_EQ(core::read_file(run_dir / "links.json").value_or("<none>"),
            "{\n  \"ChatGPT\": \"https://chatgpt.com/share/abc\",\n  \"G\\u00e9mini\": "
            "\"https://gemini.google.com/share/x\"\n}");
  EXPECT_EQ(r["notebook_url"], kNb);
  EXPECT_EQ(r["links"].size(), 2u);
  EXPECT_EQ(r["md_files"], (Record{(run_dir / "documents" / "chatgpt.md").string(),
                                   (run_dir / "documents" / "gemini.md").string()}));
  auto page = b->page;
  EXPECT_EQ(run(page->evaluate("() => document.body.dataset.chosen")), "chatgpt.md,gemini.md");
  // Only the first line of "Solar storage\nin cold climates" becomes the title.
  EXPECT_EQ(run(page->evaluate("() => document.querySelector('h1').textContent")), "Solar storage");
  auto got = lines_since(from);
  EXPECT_THAT(got, Contains("[INFO] Phase 3: hydrated 2 share links + 2 MDs from P2 handoff"));
  // This line lists the folder, not the handoff, in name order. That is why `auth.md` appears here
  // although it is neither uploaded nor part of `md_files`.
  EXPECT_THAT(got, Contains("[INFO] Phase 3: queue MDs on disk: auth.md=" +
                            std::to_string(fs::file_size(run_dir / "documents" / "auth.md")) + "b, chatgpt.md=" +
                            std::to_string(fs::file_size(run_dir / "documents" / "chatgpt.md")) + "b, gemini.md=" +
                            std::to_string(fs::file_size(run_dir / "documents" / "gemini.md")) + "b"));
  EXPECT_THAT(got, Contains("[INFO] NotebookLM public share OK (DOM-verified): " + kNb));
  auto links = testkit::recent_events_of("link_extracted");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]["data"]["url"], kNb);
  std::vector<std::string> statuses;
  for (auto& e : testkit::recent_events_of("agent_progress")) statuses.push_back(e["data"]["status"]);
  // An exact list, so a repeated, missing or reordered status fails the test as well.
  EXPECT_EQ(statuses, (std::vector<std::string>{"uploading", "renaming", "sharing"}));
  EXPECT_TRUE(card_titles().empty());
}

TEST_F(Phase3Upload, EmptyFieldsAreRebuiltFromTheRunFolderAndNoFilesOpenNoTab) {
  // Both fields empty, as after a restart into phase 3: the run folder's documents are read.
  Record r = upload();
  // With no handoff the documents come in name order, and this time `auth.md` is among them.
  EXPECT_EQ(r["md_files"], (Record{(run_dir / "documents" / "auth.md").string(),
                                   (run_dir / "documents" / "chatgpt.md").string(),
                                   (run_dir / "documents" / "gemini.md").string()}));
  EXPECT_EQ(r["notebook_url"], kNb);
  // Only the documents are rebuilt from the folder; the links stay an empty object.
  EXPECT_EQ(core::read_file(run_dir / "links.json").value_or("<none>"), "{}");

  // Nothing in the folder: links.json still written, no tab, no card.
  control::_runtime.reset();
  fs::remove_all(run_dir / "documents");
  fs::create_directories(run_dir / "documents");
  // Taken after the first upload, which opened a tab of its own, so the comparison below concerns
  // the second upload alone.
  const size_t pages = b->_known_pages.size();
  const size_t from = lines().size();
  r = upload();
  // The whole record is compared, so an extra key such as `user_skipped` would fail here too.
  EXPECT_EQ(r, (Record{{"links", Record::object()}, {"notebook_url", ""}, {"md_files", Record::array()}}));
  EXPECT_EQ(b->_known_pages.size(), pages);
  EXPECT_THAT(lines_since(from), Contains("[WARN] No MD files to upload to NotebookLM"));
  EXPECT_EQ(card_titles().size(), 0u);
}

TEST_F(Phase3Upload, AFailedAttemptWaitsForTheUserAndTheThirdHasNoRetry) {
  // gemini.md never shows in the notebook: every attempt fails after the check.
  notebook({{"rows", {{"gemini.md", ""}}}});
  handoff(Record::object(), {"chatgpt.md", "gemini.md"});
  // Two answers for three cards. Attempts 1 and 2 fail and are retried, then attempt 3 fails and
  // its card gets no answer, so the upload has to end by itself.
  answer_cards({"retry", "retry"});
  const size_t pages = b->_known_pages.size();
  const size_t from = lines().size();
  Record r = upload();
  EXPECT_EQ(r["notebook_url"], "");
  EXPECT_EQ(card_titles(), std::vector<std::string>(3, "NotebookLM upload failed"));
  auto cards = testkit::recent_events_of("pipeline_error");
  EXPECT_THAT(cards[0].dump(), HasSubstr("retry"));
  // The opening quote is part of the search: it finds a JSON string that begins with "retry", such
  // as an offered action, and passes over the word in the middle of a message.
  EXPECT_THAT(cards[2].dump(), Not(HasSubstr("\"retry")));
  std::vector<int> restarts;
  for (auto& e : testkit::recent_events_of("phase_restart")) {
    EXPECT_EQ(e["data"]["reason"], "user_retry_notebooklm_upload");
    restarts.push_back(e["data"]["attempt"]);
  }
  // The number is that of the attempt about to start, so three attempts give two restarts, 2 and
  // 3.
  EXPECT_EQ(restarts, (std::vector<int>{2, 3}));
  EXPECT_EQ(b->_known_pages.size(), pages + 1);  // two tabs closed by the Retries, the last left open
  auto got = lines_since(from);
  EXPECT_THAT(got, Contains("[ERROR] NotebookLM upload error: notebook is missing 1 source(s) after upload + "
                            "repair: ['gemini.md']"));
  EXPECT_THAT(got, Contains("--- Uploading 2 MDs to NotebookLM (attempt 3/3) ---"));
  EXPECT_THAT(got, Contains("[WARN] Phase 3: No NotebookLM retries left — proceeding without it"));
}

TEST_F(Phase3Upload, AnErrorWithoutAMessageIsAFailedAttempt) {
  handoff(Record::object(), {"chatgpt.md", "gemini.md"});
  bool thrown = false;
  // Breaks just the first four-second wait. `std::exchange` returns the old value while setting
  // the flag, so the first such wait sees false and throws, and later ones see true and pass. The
  // retried attempt can then succeed.
  clock->on_sleep = [&thrown](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
    if (d == 4s && !std::exchange(thrown, true)) throw std::runtime_error("");
    co_return;
  };
  answer_cards({"retry"});
  const size_t from = lines().size();
  EXPECT_EQ(upload()["notebook_url"], kNb);
  EXPECT_EQ(card_titles(), std::vector<std::string>{"NotebookLM upload failed"});
  EXPECT_THAT(lines_since(from),
              Contains("[ERROR] NotebookLM upload error: an error without a message"));
  EXPECT_EQ(testkit::recent_events_of("phase_restart").size(), 1u);
}

TEST_F(Phase3Upload, SkipStopAndSignInWordsEndTheUploadWithoutANotebook) {
  struct Case {
    const char* what;
    const char* missing_file;
    std::string answer, title;
  };
  // The error text names the missing file. With `auth.md` it therefore holds a login word, and the
  // card asks the user to sign in instead of reporting a failed upload.
  const std::vector<Case> cases = {
      {"skip", "gemini.md", "skip", "NotebookLM upload failed"},
      {"stop", "gemini.md", "stop", "NotebookLM upload failed"},
      {"a login word in the error text", "auth.md", "skip", "Sign in to NotebookLM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the request left by the previous case; otherwise a Skip or Stop could end this upload
    // before its own card is answered.
    control::_controls.reset();
    // Events pile up over the loop, so the titles are later read from this position on.
    const size_t cards = testkit::recent_events_of("pipeline_error").size();
    notebook({{"rows", {{c.missing_file, ""}}}});
    handoff(Record::object(), {"chatgpt.md", c.missing_file});
    answer_cards({c.answer});
    const size_t from = lines().size();
    const Record r = upload();
    EXPECT_EQ(r["notebook_url"], "");
    // Only the Skip tells the stage that the user gave NotebookLM up for this run.
    EXPECT_EQ(r.value("user_skipped", false), c.answer == "skip");
    // Stopped before the next round, so that the old task cannot put a request into controls that
    // have just been reset.
    answerer_.cancel();
    EXPECT_EQ(card_titles(cards), std::vector<std::string>{c.title});
    EXPECT_THAT(lines_since(from), Contains("[INFO] Phase 3 upload decision: " + c.answer));
    // Counts over all cases so far: no answer here may start another attempt.
    EXPECT_TRUE(testkit::recent_events_of("phase_restart").empty());
  }
}

TEST_F(Phase3Upload, ACheckThatFailsLetsACensusFindTheAbsentFile) {
  // The check's first wait fails; the page then shows only chatgpt.md, so the attempt fails.
  notebook({{"rows", {{"gemini.md", ""}}}});
  handoff(Record::object(), {"chatgpt.md", "gemini.md"});
  // The eight-second wait is the check's first. Its failure skips the check and repair with a
  // warning only, and the census that follows must find the absent file. The final error reads the
  // same as after a full check.
  clock->on_sleep = [](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
    if (d == 8s) throw std::runtime_error("settle wait broke");
    co_return;
  };
  answer_cards({"skip"});
  const size_t from = lines().size();
  EXPECT_EQ(upload()["notebook_url"], "");
  auto got = lines_since(from);
  EXPECT_THAT(got, Contains("[WARN] [NotebookLM] source verify/repair skipped (non-fatal): settle wait broke"));
  EXPECT_THAT(got, Contains("[ERROR] NotebookLM upload error: notebook is missing 1 source(s) after upload + "
                            "repair: ['gemini.md']"));
}

TEST_F(Phase3Upload, ACheckThatBreaksOnThePageLetsTheNotebookLoadedAfreshDecide) {
  // The check's first wait fails with the page's content gone; the notebook itself holds both
  // sources, as the reloaded page shows: no file is counted missing and the upload succeeds.
  handoff(Record::object(), {"chatgpt.md", "gemini.md"});
  const Record afresh = {{"page", "<input type=\"file\" multiple><button aria-label=\"Share notebook\" data-share>Share"
                                  "</button><div id=\"sources\"><source-item>chatgpt.md</source-item>"
                                  "<source-item>gemini.md</source-item></div>"},
                         {"dialog", kShareDialog},
                         {"title", "Untitled notebook"}};
  // The new state is set before the body is emptied. The open page then shows no sources, and they
  // can be seen only by loading the notebook again. A census of the page as it stands would count
  // both files as missing.
  clock->on_sleep = [this, afresh](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
    if (d != 8s) co_return;
    server.set_state("notebooklm-notebook", afresh);
    co_await b->page->evaluate("() => { document.body.innerHTML = ''; }");
    throw std::runtime_error("settle wait broke");
  };
  const size_t from = lines().size();
  EXPECT_EQ(upload()["notebook_url"], kNb);
  auto got = lines_since(from);
  EXPECT_THAT(got, Contains("[WARN] [NotebookLM] source verify/repair skipped (non-fatal): settle wait broke"));
  // Looks through all the new lines for the fragment, so a report about any file, or any number of
  // files, would be caught.
  EXPECT_THAT(got, Not(Contains(HasSubstr("notebook is missing"))));
  EXPECT_THAT(got, Not(Contains(HasSubstr("NotebookLM upload error"))));
}

// The check breaks while another tab is in front of the attempt's notebook: the notebook tab is
// the one reloaded and counted, renamed and shared. When the census cannot read the page at
// all (the notebook tab gone after its reload), nothing is counted missing: the sources are
// unknown and the attempt goes on (the share then falls back to the notebook's address).
TEST_F(Phase3Upload, TheCensusReadsTheAttemptsTabAndAPageItCannotReadCountsNothingMissing) {
  const Record afresh = {{"page", "<input type=\"file\" multiple><button aria-label=\"Share notebook\" data-share>Share"
                                  "</button><div id=\"sources\"><source-item>chatgpt.md</source-item>"
                                  "<source-item>gemini.md</source-item></div>"},
                         {"dialog", kShareDialog},
                         {"title", "Untitled notebook"}};
  const std::string unknown =
      "[WARN] [NotebookLM] source census could not read the notebook — its sources count as unknown, not missing";
  // Both cases end with the same address but by different ways: in the first it comes from the
  // share on the reloaded notebook, in the second from the notebook's own address.
  struct Case {
    const char* what;
    bool close_after_reload;
    std::string notebook_url;
  } cases[] = {{"another tab in front", false, kNb}, {"the census cannot read the page", true, kNb}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case left the page with its sources already listed, so the plain notebook is
    // put back first.
    notebook({});
    handoff(Record::object(), {"chatgpt.md", "gemini.md"});
    cdp::PagePtr nb;
    bool broke = false;
    const bool close_after = c.close_after_reload;
    // `nb` and `broke` are held by reference, because the test reads `nb` after the upload.
    // `afresh` is copied into the hook.
    clock->on_sleep = [this, afresh, &nb, &broke, close_after](std::chrono::steady_clock::duration d)
        -> asio::awaitable<void> {
      // Breaks only the first eight-second wait; the flag also tells the branch below that the
      // break has happened.
      if (d == 8s && !broke) {
        broke = true;
        // Noted before another tab is opened, since `b->page` then points to that tab and no
        // longer to the attempt's notebook.
        nb = b->page;
        server.set_state("notebooklm-notebook", afresh);
        co_await nb->evaluate("() => { document.body.innerHTML = ''; }");
        if (!close_after) co_await b->new_tab("about:blank");  // now the browser's current page
        throw std::runtime_error("settle wait broke");
      }
      // The first three-second wait after the break falls after the reload, which is the moment to
      // take the tab away. The `is_closed()` test keeps later waits of the same length from
      // closing it again.
      if (d == 3s && broke && close_after && nb && !nb->is_closed()) co_await nb->close();
    };
    // No card is expected. If one is raised, this answer ends the upload, and the checks below
    // fail instead of the test waiting for a user.
    answer_cards({"skip"});
    const size_t from = lines().size();
    Record r = upload();
    auto got = lines_since(from);
    EXPECT_EQ(r["notebook_url"], c.notebook_url);
    EXPECT_THAT(got, Contains("[WARN] [NotebookLM] source verify/repair skipped (non-fatal): settle wait broke"));
    EXPECT_THAT(got, Not(Contains(HasSubstr("notebook is missing"))));
    if (c.close_after_reload) {
      EXPECT_THAT(got, Contains(unknown));
    } else {
      EXPECT_THAT(got, Not(Contains(unknown)));
      // Guards the calls below: `nb` is set only if the eight-second wait was reached.
      ASSERT_TRUE(nb);
      EXPECT_FALSE(nb->is_closed());
      EXPECT_EQ(run(nb->evaluate("() => document.querySelector('h1').textContent")), "Solar storage");
      // The blank tab was in front when the check broke, so this shows that the upload went back
      // to its own notebook.
      EXPECT_EQ(b->page, nb);
    }
    // The hook refers to `nb` and `broke`, which end with this round, so it must not stay on a
    // clock that lives longer.
    clock->on_sleep = nullptr;
  }
}

}  // namespace
}  // namespace zv::phases
