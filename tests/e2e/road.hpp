// What a research run on the user's road meets around the real program: the fixture sites in
// the headful test Chromium, served under their real host names and moved from page to page as
// the run loads them; a Chrome on PATH (a wrapper that starts the test Chromium with the
// fixture sites' host rules and keeps the environment the program gives it); the model
// stand-ins, which answer the sign-in and plan questions from the band the start pages draw
// into the screenshot they are sent; and a copy of the built program with its plug-ins.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.hpp"
#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "core/proc.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "outside/prompts.hpp"
#include "peers/anthropic_peer.hpp"
#include "peers/fixture_server.hpp"
#include "peers/gemini_peer.hpp"
#include "testkit/own_display.hpp"
#include "testkit/program_copy.hpp"
#include "testkit/testkit.hpp"

namespace zv::e2e {

namespace fs = std::filesystem;
using testkit::FixtureRequest;
using testkit::FixtureResponse;
using testkit::FixtureServer;
namespace anthropic = peers::anthropic;
namespace gemini = peers::gemini;

const std::string kKey = "sk-ant-served-0104";
const std::string kGeminiKey = "gm-served-0104";
const std::string kTopic = "tidal energy in small harbours";
const std::string kNotebook = "https://notebooklm.google.com/notebook/nb-new";
const std::string kTitle = "Tidal Power In Small Harbours";
const std::string kSummary = "Harbour walls and the tidal range decide how much a small harbour can draw.";
constexpr int kWaitDivisor = 20;

// What each site writes: the brief ChatGPT streams in phase 1, and the three reports. Each is
// its phrase repeated, cut to end on its full stop.
const std::string kBriefWords = "The tide turns twice a day in the harbour. ";
const std::string kChatgptWords = "ChatGPT measured the tidal streams at each quay. ";
const std::string kGeminiWords = "Gemini found that harbour walls shape the flow. ";
const std::string kClaudeWords = "Claude found that tidal range drives the yield. ";
inline std::string repeated(const std::string& words, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += words;
  out.pop_back();  // the trailing space
  return out;
}
const std::string kBrief = repeated(kBriefWords, 100);
// A finished report's paragraphs: four findings, each its site's phrase fifteen times.
inline Record report_paras(const std::string& words) {
  Record paras = Record::array();
  for (int i = 1; i <= 4; ++i) paras.push_back("Finding " + std::to_string(i) + ". " + repeated(words, 15));
  return paras;
}

// The notebook page: the sources' file input, the Share button, and the Studio panel with its
// audio control (Generate at (160, 320) once customise is open) and artifact library.
const std::string kNotebookPage =
    "<input type=\"file\" multiple><button aria-label=\"Share notebook\" data-share>Share</button>"
    "<studio-panel><basic-create-artifact-button><span data-generate>audio_magic_eraser Audio Overview</span>"
    "<button aria-label=\"Customise Audio Overview\" data-open>edit</button><template>"
    "<button data-generate style=\"position:fixed;left:100px;top:300px;width:120px;height:40px\">Generate</button>"
    "</template></basic-create-artifact-button><artifact-library></artifact-library></studio-panel>";
// The finished audio's card: its menu at (420, 220), Download at (550, 320).
const std::string kAudioCard =
    "<artifact-library-item><span>audio_magic_eraser</span> Tidal energy · Deep dive · 3 sources"
    "<button aria-label=\"More\" data-expand data-open style=\"position:fixed;left:400px;top:200px;width:40px;"
    "height:40px\">⋮</button><template><div role=\"menu\" style=\"position:fixed;left:450px;top:250px;"
    "width:200px\"><button role=\"menuitem\" data-share>Share</button><a role=\"menuitem\" href=\"/podcast.m4a\" "
    "download style=\"position:fixed;left:450px;top:300px;width:200px;height:40px\">Download</a></div></template>"
    "</artifact-library-item>";
const std::string kShareDialog =
    "<div role=\"dialog\"><h3>Share</h3><div>Notebook access <div role=\"combobox\" data-access>Restricted</div></div>"
    "<input readonly value=\"" + kNotebook + "\"><button>Save</button></div>"
    "<div class=\"cdk-overlay-pane\"><div role=\"option\" data-set-access=\"Anyone with the link\">Anyone with the "
    "link</div></div>";

inline std::string display() { return zv::testkit::own_display(); }


// Single quotes for a POSIX shell word.
inline std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The processes whose parent is `parent`, with their command lines.
inline std::vector<std::pair<pid_t, std::string>> children_of(pid_t parent) {
  std::vector<std::pair<pid_t, std::string>> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = core::read_file(e.path() / "stat").value_or("");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent || state == 'Z') continue;
    std::string cmd = core::read_file(e.path() / "cmdline").value_or("");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    out.emplace_back(static_cast<pid_t>(std::stol(name)), cmd);
  }
  return out;
}

