// The phase 3 upload against the Firestore emulator: the shared notebook's link lands on the
// research document.
#include <gmock/gmock.h>

#include "cloud/connection.hpp"
#include "cloud/events.hpp"
#include "cloud/heal.hpp"
#include "cloud/ordered_writer.hpp"
#include "cloud/research_doc.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "core/fileio.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "core/worker.hpp"
#include "phases/upload/upload.hpp"
#include "tests/browser/session_harness.hpp"
#include "tests/testkit/research_run.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {
namespace {

using namespace std::chrono_literals;
using testkit::FixtureServer;
namespace fs = std::filesystem;

// The home page's `target` state below ends in the same `/notebook/nb-fs`, and the share dialog
// shows this address, so they have to change together.
const std::string kNb = "https://notebooklm.google.com/notebook/nb-fs";

// Joins two harnesses: a browser session on the NotebookLM fixture pages and a research run whose
// document lives in the emulator. One upload can then be followed from the page to the stored
// document.
class Phase3UploadStore : public testkit::BrowserSessionTest, protected testkit::EmulatorResearch {
 protected:
  void SetUp() override {
    core::_init_paths();
    testkit::pair_test_device();
    connect_emulator();
    cloud::detail::set_heal_state({});
    put_research_doc();
    enter_run();
    core::init_tracks("run_p3_store");
    ASSERT_NO_FATAL_FAILURE(prepare());
    server.serve_prefix("notebooklm.google.com", "/", "home.html");
    server.serve_prefix("notebooklm.google.com", "/notebook/", "notebook.html");
    server.set_state("notebooklm-home", {{"page", "<button data-create>Create new</button>"}, {"target", "/notebook/nb-fs"}});
    // The dialog already reads "Anyone with the link", so this test needs no change of access and
    // can keep to what is stored.
    server.set_state(
        "notebooklm-notebook",
        {{"page", "<input type=\"file\" multiple><button aria-label=\"Share notebook\" data-share>Share</button>"},
         {"dialog", "<div role=\"dialog\"><div>Notebook access <div role=\"combobox\" data-access>Anyone with the "
                    "link</div></div><input readonly value=\"" + kNb + "\"><button>Done</button></div>"},
         {"title", "Untitled notebook"}});
    control::_runtime.reset();
    control::_controls.reset();
    control::_runtime.phase = 3;
    open_session(true);
    clock.emplace(20);
  }
  // Undoes the set-up largely in reverse. The session is closed before `drain()`, and `drain()`
  // comes before the emulator is left, so writes of the upload still have their store to go to.
  void TearDown() override {
    clock.reset();
    close_session();
    drain();
    control::_runtime.reset();
    core::clear_tracks();
    leave_emulator();
    core::_device_id.reset();
  }
  std::optional<testkit::ScaledClock> clock;
};

TEST_F(Phase3UploadStore, TheNotebookLinkLandsOnTheResearchDocument) {
  const fs::path run_dir = home() / "run";
  fs::create_directories(run_dir / "documents");
  const fs::path report = run_dir / "documents" / "claude.md";
  core::write_file_in_place(report, "# Claude's report\n" + std::string(200, '.'));
  // The braces make an array holding one path, not a bare string.
  control::_runtime.p2_md_files_for_p3 = Record{report.string()};
  Record r = run(run_phase3_upload(b, nullptr, nullptr, "Tidal power", run_dir));
  EXPECT_EQ(r["notebook_url"], kNb);
  // The read of the document waits for this, so it doesn't depend on the writes being finished
  // when the upload returns.
  drain();
  Record links = doc().value("links", Record::object());
  // Stops here with the stored links printed, since indexing an absent key would only give a null.
  ASSERT_TRUE(links.contains("notebooklm")) << links.dump();
  EXPECT_EQ(links["notebooklm"]["url"], kNb);
}

}  // namespace
}  // namespace zv::phases
