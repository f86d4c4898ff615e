// The NotebookLM share dialog, the notebook link extractor, the share missions and the stale
// backdrop's removal, on the notebook fixture page in the worker's own headless browser with
// the loopback Anthropic peer. The desktop clipboard is out of reach here (no display): a copy
// press reads nothing back. Time runs at a twentieth.
#include <gmock/gmock.h>

#include "browser/page_script.hpp"
#include "control/runtime.hpp"
#include "control/tier_escalation.hpp"
#include "core/dom_ledger.hpp"
#include "core/loop.hpp"
#include "core/naming.hpp"
#include "outside/models.hpp"
#include "phases/links/notebooklm_share.hpp"
#include "tests/browser/session_harness.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::FixtureServer;
namespace anthropic = peers::anthropic;

const std::string kNb = "https://notebooklm.google.com/notebook/nb-123";
const std::string kDecoys =
    "<button data-mark=\"decoy-private\">Private notes</button>"
    "<ul><li data-mark=\"decoy-row\">Sources anyone can read</li></ul>"
    "<button data-mark=\"decoy-done\">Done</button>";
const std::string kShare = "<button aria-label=\"Share notebook\" data-share data-mark=\"share\">Share</button>";

std::string dialog(const std::string& inner) { return "<div role=\"dialog\">" + inner + "</div>"; }
std::string input(const std::string& v) { return "<input readonly value=\"" + v + "\">"; }
const std::string kSave = "<button data-mark=\"save\">Save</button>";
const std::string kComboRestricted =
    "<div>Notebook access <div role=\"combobox\" data-access data-mark=\"control\">Restricted</div></div>";
const std::string kPaneSets =
    "<div class=\"cdk-overlay-pane\"><div role=\"option\">Restricted</div>"
    "<div role=\"option\" data-mark=\"anyone\" data-set-access=\"Anyone with the link\">Anyone with the link</div></div>";
const std::string kPaneNoSet =
    "<div class=\"cdk-overlay-pane\"><div role=\"option\" data-mark=\"anyone\">Anyone with the link</div></div>";

class NotebookShare : public testkit::CuaSessionTest {
 protected:
  void SetUp() override {
    // No desktop: the clipboard tools fail and arming leaves no one's clipboard empty.
    display_.emplace("DISPLAY", std::nullopt);
    wayland_.emplace("WAYLAND_DISPLAY", std::nullopt);
    ASSERT_NO_FATAL_FAILURE(prepare());
    server.serve_prefix("notebooklm.google.com", "/notebook/", "notebook.html");
    control::_runtime.phase = 3;
    control::reset_tier_escalations();
    core::init_tracks("run_20260101_120000");
    core::_dom_reset();
    open_session(true);
    clock.emplace(20);
  }
  void TearDown() override {
    browser::set_script_observer({});
    _CHATGPT_SHARE_CUA_CAP = 120s;
    clock.reset();
    close_session();
    core::clear_tracks();
  }
  cdp::PagePtr show(const Record& state, const std::string& path = "/notebook/nb-123") {
    server.set_state("notebooklm-notebook", state);
    run(b->navigate(FixtureServer::url("notebooklm.google.com", path)));
    auto page = b->page;
    EXPECT_TRUE(testkit::pump_until([&] {
      try {
        return run(page->evaluate("() => document.body && document.body.dataset.ready === '1'")) == true;
      } catch (const std::exception&) {
        return false;
      }
    }));
    return page;
  }
  std::string body_data(const cdp::PagePtr& page, const std::string& key) {
    return run(page->evaluate("(k) => document.body.dataset[k]", Record(key))).get<std::string>();
  }
  // The lines of the flow ("[" + tag + "]") and of the ledger, since `from`.
  std::vector<std::string> flow_lines(size_t from, const std::string& tag = "NotebookLM") {
    std::vector<std::string> out;
    for (auto& l : lines_since(from))
      if (l.find("] [" + tag + "] ") != std::string::npos || l.find("] [dom] ") != std::string::npos)
        out.push_back(l);
    return out;
  }
  std::optional<testkit::ScopedEnv> display_, wayland_;
  std::optional<testkit::ScaledClock> clock;
};