inline bool gone(pid_t pid) {
  const std::string stat = core::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const auto close = stat.rfind(')');
  return stat.empty() || close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// What the band of a fixture page (tests/fixtures/shared/face.js) says in the screenshot a
// vision request carries: {signed in, on a paid plan, the site}, each unset when the screenshot
// shows no band. The band's squares are the first three runs of colour along the top row.
struct Band {
  std::optional<bool> signed_in, paid;
  std::string site;
};
inline Band band_in(const peers::RecordedRequest& r) {
  std::string png;
  for (const auto& m : r.json.value("messages", Record::array()))
    for (const auto& c : m.value("content", Record::array()))
      if (c.is_object() && c.value("type", "") == "image")
        png = core::base64_decode(c["source"].value("data", "")).value_or("");
  Band band;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png.empty() || !png_image_begin_read_from_memory(&image, png.data(), png.size())) return band;
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return band;
  const auto name = [](const unsigned char* p) -> std::string {
    const auto near = [&](int r, int g, int b) {
      return std::abs(p[0] - r) < 24 && std::abs(p[1] - g) < 24 && std::abs(p[2] - b) < 24;
    };
    if (near(0x00, 0xb0, 0x00)) return "green";
    if (near(0xb0, 0x00, 0x00)) return "red";
    if (near(0x80, 0x80, 0x80)) return "grey";
    if (near(0x00, 0x00, 0xb0)) return "blue";
    if (near(0xb0, 0x00, 0xb0)) return "chatgpt";
    if (near(0x00, 0xb0, 0xb0)) return "gemini";
    if (near(0xb0, 0xb0, 0x00)) return "claude";
    if (near(0xff, 0x80, 0x00)) return "notebooklm";
    return "";
  };
  const unsigned row = std::min(4u, image.height - 1);
  std::vector<std::string> runs;
  for (unsigned x = 0; x < image.width && runs.size() < 4; ++x) {
    const std::string colour = name(&pixels[(row * image.width + x) * 3]);
    if (runs.empty() || runs.back() != colour) runs.push_back(colour);
  }
  if (runs.size() >= 2 && (runs[0] == "green" || runs[0] == "red") && (runs[1] == "grey" || runs[1] == "blue")) {
    band.signed_in = runs[0] == "green";
    band.paid = runs[1] == "blue";
    if (runs.size() >= 3) band.site = runs[2];
  }
  return band;
}

// The site a phase 0 question is about: the sign-in question names the site's display name,
// the plan questions are one prompt per site. Empty for any other request.
inline std::string site_asked(const std::string& body) {
  static const std::pair<const char*, const char*> named[] = {{"Screenshot of ChatGPT", "chatgpt"},
                                                              {"Screenshot of Google Gemini", "gemini"},
                                                              {"Screenshot of Claude", "claude"},
                                                              {"Screenshot of Google NotebookLM", "notebooklm"}};
  for (const auto& [words, site] : named)
    if (body.find(words) != std::string::npos) return site;
  const std::pair<std::string_view, const char*> plans[] = {{outside::prompts::PROMPT_DETECT_CHATGPT_PRO, "chatgpt"},
                                                            {outside::prompts::PROMPT_DETECT_GEMINI_PRO, "gemini"},
                                                            {outside::prompts::PROMPT_DETECT_CLAUDE_PRO, "claude"}};
  for (const auto& [prompt, site] : plans)
    if (body.find(prompt.substr(0, std::min<size_t>(prompt.size(), 80))) != std::string::npos) return site;
  return "";
}

