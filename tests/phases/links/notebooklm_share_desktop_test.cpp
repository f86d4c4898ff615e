// The NotebookLM share dialog's copy press and the share mission's copy through the real
// desktop clipboard: the worker's browser headful under the row's own Xvfb, xclip as another
// program on the desktop, the loopback Anthropic peer as the model.
#include <gmock/gmock.h>

#include "core/clipboard.hpp"
#include "core/dom_ledger.hpp"
#include "core/fileio.hpp"
#include "core/naming.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "control/runtime.hpp"
#include "control/tier_escalation.hpp"
#include "phases/links/notebooklm_share.hpp"
#include "tests/browser/session_harness.hpp"
#include "testkit/own_display.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {
namespace {

using ::testing::Contains;
using testkit::FixtureServer;
using testkit::pump_until;
namespace anthropic = peers::anthropic;

const std::string kNb = "https://notebooklm.google.com/notebook/nb-desk";
const std::string kStale = "https://notebooklm.google.com/notebook/another-workers";
// A copy button filling the window's top left, so a click at (200, 100) lands on it.
std::string copy_button(const std::string& text) {
  return "<button style=\"position: fixed; left: 0; top: 0; width: 400px; height: 200px\" "
         "data-mark=\"copy\" data-copy-text=\"" + text + "\">Copy link</button>";
}

std::string display() { return zv::testkit::own_display(); }

class NotebookShareDesktop : public testkit::CuaSessionTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display().empty()) << "the row has no display of its own";
    display_.emplace("DISPLAY", display());
    wayland_.emplace("WAYLAND_DISPLAY", std::nullopt);
    ASSERT_NO_FATAL_FAILURE(prepare());
    server.serve_prefix("notebooklm.google.com", "/notebook/", "notebook.html");
    control::_runtime.phase = 3;
    control::reset_tier_escalations();
    core::init_tracks("run_20260101_120000");
    core::_dom_reset();
    out.emplace(home() / "stdout.log");
    b = std::make_shared<browser::Browser>(home() / "profile", false);
    run(b->start());
    clock.emplace(10);
  }
  void TearDown() override {
    clock.reset();
    close_session();
    core::clear_tracks();
  }
  cdp::PagePtr show(const Record& state) {
    server.set_state("notebooklm-notebook", state);
    run(b->navigate(FixtureServer::url("notebooklm.google.com", "/notebook/nb-desk")));
    auto page = b->page;
    run(page->session()->send("Emulation.setFocusEmulationEnabled", Record{{"enabled", true}}));
    EXPECT_TRUE(pump_until([&] {
      try {
        return run(page->evaluate("() => document.body && document.body.dataset.ready === '1'")) == true;
      } catch (const std::exception&) {
        return false;
      }
    }));
    return page;
  }
  std::string xclip_out() {
    auto r = core::run_process({"xclip", "-o", "-selection", "clipboard"}, {.timeout = std::chrono::seconds(5)});
    return r.out;
  }
  void xclip_in(const std::string& text) {
    auto r = core::run_process({"xclip", "-selection", "clipboard", "-i"},
                               {.stdin_text = text,
                                .out = core::Stdio::Null,
                                .err = core::Stdio::Null,
                                .timeout = std::chrono::seconds(5)});
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_TRUE(pump_until([&] { return xclip_out() == text; }));
  }
  std::optional<testkit::ScopedEnv> display_, wayland_;
  std::optional<testkit::ScaledClock> clock;
};

TEST_F(NotebookShareDesktop, TheCopyPressIsReadFromTheArmedClipboardOnly) {
  struct Case {
    const char* what;
    std::string copied;  // what the button writes; empty: nothing
    std::string url;
    std::vector<std::string> warn;
  };
  const std::string other = "Notebook sources: " + std::string(70, 'x');
  const std::vector<Case> cases = {
      {"the copy gives the notebook URL", kNb, kNb, {}},
      {"nothing copied: another notebook's URL left before the call is not taken", "", "", {}},
      {"other text copied: the WARN line with its first 60 characters", other, "",
       {"[WARN] [NotebookLM] 'Copy link' clicked but the clipboard held no notebook URL ('" +
        core::cut_chars(other, 60) + "')"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(xclip_in(kStale));
    std::string button = c.copied.empty()
        ? std::string("<button data-mark=\"copy\">Copy link</button>")
        : copy_button(c.copied);
    auto page = show({{"page", "<div role=\"dialog\">" + button + "</div>"}});
    const size_t from = lines().size();
    auto [url, verified, access_set] = run(_set_nlm_public_and_get_link(page, "NotebookLM"));
    EXPECT_EQ(url, c.url);
    std::vector<std::string> warns;
    for (auto& l : lines_since(from))
      if (l.find("'Copy link' clicked") != std::string::npos) warns.push_back(l);
    EXPECT_EQ(warns, c.warn);
  }
}

TEST_F(NotebookShareDesktop, TheMissionsCopyOnTheClipboardWinsOverItsAnswer) {
  ASSERT_NO_FATAL_FAILURE(xclip_in(kStale));
  show({{"page", copy_button(kNb)}});  // no Share button: the page attempt gives nothing
  peer.push(anthropic::computer(anthropic::left_click(200, 100), "Clicking Copy link"));
  peer.push(anthropic::text("Done: https://notebooklm.google.com/notebook/from-the-answer"));
  auto c = client();
  const size_t from = lines().size();
  const LinkResult got = run(extract_notebooklm_url(b, &c));
  EXPECT_EQ(got.url, kNb);
  EXPECT_FALSE(got.verified);
  EXPECT_EQ(got.error, "");
  EXPECT_THAT(lines_since(from), Contains("[INFO] [NotebookLM] share link read from the clipboard: " + kNb));
}

}  // namespace
}  // namespace zv::phases