TEST_F(NotebookShare, TheDialogStatesGiveTheirTripleLinesAndNotes) {
  struct Case {
    const char* what;
    std::string page;
    std::tuple<std::string, bool, bool> want;
    std::vector<std::string> lines;
    std::string clicks;
  };
  const std::string T = "[INFO] [NotebookLM] ";
  const std::string W = "[WARN] [NotebookLM] ";
  const auto read = [](const std::string& via, bool found) {
    return "[DEBUG] [NotebookLM] share-link read: via='" + via + "' " + (found ? "link found" : "no link");
  };
  const std::string set_line = T + "Set Notebook access to 'Anyone with the link'";
  const std::string note_set = "[INFO] [dom] p3 notebooklm.set_public_access: verified";
  const std::string note_link = "[INFO] [dom] p3 notebooklm.copy_share_link: verified";
  const std::vector<Case> cases = {
      {"a Restricted combobox, its options in an overlay pane outside the dialog, decoys first",
       kDecoys + dialog("<h3>Share</h3>" + kComboRestricted + input(kNb) + kSave) + kPaneSets,
       {kNb, true, true},
       {set_line, read("input", true), T + "Public share DOM-verified — link is shareable", note_set, note_link},
       "control,anyone,save"},
      {"a Restricted button; the option does not confirm back; copy buttons that must not be pressed",
       dialog("<button data-mark=\"control\">Restricted</button>"
              "<button data-mark=\"copy-all\">Copy all</button>"
              "<button class=\"tiny\" data-mark=\"tiny\">Copy</button>"
              "<button class=\"far\" data-mark=\"far\">Copy link</button>"
              "<button data-mark=\"copy\">Copy</button>") +
           "<button data-mark=\"outside-copy\">Copy link</button>" + kPaneNoSet,
       {"", false, true},
       {set_line, read("copy", true),
        T + "Public share: the option was clicked but the dialog did not confirm it back. The strict "
            "check is inconclusive here, not negative — the link is most likely public",
        note_set,
        "[WARN] [dom] p3 notebooklm.copy_share_link: missed — no notebook URL obtained (read channel: copy)"},
       "control,anyone,copy"},
      {"a label with a button beside it, a selected row already reading it, the field padded",
       "<mat-dialog-container role=\"dialog\"><h2>Share notebook</h2><span>Notebook access</span>"
       "<div><button data-mark=\"control\">Change</button></div>"
       "<div aria-selected=\"true\" style=\"white-space: pre\">Anyone  with the link</div>" +
           input("  " + kNb + "  ") + "<button data-mark=\"done\">Done</button></mat-dialog-container>",
       {kNb, false, true},
       {T + "Notebook access already reads 'Anyone with the link' — nothing to change", read("input", true),
        T + "Public share: the control already read 'Anyone with the link' — no change needed",
        "[INFO] [dom] p3 notebooklm.set_public_access: already — already 'Anyone with the link'", note_link},
       "control,done"},
      {"opened, no row, not public: the diagnostic line",
       dialog("<button aria-expanded=\"false\" data-mark=\"control\">Restricted</button>"
              "<ul><li>Only you</li><li>Your team</li></ul>" + input(kNb)),
       {kNb, false, false},
       {W + "no 'Anyone with the link' option to click, and the control does not already read it — "
            "dialog=yes option-rows=2 control=Restricted rows=['Only you', 'Your team']",
        read("input", true),
        W + "Public share NEITHER set nor verified — the returned link may genuinely be private",
        "[WARN] [dom] p3 notebooklm.set_public_access: missed — no 'Anyone with the link' option was clicked",
        note_link},
       "control"},
      {"no dialog at all: nothing pressed, not even a copy button",
       "<button data-mark=\"outside-copy\">Copy link</button>",
       {"", false, false},
       {W + "could not find the 'Notebook access' control — access was NOT changed; the link may be private",
        read("no_dialog", false),
        W + "Public share NEITHER set nor verified — the returned link may genuinely be private",
        "[WARN] [dom] p3 notebooklm.set_public_access: missed — no 'Anyone with the link' option was clicked",
        "[WARN] [dom] p3 notebooklm.copy_share_link: missed — no notebook URL obtained (read channel: no_dialog)"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto page = show({{"page", c.page}});
    const size_t from = lines().size();
    core::_dom_reset();
    EXPECT_EQ(run(_set_nlm_public_and_get_link(page, "NotebookLM")), c.want);
    EXPECT_EQ(flow_lines(from), c.lines);
    EXPECT_EQ(body_data(page, "clicks"), c.clicks);
    EXPECT_EQ(core::_DOM_ATTEMPTS.size(), 2u);
  }
}

TEST_F(NotebookShare, AFailingSaveKeepsTheLinkAndWritesBothNotes) {
  auto page = show({{"page", dialog(kComboRestricted + input(kNb) + kSave) + kPaneSets}});
  browser::set_script_observer([](const cdp::FramePtr&, const std::string& script) {
    if (script.find("['save', 'done', 'apply']") != std::string::npos)
      throw std::runtime_error("Target crashed");
  });
  const size_t from = lines().size();
  EXPECT_EQ(run(_set_nlm_public_and_get_link(page, "Audio")), std::make_tuple(kNb, true, true));
  EXPECT_EQ(flow_lines(from, "Audio"),
            (std::vector<std::string>{"[INFO] [Audio] Set Notebook access to 'Anyone with the link'",
                                      "[DEBUG] [Audio] share-link read: via='input' link found",
                                      "[WARN] [Audio] NLM public share flow: Target crashed",
                                      "[INFO] [dom] p3 notebooklm.set_public_access: verified",
                                      "[INFO] [dom] p3 notebooklm.copy_share_link: verified"}));
}

TEST_F(NotebookShare, ThePageTestAndTheLinkPolicyAgreeOnNotebookUrls) {
  const std::vector<std::string> urls = {
      kNb, "http://notebooklm.google.com/notebook/x", "https://google.com/notebook/x",
      "https://a.b.google.com/notebook/x?y=1", "  " + kNb + "  ", "https://notebooklm.google.com/notebook/",
      "https://notebooklm.google.com/notebook//x", "https://notebooklm.google.com/notebooks/x",
      "https://evilgoogle.com/notebook/x", "https://google.com.evil.test/notebook/x",
      "ftp://notebooklm.google.com/notebook/x", "notebooklm.google.com/notebook/x", "", "not a url",
      "https://NotebookLM.Google.COM/notebook/X"};
  auto page = show({{"page", ""}});
  Record arg = Record::array();
  for (auto& u : urls) arg.push_back(u);
  const Record got = run(browser::eval_script(page, "(arg) => {\n" + _JS_IS_NLM_URL + "return arg.map(isNb);\n}", arg));
  ASSERT_EQ(got.size(), urls.size());
  for (size_t i = 0; i < urls.size(); ++i) {
    SCOPED_TRACE(urls[i]);
    EXPECT_EQ(got[i].get<bool>(), is_notebooklm_url(urls[i]));
  }
}

TEST_F(NotebookShare, AStaleBackdropIsClearedByEscapeOrRemoved) {
  struct Case {
    const char* what;
    Record state;
    std::vector<std::string> lines;
    std::string escapes;
  };
  const std::string bd = "<div class=\"cdk-overlay-backdrop-showing\"></div>";
  const std::vector<Case> cases = {
      {"none: nothing pressed", {{"page", "<p>notes</p>"}}, {}, "0"},
      {"Escape clears it", {{"page", "<div class=\"cdk-overlay-dark-backdrop\" data-escape></div>"}},
       {"[INFO] [Audio] cleared a stale modal backdrop with Escape"}, "1"},
      {"two survive Escape", {{"page", bd + "<div class=\"cdk-overlay-dark-backdrop\"></div>"}},
       {"[WARN] [Audio] removed 2 stale modal backdrop(s) that were swallowing clicks"}, "1"},
      {"the one left is out of the removal's reach: nothing removed, nothing said",
       {{"shadow_backdrop", true}}, {}, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto page = show(c.state);
    const size_t from = lines().size();
    run(_dismiss_stale_overlay(page, "Audio"));
    EXPECT_EQ(flow_lines(from, "Audio"), c.lines);
    EXPECT_EQ(body_data(page, "escapes"), c.escapes);
    EXPECT_EQ(run(page->evaluate("() => document.querySelectorAll('.cdk-overlay-backdrop-showing, "
                                 ".cdk-overlay-dark-backdrop').length")),
              0);
  }
  auto page = show({{"page", bd}});
  run(page->close());
  const size_t from = lines().size();
  run(_dismiss_stale_overlay(page));
  auto got = flow_lines(from);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], HasSubstr("[DEBUG] [NotebookLM] stale-overlay dismissal skipped: "));
}

TEST(NotebookLinkError, NamesTheTabUrlCutAndTheDomReason) {
  const std::string head = "no notebook URL on any read channel (share DOM, clipboard, vision); tab URL was ";
  const std::string long_url = "https://notebooklm.google.com/" + std::string(120, 'x');
  EXPECT_EQ(_nlm_link_error("", ""), head + "<blank>");
  EXPECT_EQ(_nlm_link_error("", "share button not found (selector rotated?)"),
            head + "<blank>; DOM share attempt: share button not found (selector rotated?)");
  EXPECT_EQ(_nlm_link_error(long_url, ""), head + long_url.substr(0, 100));
  std::string accents;  // the cut counts characters, not bytes
  for (int i = 0; i < 100; ++i) accents += "é";
  std::string accents85;
  for (int i = 0; i < 85; ++i) accents85 += "é";
  EXPECT_EQ(_nlm_link_error("https://a.test/" + accents, ""), head + "https://a.test/" + accents85);
}

TEST(NotebookLinkAnswer, TheFirstNotebookUrlAmongTheRuns) {
  EXPECT_EQ(_first_notebook_url_in("See https://example.com/x, then (https://notebooklm.google.com/notebook/a1) "
                                   "and https://notebooklm.google.com/notebook/b2"),
            "https://notebooklm.google.com/notebook/a1");
  EXPECT_EQ(_first_notebook_url_in("'https://notebooklm.google.com/notebook/q'\"x"),
            "https://notebooklm.google.com/notebook/q");
  EXPECT_EQ(_first_notebook_url_in("https://notebooklm.google.com/ and no id"), "");
  EXPECT_EQ(_first_notebook_url_in(""), "");
}

TEST(NotebookShareHotspot, TheDispatchStepOfTheMission) {
  core::llm::AnthropicClient client("k", {});
  auto step = _nlm_share_hotspot(client, nullptr, false);
  EXPECT_EQ(step.hotspot_id, "nlm-share");
  EXPECT_EQ(step.phase, 3);
  EXPECT_EQ(step.platform, "notebooklm");
  EXPECT_EQ(step.current_step, "share_set_public_get_link");
  EXPECT_EQ(step.context_hint,
            "the DOM share attempt didn't yield a public link — click Share, set 'Notebook access' to "
            "'Anyone with the link', then Copy link and Save. Do not try to read the URL back.");
  EXPECT_EQ(step.expected_outcome, "'Copy link' has been clicked with access set to 'Anyone with the link'");
  EXPECT_EQ(step.mission_prompt, _NLM_SHARE_MISSION);
  EXPECT_EQ(step.act_timeout_s, 90.0);
  EXPECT_TRUE(static_cast<bool>(step.cua_coro_factory));
}

// The extractor's three stages.
TEST_F(NotebookShare, TheExtractorTakesTheDialogTheMissionOrTheTab) {
  struct Case {
    const char* what;
    Record state;
    bool with_client;
    std::vector<peers::Reply> replies;
    LinkResult want;
    std::vector<std::string> has_lines;
    size_t requests;
  };
  const std::string nb2 = "https://notebooklm.google.com/notebook/other-9";
  const std::string no_button_line =
      "[WARN] [NotebookLM] share button not found (selector rotated?) — trying the vision fallback";
  const std::vector<Case> cases = {
      {"the dialog sets and confirms access: no mission",
       {{"page", kShare}, {"dialog", dialog(kComboRestricted + input(nb2) + kSave) + kPaneSets}}, true, {},
       {nb2, "NotebookLM Notebook", "notebooklm", true, "", false}, {}, 0},
      {"access set, a notebook URL, not confirmed: no mission, not verified, no error",
       {{"page", kShare}, {"dialog", dialog("<button>Restricted</button>" + input(nb2)) + kPaneNoSet}}, true, {},
       {nb2, "NotebookLM Notebook", "notebooklm", false, "", false}, {}, 0},
      {"no Share button: the mission's answer names several URLs, the first notebook one wins",
       {{"page", "<p>notes</p>"}}, true,
       {anthropic::text("Copied. https://example.com/a https://notebooklm.google.com/notebook/first "
                        "https://notebooklm.google.com/notebook/second")},
       {"https://notebooklm.google.com/notebook/first", "NotebookLM Notebook", "notebooklm", false, "", false},
       {no_button_line,
        "[INFO] [NotebookLM] share link read from the vision answer: https://notebooklm.google.com/notebook/first"},
       1},
      {"no Share button and no client: the tab's URL, no error",
       {{"page", "<p>notes</p>"}}, false, {},
       {kNb, "NotebookLM Notebook", "notebooklm", false, "", false}, {no_button_line}, 0},
      {"a covered Share button: the click times out, the mission answers nothing, the tab's URL",
       {{"page", "<div style=\"position: fixed; inset: 0; z-index: 50\"></div>" + kShare}}, true,
       {anthropic::text("Done.")},
       {kNb, "NotebookLM Notebook", "notebooklm", false, "", false},
       {"[WARN] [NotebookLM] DOM share attempt failed (TimeoutError: "}, 1},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    show(k.state);
    for (const auto& r : k.replies) peer.push(r);
    const size_t before = peer.request_count();
    const size_t from = lines().size();
    const LinkResult got = run(extract_notebooklm_url(b, k.with_client ? &c : nullptr, {.label = "ignored"}));
    EXPECT_EQ(got, k.want);
    const auto l = lines_since(from);
    for (const auto& want : k.has_lines)
      EXPECT_TRUE(std::any_of(l.begin(), l.end(), [&](auto& s) { return s.rfind(want, 0) == 0; })) << want;
    EXPECT_EQ(peer.request_count() - before, k.requests);
  }
}

TEST_F(NotebookShare, NoNotebookUrlAnywhereNamesTheTabAndTheReason) {
  const std::string path = "/notes/" + std::string(120, 'z');
  server.serve_prefix("notebooklm.google.com", "/notes/", "notebook.html");
  show({{"page", "<p>notes</p>"}}, path);
  const std::string tab = FixtureServer::url("notebooklm.google.com", path);
  const LinkResult got = run(extract_notebooklm_url(b, nullptr));
  EXPECT_EQ(got.url, tab);
  EXPECT_FALSE(got.verified);
  EXPECT_EQ(got.error, _nlm_link_error(tab, "share button not found (selector rotated?)"));
  EXPECT_THAT(got.error, HasSubstr("tab URL was " + tab.substr(0, 100) + "; DOM"));
}

TEST_F(NotebookShare, TheRetryDriverRunsTheExtractor) {
  show({{"page", kShare}, {"dialog", dialog(kComboRestricted + input(kNb) + kSave) + kPaneSets}});
  auto c = client();
  const LinkResult got = run(extract_with_retry(3, "notebooklm", b, &c, extract_notebooklm_url, 3, 0.0,
                                                {.label = "NotebookLM Notebook"}));
  EXPECT_EQ(got.url, kNb);
  EXPECT_TRUE(got.verified);
  EXPECT_TRUE(got.success());
  EXPECT_FALSE(got.cua_attempted);
  EXPECT_EQ(peer.request_count(), 0u);
}

// The missions' requests: prompts, model and the iteration cap, exactly.
TEST_F(NotebookShare, TheMissionsAskWithTheirPromptsUpToTheirCaps) {
  struct Case {
    const char* what;
    std::function<asio::awaitable<Record>(core::llm::AnthropicClient)> mission;
    std::string system, first_message;
    size_t cap;
  };
  const std::vector<Case> cases = {
      {"ChatGPT", [this](core::llm::AnthropicClient cl) { return _chatgpt_share_cua(cl, b, false); },
       std::string(_CHATGPT_SHARE_SYSTEM), std::string(_CHATGPT_SHARE_MISSION), 6},
      {"NotebookLM", [this](core::llm::AnthropicClient cl) {
         return _nlm_share_cua(cl, b, std::string(_NLM_SHARE_MISSION), false); },
       std::string(_NLM_SHARE_SYSTEM), std::string(_NLM_SHARE_MISSION), 10},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    show({{"page", "<p>page</p>"}});
    const size_t before = peer.request_count();
    // Exactly the cap's worth of actions: a loop allowed one more turn would meet no reply.
    for (size_t i = 0; i < k.cap; ++i) peer.push(anthropic::computer(anthropic::screenshot()));
    const Record r = run(k.mission(client()));
    EXPECT_EQ(r["status"], "max_iterations");
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size() - before, k.cap);
    const auto& req = reqs[before];
    EXPECT_EQ(req.model, outside::models::CUA_MODEL);
    EXPECT_THAT(req.json["system"].dump(), HasSubstr(k.system.substr(0, 30)));
    const Record& first = req.json["messages"][0];
    const std::string text = first["content"].is_string() ? first["content"].get<std::string>() : first.dump();
    EXPECT_THAT(text, HasSubstr(k.first_message.substr(0, 60)));
  }
}

TEST_F(NotebookShare, TheChatgptMissionRaisesTheTimeOutAtItsCap) {
  run(b->navigate(FixtureServer::url("chatgpt.com", "/composer.html")));
  _CHATGPT_SHARE_CUA_CAP = 5s;  // a quarter of a second at this clock
  auto held = anthropic::text("late");
  held.delay = 60s;
  peer.push(held);
  EXPECT_THROW(run(_chatgpt_share_cua(client(), b, false)), core::TimeoutError);
}

}  // namespace
}  // namespace zv::phases