class RoadTest : public testkit::HomeTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display().empty()) << "the row has no display of its own";
    core::_init_paths();
    fs::create_directories(home() / "tmp");

    // The environment of the user's session: the model services, the display, the Chrome on
    // PATH, one setting that cuts the program's waits, and no model keys.
    set_env("ANTHROPIC_BASE_URL", anthropic_.url());
    set_env("GEMINI_BASE_URL", gemini_.url());
    set_env("DISPLAY", display());
    set_env("TMPDIR", (home() / "tmp").string());
    set_env("ZV_TEST_WAIT_DIVISOR", std::to_string(kWaitDivisor));
    child_env_["PATH"] = (home() / "chrome-bin").string() + ":" + std::string(std::getenv("PATH"));
    env_unset_ = {"WAYLAND_DISPLAY", "ANTHROPIC_API_KEY", "GEMINI_API_KEY", "COLUMNS", "LINES"};

    anthropic_.require_key(kKey);
    gemini_.require_key(kGeminiKey);
    grow_model_responders();

    ASSERT_NO_FATAL_FAILURE(make_m4a());
    route_sites();
    server_.start();
    ASSERT_NO_FATAL_FAILURE(install_chrome());
    testkit::install_program_copy(bin(), ZV_LAUNCHER, ZV_CORE_LIB);
    // ... with every plug-in the program ships.
    for (const char* plugin : {"libmendrel.so", "libnarrate.so"})
      fs::copy_file(fs::path(ZV_CORE_LIB).parent_path() / plugin, bin() / plugin, fs::copy_options::overwrite_existing);
  }

  // The program's process whose children are the run's browser.
  virtual pid_t program_pid() const = 0;

  void set_env(const std::string& name, const std::string& value) { child_env_[name] = value; }

  // "Google Chrome" on the test's own PATH: the test Chromium on the fixture sites.
  fs::path chrome_fails_once() const { return home() / "chrome-fails-once"; }
  void install_chrome() {
    const std::string chromium = testkit::find_chromium();
    ASSERT_FALSE(chromium.empty()) << "no Chromium found";
    fs::create_directories(home() / "chrome-bin");
    // It keeps the environment the program starts it with (the profile's own XDG folders).
    // While `chrome_fails_once()` exists, a start fails (and takes the file away).
    std::string script = "#!/bin/sh\n";
    script += "if [ -e " + sh_quote(chrome_fails_once().string()) + " ]; then rm -f " +
              sh_quote(chrome_fails_once().string()) + "; exit 1; fi\n";
    // Side by side, each browser says whose it is: its profile folder's name ends its user agent.
    if (side_by_side_) {
      auto version = core::run_process({chromium, "--version"});
      std::string major = "0";
      for (const auto& word : core::split_whitespace(version.out))
        if (!word.empty() && std::isdigit(static_cast<unsigned char>(word[0]))) {
          major = word.substr(0, word.find('.'));
          break;
        }
      script += "tag=\nfor a in \"$@\"; do case \"$a\" in --user-data-dir=*) tag=$(basename \"${a#--user-data-dir=}\");; "
                "esac; done\n";
      script += "ua=" + sh_quote("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" +
                                 major + ".0.0.0 Safari/537.36 zv-profile/") + "\"$tag\"\n";
    }
    script += "exec " + sh_quote(chromium);
    if (side_by_side_) script += " --user-agent=\"$ua\"";
    for (const auto& a : server_.browser_args()) script += " " + sh_quote(a);
    script += " \"$@\" 2>>" + sh_quote((home() / "browser.log").string()) + "\n";
    const fs::path chrome = home() / "chrome-bin" / "google-chrome";
    core::write_file_atomic(chrome, script);
    fs::permissions(chrome, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }

  // --- the model peers -----------------------------------------------------------------------

  // How many actions of a computer-use mission the request reports back.
  static size_t turns(const peers::RecordedRequest& r) {
    size_t n = 0;
    for (size_t at = r.body.find("\"tool_result\""); at != std::string::npos; at = r.body.find("\"tool_result\"", at + 1))
      ++n;
    return n;
  }
  static bool asks(const peers::RecordedRequest& r, std::string_view text) {
    return r.body.find(text.substr(0, std::min<size_t>(text.size(), 80))) != std::string::npos;
  }

  // The models answer by what they are asked, in whatever order the run asks. Phase 0's
  // computer-use probe opens the sign-in checks (the start pages then show the apps), which
  // end with NotebookLM's; the sign-in and plan answers are what the screenshot's band shows.
  void grow_model_responders() {
    anthropic_.add_rule([this](const peers::RecordedRequest& r) -> std::optional<peers::Reply> {
      if (!r.json.is_object() || r.json.value("max_tokens", 0) != 1 || r.body.find("\"ping\"") == std::string::npos) return std::nullopt;
      checking_ = checks_sign_ins_;
      return anthropic::text("p");
    });
    // A screenshot of another site's tab shows that site's band: it is no sign-in and no plan
    // of the site asked about.
    anthropic_.add_rule([this](const peers::RecordedRequest& r) -> std::optional<peers::Reply> {
      if (r.body.find("Say YES if the authenticated app is visible") == std::string::npos) return std::nullopt;
      if (r.body.find("Screenshot of Google NotebookLM") != std::string::npos) checking_ = false;
      const Band band = band_in(r);
      return anthropic::text(band.site == site_asked(r.body) && band.signed_in.value_or(false) ? "YES" : "NO");
    });
    anthropic_.add_rule([](const peers::RecordedRequest& r) -> std::optional<peers::Reply> {
      for (auto q : {outside::prompts::PROMPT_DETECT_CHATGPT_PRO, outside::prompts::PROMPT_DETECT_GEMINI_PRO,
                     outside::prompts::PROMPT_DETECT_CLAUDE_PRO})
        if (asks(r, q)) {
          const Band band = band_in(r);
          return anthropic::text(band.site == site_asked(r.body) && band.paid.value_or(false) ? "pro" : "free");
        }
      return std::nullopt;
    });
    anthropic_.add_rule([](const peers::RecordedRequest& r) -> std::optional<peers::Reply> {
      if (r.body.find("Output ONLY a Title-Case research title") != std::string::npos) return anthropic::text(kTitle);
      if (r.body.find("You write a research summary in 2-3 sentences") != std::string::npos)
        return anthropic::text(kSummary);
      return std::nullopt;
    });
    // NotebookLM's audio missions: Generate in the customise panel, then the card's menu and its
    // Download row (where the notebook page draws them).
    anthropic_.add_rule([this](const peers::RecordedRequest& r) -> std::optional<peers::Reply> {
      if (r.body.find("Click Generate at most once") == std::string::npos) return std::nullopt;
      if (turns(r) == 0) return anthropic::computer(anthropic::left_click(160, 320), "Generate");
      peers::Reply generating = anthropic::text("Clicked Generate; the audio overview is generating.");
      if (crash_in_audio_wait_.exchange(false)) generating.on_answer = [this] { kill_browser(); };
      return generating;
    });
    anthropic_.add_rule([](const peers::RecordedRequest& r) -> std::optional<peers::Reply> {
      if (r.body.find("Your job is to download the finished audio overview") == std::string::npos) return std::nullopt;
      if (turns(r) == 0) return anthropic::computer(anthropic::left_click(420, 220), "Open the card's menu");
      if (turns(r) == 1) return anthropic::computer(anthropic::left_click(550, 320), "Download");
      return anthropic::text("downloaded");
    });
    anthropic_.set_default_reply(anthropic::text("OK"));
    gemini_.add_rule([](const peers::RecordedRequest& r) -> std::optional<peers::Reply> {
      if (r.body.find("Output ONLY a Title-Case research title") != std::string::npos) return gemini::text(kTitle);
      if (r.body.find("You write a research summary in 2-3 sentences") != std::string::npos)
        return gemini::text(kSummary);
      return std::nullopt;
    });
    gemini_.set_default_reply(gemini::text("Comparing the harbour sources."));
  }

  // --- the fixture sites ---------------------------------------------------------------------

  // Each site's addresses serve the pages of its flows in turn: every load of an address takes
  // the next page of its list, the last one staying. While phase 0 checks the sign-ins, the
  // start pages are the signed-in apps. The pages move the run on themselves (a Send loads the
  // conversation, a conversation finishes researching after a while).
  struct Route {
    std::string host, path;
    std::vector<std::string> pages;
  };
  static std::vector<Route> scenario() {
    return {{"chatgpt.com", "/", {"submit.html", "tools.html"}},
            {"chatgpt.com", "/c/x1", {"done.html"}},
            {"claude.ai", "/new", {"setup.html"}},
            {"claude.ai", "/chat/x1", {"done.html"}},
            {"claude.ai", "/chats", {"session.html"}},
            {"gemini.google.com", "/", {"setup.html"}},
            {"gemini.google.com", "/app", {"session.html"}},
            {"gemini.google.com", "/app/x1", {"research.html", "done.html"}},
            {"notebooklm.google.com", "/", {"home.html"}},
            {"notebooklm.google.com", "/notebook/nb-new", {"notebook.html"}}};
  }
  // Side by side, every conversation below a conversation address's folder ("/c/", "/app/",
  // "/chat/", "/notebook/") takes that address's pages, each in turn on its own.
  static std::string conversations_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  }
  void route_sites() {
    std::set<std::string> paths;
    for (const auto& r : scenario()) paths.insert(r.path);
    const auto serve = [this](const FixtureRequest& r) {
      FixtureResponse out;
      const auto ua = r.headers.find("user-agent");
      const std::string tag = "zv-profile/";
      const auto at = ua == r.headers.end() ? std::string::npos : ua->second.find(tag);
      const std::string file =
          page_for(r.host, r.path, at == std::string::npos ? std::string() : ua->second.substr(at + tag.size()));
      auto body = core::read_file(FixtureServer::default_sites_root() / r.host / file);
      out.status = body ? 200 : 404;
      out.body = body.value_or("not found");
      return out;
    };
    for (const auto& path : paths) {
      server_.handle(path, serve);
      if (side_by_side_ && !conversations_of(path).empty()) server_.handle_prefix(conversations_of(path), serve);
    }
    for (const char* site : {"chatgpt", "gemini", "claude", "notebooklm"}) sign_in(site);
    // Phase 1: a new chat with the model picker, whose Pro row the program must press; the
    // brief streams for a few seconds.
    server_.set_state("chatgpt-submit",
                      {{"composer", 1},
                       {"send", "enabled"},
                       {"reply", kBrief.size()},
                       {"words", kBriefWords},
                       {"stream_ms", 3000},
                       {"picker", {{"label", "ChatGPT 5 Instant"},
                                   {"rows", Record::array({Record{{"text", "Instant"}, {"sets", "ChatGPT 5 Instant"}},
                                                           Record{{"text", "Thinking"}, {"sets", "ChatGPT 5 Thinking"}},
                                                           Record{{"text", "Pro"}, {"sets", "ChatGPT 5 Pro"}},
                                                           Record{{"text", "Upgrade to Pro Max"}}})}}}});
    // Phase 2's starts: each site's Deep Research set-up, the brief, Send.
    server_.set_state("chatgpt-tools", {{"send", true}, {"loads", 1500}});
    server_.set_state("claude-setup", {{"trigger", "Opus 5 Max"}, {"rows", {"Opus 5"}}, {"tools", {{"by", 1}}},
                                       {"loads", 1500}});
    // Gemini drops a paste as long as the brief: the brief goes in by chunks.
    server_.set_state("gemini-setup", {{"rows", {{{"text", "Flash 3.6"}}}}, {"cands", {"plus"}}, {"send", true},
                                       {"loads", true}, {"drop_over", 3000}});
    server_.set_state("gemini-research",
                      {{"parts", Record::array({Record{{"kind", "plan"}, {"text", "1. Survey the tide gauges"}},
                                                Record{{"kind", "start"}, {"takes", 1}, {"loads", true}}})}});
    set_research_time(4000);
    // Phase 3: a new notebook takes the reports, is shared with anyone holding the link, and
    // generates its audio overview, which the card's menu downloads.
    server_.set_state("notebooklm-notebook", {{"page", kNotebookPage}, {"dialog", kShareDialog},
                                              {"title", "Untitled notebook"}, {"row_delay_ms", 100},
                                              {"audio_card", kAudioCard}, {"audio_ready_ms", 3000}});
    server_.handle("/podcast.m4a", [this](const FixtureRequest&) {
      FixtureResponse r;
      r.content_type = "audio/mp4";
      r.body = m4a_;
      r.headers["Content-Disposition"] = "attachment; filename=\"Tidal energy (deep dive).m4a\"";
      return r;
    });
  }
  // The site's start page shows the signed-in app on a paid plan, or its sign-in wall.
  void sign_in(const std::string& site, bool signed_in = true) {
    server_.set_state(site + "-session", {{"face", signed_in ? "app" : "wall"}, {"band", site}});
  }
  // The reports, done after `running_ms` of research (each conversation's first load counts),
  // and while the fixture state `hold` reads {held: true}; each conversation's share dialog
  // makes its public link (`public_link`). Side by side, each report ends by naming its
  // conversation's address.
  void set_research_time(int running_ms, const std::string& hold = "") {
    Record done{{"phase", "done"},         {"text", 3000},  {"sources", 6},
                {"steps", 4},              {"share", true}, {"running_ms", running_ms}};
    if (!hold.empty()) done["hold"] = hold;
    const auto paras = [this](const std::string& words) {
      Record out = report_paras(words);
      if (side_by_side_) out.push_back("Written in the conversation at {here}.");
      return out;
    };
    Record chatgpt_done = done;
    chatgpt_done["paras"] = paras(kChatgptWords);
    Record gemini_done = done;
    gemini_done["panel"] = paras(kGeminiWords);
    Record claude_done = done;
    claude_done.erase("phase");
    claude_done["done"] = "anchored";
    claude_done["artifacts"] = 1;
    claude_done["report"] = paras(kClaudeWords);
    server_.set_state("chatgpt-done", chatgpt_done);
    server_.set_state("gemini-done", gemini_done);
    server_.set_state("claude-done", claude_done);
  }
  // The public link the share dialog of the conversation at `path` (on `agent`'s site) makes:
  // its id is the conversation id's characters in hexadecimal (kit.js ownShareId).
  static std::string public_link(const std::string& agent, const std::string& path) {
    static const char* digits = "0123456789abcdef";
    std::string id;
    for (unsigned char c : path.substr(path.rfind('/') + 1)) {
      id += digits[c >> 4];
      id += digits[c & 15];
    }
    if (agent == "chatgpt") return "https://chatgpt.com/share/" + id;
    if (agent == "gemini") return "https://gemini.google.com/share/" + id;
    if (agent == "claude") return "https://claude.site/artifacts/" + id;
    return "";
  }
  // The page `host` serves at `path` to the browser of profile `browser`. Side by side, each
  // browser goes its own way through the pages: its phase 0 checks the sign-ins until its
  // NotebookLM start page was served (the checks end with NotebookLM's), and its loads count
  // on their own.
  std::string page_for(const std::string& host, const std::string& path, const std::string& browser = "") {
    std::function<void()> hook;
    std::string page = "session.html";
    {
      std::lock_guard lock(mu_);
      const bool start_page = path == "/" && (host == "chatgpt.com" || host == "notebooklm.google.com");
      const std::string checked = browser + " notebooklm.google.com/";
      if (start_page && (side_by_side_ ? !checked_.count(checked) : checking_)) {
        if (side_by_side_ && host == "notebooklm.google.com") checked_.insert(checked);
        served_.push_back(host + " " + page);
        return page;
      }
      for (const auto& r : scenario()) {
        const bool below = side_by_side_ && !conversations_of(r.path).empty() &&
                           path.rfind(conversations_of(r.path), 0) == 0;
        if (r.host != host || (r.path != path && !below)) continue;
        const size_t n = loads_[(side_by_side_ ? browser + " " : std::string()) + host + path]++;
        page = r.pages[std::min(n, r.pages.size() - 1)];
        served_.push_back(host + " " + page);
        if (auto it = on_page_.find(host + " " + page); it != on_page_.end()) {
          hook = std::move(it->second);
          on_page_.erase(it);
        }
      }
    }
    if (hook) hook();
    return page;
  }
  // How often `host` served `page`.
  size_t served(const std::string& host, const std::string& page) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count(served_.begin(), served_.end(), host + " " + page));
  }
  // A new run starts every site from its first page; a conversation started again after a
  // restart is a new one too.
  void new_conversations(bool with_start_pages) {
    std::lock_guard lock(mu_);
    for (const auto& r : scenario())
      if (with_start_pages || (r.path != "/" && r.path != "/new")) loads_.erase(r.host + r.path);
  }
  // Runs `fn` once, when `host` next serves `page`.
  void on_page(const std::string& host_page, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    on_page_[host_page] = std::move(fn);
  }

  // Three seconds of tone in an MP4 audio container, made by ffmpeg: the audio NotebookLM hands out.
  void make_m4a() {
    const fs::path out = home() / "tmp" / "overview.m4a";
    const std::string cmd =
        "ffmpeg -y -loglevel error -f lavfi -i sine=frequency=440:duration=3 -c:a aac '" + out.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    m4a_ = core::read_file(out).value_or("");
    ASSERT_FALSE(m4a_.empty());
  }

  // --- the program ---------------------------------------------------------------------------

  fs::path bin() const { return home() / "program"; }
  fs::path queues() const { return bin() / "queues"; }

  // Kills the run's browser, as a crash would.
  void kill_browser() {
    for (const auto& [pid, cmd] : children_of(program_pid()))
      if (cmd.find("chrom") != std::string::npos) ::kill(pid, SIGKILL);
  }

  // The run's browser as the program started it: its profile folder (--user-data-dir) and its
  // environment; empty while no browser runs.
  std::pair<std::string, std::map<std::string, std::string>> browser_started() const {
    for (const auto& [pid, cmd] : children_of(program_pid())) {
      if (cmd.find("chrom") == std::string::npos) continue;
      std::pair<std::string, std::map<std::string, std::string>> out;
      const std::string flag = "--user-data-dir=";
      const std::string argv = core::read_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
      std::istringstream args(argv);
      for (std::string a; std::getline(args, a, '\0');)
        if (a.rfind(flag, 0) == 0) out.first = a.substr(flag.size());
      std::istringstream env(core::read_file("/proc/" + std::to_string(pid) + "/environ").value_or(""));
      for (std::string kv; std::getline(env, kv, '\0');)
        if (auto eq = kv.find('='); eq != std::string::npos) out.second[kv.substr(0, eq)] = kv.substr(eq + 1);
      if (!out.first.empty()) return out;
    }
    return {};
  }

  Record told(const std::string& key) const { return server_.state(key); }

  std::map<std::string, std::string> child_env_;
  std::vector<std::string> env_unset_;
  peers::AnthropicPeer anthropic_;
  peers::GeminiPeer gemini_;
  mutable std::mutex mu_;
  bool checking_ = false;  // phase 0's sign-in checks are under way
  // Two workers' runs side by side, each in its own browser (set before SetUp).
  bool side_by_side_ = false;
  std::set<std::string> checked_;  // "<browser> notebooklm.google.com/": its sign-in checks ended
  bool checks_sign_ins_ = true;  // the run's phase 0 checks the sign-ins (a served request's does)
  std::map<std::string, size_t> loads_;
  std::vector<std::string> served_;  // "host page", in the order served
  std::map<std::string, std::function<void()>> on_page_;  // runs once when "host page" is served
  std::atomic<bool> crash_in_audio_wait_{false};
  std::string m4a_;
  // Last, so it goes first: its handler threads read the members above until it has stopped.
  FixtureServer server_;
};

}  // namespace zv::e2e
