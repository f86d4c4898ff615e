// A whole research run, as a served worker's job, in a driver process of its own: the fixture
// sites under their real hosts in the test Chromium (headful, on the Xvfb display), the
// Anthropic, Gemini and web-app peers on loopback, and a paired device on the Firestore, Auth
// and Storage emulators. The test holds every peer, so it can kill the driver or its browser
// mid-run; it reads what the run left in Firestore, Storage and the run folder.
#include <signal.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/research_doc.hpp"
#include "core/device_config.hpp"
#include "core/fileio.hpp"
#include "core/http.hpp"
#include "core/paths.hpp"
#include "core/proc.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "firebase/client.hpp"
#include "outside/auth.hpp"
#include "outside/prompts.hpp"
#include "peers/anthropic_peer.hpp"
#include "peers/fixture_server.hpp"
#include "peers/gemini_peer.hpp"
#include "peers/web_app_peer.hpp"
#include "testkit/emulators.hpp"
#include "testkit/firebase_emulators.hpp"
#include "testkit/testkit.hpp"

namespace zv::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::FixtureRequest;
using testkit::FixtureResponse;
using testkit::FixtureServer;
using ::testing::Contains;
using ::testing::HasSubstr;
namespace anthropic = peers::anthropic;
namespace gemini = peers::gemini;

const std::string kKey = "sk-ant-e2e-0070";
const std::string kGeminiKey = "gm-e2e-0070";
const std::string kOwner = "owner-e2e";
const std::string kDevice = "dev-e2e";
const std::string kResearch = "res-e2e";
const std::string kTopic = "tidal energy in small harbours";
const std::string kNotebook = "https://notebooklm.google.com/notebook/nb-new";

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

std::string display() {
  auto d = core::read_file(std::string(ZV_XVFB_DIR) + "/display");
  return d ? std::string(core::strip(*d)) : std::string();
}

// Writes in the user's tree need a token whose `deviceId` claim equals the payload's, as the
// web app's rules ask.
const char* kUserTreeRules = R"(rules_version = '2';
service cloud.firestore {
  match /databases/{db}/documents {
    function hasDevice() { return request.auth != null && request.auth.token.deviceId is string; }
    match /users/{uid}/{rest=**} {
      allow read, delete: if hasDevice();
      allow create, update: if hasDevice() && request.resource.data.deviceId == request.auth.token.deviceId;
    }
    match /devices/{d}/{rest=**} { allow read, write: if request.auth != null; }
  }
})";

class EndToEnd : public testkit::HomeTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display().empty()) << "no Xvfb display in " << ZV_XVFB_DIR;
    core::_init_paths();
    auth_host_ = testkit::emulator_host("auth");
    firestore_host_ = testkit::emulator_host("firestore");
    storage_host_ = testkit::emulator_host("storage");
    project_ = testkit::test_project_id();
    fs::create_directories(home() / "tmp");
    fs::create_directories(program_dir());

    set_env("FIREBASE_AUTH_EMULATOR_HOST", auth_host_);
    set_env("FIRESTORE_EMULATOR_HOST", firestore_host_);
    set_env("FIREBASE_STORAGE_EMULATOR_HOST", storage_host_);
    set_env("FIREBASE_STORAGE_BUCKET", "zv-e2e-test");
    set_env("PROJECT_ID", project_);
    set_env("WEB_API_KEY", "demo-key");
    set_env("FE_BASE_URL", web_app_.url());
    set_env("ANTHROPIC_API_KEY", kKey);
    set_env("ANTHROPIC_BASE_URL", anthropic_.url());
    set_env("GEMINI_API_KEY", kGeminiKey);
    set_env("GEMINI_BASE_URL", gemini_.url());
    set_env("DISPLAY", display());
    set_env("TMPDIR", (home() / "tmp").string());
    env_unset_.push_back("WAYLAND_DISPLAY");

    anthropic_.require_key(kKey);
    gemini_.require_key(kGeminiKey);
    grow_model_responders();

    ASSERT_NO_FATAL_FAILURE(make_m4a());
    route_sites();
    server_.start();
    chromium_ = testkit::find_chromium();
    ASSERT_FALSE(chromium_.empty()) << "no Chromium found";

    ASSERT_NO_FATAL_FAILURE(pair_device());
    admin_ = std::make_shared<firebase::FirestoreClient>(
        firebase::FirestoreOptions{.project = project_, .emulator_host = firestore_host_});
    admin_->document("devices/" + kDevice).set(Record{{"ownerUid", kOwner}, {"status", "online"}});
    admin_->document(doc_path()).set(Record{{"topic", kTopic}, {"status", "ongoing"}, {"deviceId", kDevice}});
    testkit::set_firestore_rules(firestore_host_, project_, kUserTreeRules);
  }

  void TearDown() override {
    if (driver_ && !driver_->poll()) {
      driver_->kill();
      driver_->wait();
    }
    if (HasFailure()) print_driver_log();
  }

  void set_env(const std::string& name, const std::string& value) {
    env_.emplace_back(std::make_unique<testkit::ScopedEnv>(name, value));
    child_env_[name] = value;
  }

  // The device user of a paired device: its refresh token in the keystore of the test's HOME
  // (which the driver shares), its ID tokens carrying the device's claim.
  void pair_device() {
    outside::auth::v2_flow::init_auth();
    auto user = testkit::sign_up_auth_user(auth_host_);
    core::HttpRequest req;
    req.method = "POST";
    req.url = "http://" + auth_host_ + "/identitytoolkit.googleapis.com/v1/projects/demo-test/accounts:update";
    req.headers = {{"Authorization", "Bearer owner"}, {"Content-Type", "application/json"}};
    req.body = core::dumps_compact(Record{
        {"localId", user.uid},
        {"customAttributes", core::dumps_compact(Record{{"deviceId", kDevice}, {"ownerUid", kOwner}})}});
    auto res = core::http_request(req);
    ASSERT_TRUE(res.response && res.response->status == 200) << res.error;
    namespace ks = outside::auth::keystore;
    ks::store_refresh_token(ks::install_uuid(), user.refresh_token);
    core::save_device_config(kDevice, kOwner);
  }

  // --- the model peers -----------------------------------------------------------------------

  // How many actions of a computer-use mission the request reports back.
  static size_t turns(const peers::RecordedRequest& r) {
    size_t n = 0;
    for (size_t at = r.body.find("\"tool_result\""); at != std::string::npos; at = r.body.find("\"tool_result\"", at + 1))
      ++n;
    return n;
  }

  // The models answer by what they are asked, in whatever order the run asks: the tier
  // mission picks Pro; the narration, title and summary get short texts; everything else (the
  // probe, the missions' and pollers' checks) a short acknowledgement.
  void grow_model_responders() {
    const std::string select_pro(outside::prompts::PROMPT_SELECT_PRO.substr(0, 80));
    anthropic_.add_rule([select_pro](const peers::RecordedRequest& r) -> std::optional<peers::Reply> {
      if (r.body.find(select_pro) != std::string::npos) return anthropic::text("Selected Pro with extended thinking.");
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
    gemini_.set_default_reply(gemini::text("Comparing the harbour sources."));
  }

  // --- the fixture sites ---------------------------------------------------------------------

  // Each site's addresses serve the pages of its flows in turn: every load of an address takes
  // the next page of its list, the last one staying. The pages move the run on themselves
  // (a Send loads the conversation, a conversation finishes researching after a while).
  struct Route {
    std::string host, path;
    std::vector<std::string> pages;
  };
  std::vector<Route> scenario() const {
    return {{"chatgpt.com", "/", {"submit.html", "tools.html"}},
            {"chatgpt.com", "/c/x1", {"done.html"}},
            {"claude.ai", "/new", {"setup.html"}},
            {"claude.ai", "/chat/x1", {"done.html"}},
            {"gemini.google.com", "/", {"setup.html"}},
            {"gemini.google.com", "/app/x1", {"research.html", "done.html"}},
            {"notebooklm.google.com", "/", {"home.html"}},
            {"notebooklm.google.com", "/notebook/nb-new", {"notebook.html"}}};
  }
  void route_sites() {
    std::set<std::string> paths;
    for (const auto& r : scenario()) paths.insert(r.path);
    for (const auto& path : paths)
      server_.handle(path, [this](const FixtureRequest& r) {
        FixtureResponse out;
        const std::string file = page_for(r.host, r.path);
        auto body = core::read_file(FixtureServer::default_sites_root() / r.host / file);
        out.status = body ? 200 : 404;
        out.body = body.value_or("not found");
        return out;
      });
    // Phase 1's brief streams for a few seconds.
    server_.set_state("chatgpt-submit", {{"composer", 1}, {"send", "enabled"}, {"reply", 2610}, {"stream_ms", 3000}});
    // Phase 2's starts: each site's Deep Research set-up, the brief, Send.
    server_.set_state("chatgpt-tools", {{"send", true}, {"loads", 1500}});
    server_.set_state("claude-setup", {{"trigger", "Opus 5 Max"}, {"rows", {"Opus 5"}}, {"tools", {{"by", 1}}},
                                       {"loads", 1500}});
    server_.set_state("gemini-setup", {{"rows", {{{"text", "Flash 3.6"}}}}, {"cands", {"plus"}}, {"send", true},
                                       {"loads", true}});
    server_.set_state("gemini-research",
                      {{"parts", Record::array({Record{{"kind", "plan"}, {"text", "1. Survey the tide gauges"}},
                                                Record{{"kind", "start"}, {"takes", 1}, {"loads", true}}})}});
    // ... and the reports, done after a few seconds of research.
    const Record done{{"phase", "done"}, {"text", 3000}, {"sources", 6}, {"steps", 4}, {"running_ms", 4000}};
    Record gemini_done = done;
    std::string panel;
    while (panel.size() < 3000) panel += "Gemini found that harbour walls shape the flow. ";
    gemini_done["panel"] = panel;
    Record claude_done = done;
    claude_done.erase("phase");
    claude_done["done"] = "anchored";
    claude_done["artifacts"] = 1;
    claude_done["report"] = 3000;
    server_.set_state("chatgpt-done", done);
    server_.set_state("gemini-done", gemini_done);
    server_.set_state("claude-done", claude_done);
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
  std::string page_for(const std::string& host, const std::string& path) {
    std::function<void()> hook;
    std::string page = "session.html";
    {
      std::lock_guard lock(mu_);
      for (const auto& r : scenario()) {
        if (r.host != host || r.path != path) continue;
        const size_t n = loads_[host + path]++;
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
  // A conversation started again after a restart is a new one: it is drawn from its first page.
  void restart_conversations() {
    std::lock_guard lock(mu_);
    for (const auto& r : scenario())
      if (r.path != "/" && r.path != "/new") loads_.erase(r.host + r.path);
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

  // --- the driver ----------------------------------------------------------------------------

  fs::path program_dir() const { return home() / "program"; }
  fs::path run_dir() const { return program_dir() / "queues" / run_id_; }
  std::string doc_path() const { return cloud::research_doc_path(kOwner, kResearch); }

  void start_driver(Record job) {
    std::vector<std::string> args = server_.browser_args();
    Record spec{{"program_dir", program_dir().string()},
                {"browser", Record{{"executable", chromium_}, {"args", args}, {"log", (home() / "browser.log").string()}}},
                {"clock_divisor", 20},
                {"job", job},
                {"await_dispatch", await_dispatch_}};
    const fs::path spec_path = home() / ("driver-" + std::to_string(++launches_) + ".json");
    core::write_file_atomic(spec_path, core::dumps_indented(spec, 2));
    core::ProcOptions o;
    o.out = core::Stdio::File;
    o.err = core::Stdio::File;
    o.out_path = driver_log().string();
    o.err_path = driver_log().string();
    o.new_session = true;
    o.env_set = child_env_;
    o.env_unset = env_unset_;
    std::string error;
    driver_ = core::Child::start({ZV_E2E_DRIVER, spec_path.string()}, o, &error);
    ASSERT_TRUE(driver_) << error;
  }
  Record job() const {
    return Record{{"topic", kTopic},
                  {"email", "owner@example.com"},
                  {"config", Record::object()},
                  {"run_id", run_id_},
                  {"uid", kOwner},
                  {"research_id", kResearch}};
  }
  // The driver's exit status; fails the test when it runs past `bound`.
  int wait_driver(std::chrono::seconds bound = 240s) {
    auto status = driver_->wait_for(bound);
    if (!status) {
      ADD_FAILURE() << "the driver still runs after " << bound.count() << " s";
      driver_->kill();
      return driver_->wait();
    }
    return *status;
  }
  fs::path driver_log() const { return home() / "driver.log"; }
  void print_driver_log() const {
    std::fprintf(stderr, "---- driver log ----\n%s\n---- end of driver log ----\n",
                 core::read_file(driver_log()).value_or("(none)").c_str());
  }

  // The processes whose parent is the driver (its browser).
  std::vector<pid_t> driver_children() const {
    std::vector<pid_t> out;
    if (!driver_) return out;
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
      if (ppid == driver_->pid() && state != 'Z') out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
  }
  // Kills the run's browser, as a crash would.
  void kill_browser() {
    for (pid_t pid : driver_children()) ::kill(pid, SIGKILL);
  }
  static bool gone(pid_t pid) {
    const std::string stat = core::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const auto close = stat.rfind(')');
    return stat.empty() || close == std::string::npos || stat.substr(close + 2, 1) == "Z";
  }
  std::string log_text() const { return core::read_file(driver_log()).value_or(""); }
  bool logged(const std::string& line) const { return log_text().find(line) != std::string::npos; }

  Record doc() const { return admin_->document(doc_path()).get().data(); }
  Record json_file(const std::string& name) const {
    return core::parse_record(core::read_file(run_dir() / name).value_or("")).value_or(Record());
  }
  // Whatever the run was doing when it ended, no JSON file of its folder is cut short.
  void expect_json_files_parse() const {
    size_t seen = 0;
    for (const auto& e : fs::recursive_directory_iterator(run_dir())) {
      if (e.path().extension() != ".json") continue;
      ++seen;
      EXPECT_TRUE(core::parse_record(core::read_file(e.path()).value_or(""))) << e.path();
    }
    EXPECT_GT(seen, 0u) << "no JSON file in " << run_dir();
  }
  std::vector<Record> events() const {
    std::vector<Record> out;
    for (auto& s : admin_->collection(doc_path() + "/pipeline_events").order_by("seq").get())
      out.push_back(s.data());
    return out;
  }

  std::vector<std::unique_ptr<testkit::ScopedEnv>> env_;
  std::map<std::string, std::string> child_env_;
  std::vector<std::string> env_unset_;
  std::string auth_host_, firestore_host_, storage_host_, project_, chromium_;
  std::string run_id_ = "tidal_energy_e2e_20260101_120000";
  peers::AnthropicPeer anthropic_;
  peers::GeminiPeer gemini_;
  peers::WebAppPeer web_app_;
  FixtureServer server_;
  mutable std::mutex mu_;
  std::map<std::string, size_t> loads_;
  std::vector<std::string> served_;  // "host page", in the order served
  std::map<std::string, std::function<void()>> on_page_;  // runs once when "host page" is served
  std::atomic<bool> crash_in_audio_wait_{false};
  std::shared_ptr<firebase::FirestoreClient> admin_;
  std::optional<core::Child> driver_;
  int launches_ = 0;
  std::string m4a_;
  bool await_dispatch_ = true;  // wait for the hand-over POST before the driver leaves

  // What a run that reached its end leaves, however it got there. `resumed_at`: the phase the
  // last process resumed the run from (0 for a run that never stopped).
  void expect_delivered(int resumed_at = 0) {
    // The research document: still the web app's to finish, its back-end part done, every
    // phase and agent complete, the brief's link, one report link per agent, the notebook and
    // the audio.
    const Record d = doc();
    SCOPED_TRACE("research document: " + d.dump(2));
    EXPECT_EQ(d.value("status", ""), "ongoing");
    EXPECT_EQ(d.value("beDone", false), true);
    EXPECT_EQ(d.value("needsFeTrigger", false), true);
    std::map<int, std::string> phases;
    for (const auto& p : d.value("phases", Record::array())) phases[p.value("phase", -1)] = p.value("status", "");
    // The phases a resumed process did not run are not marked again. Phase 3's mark races with
    // the meta record's timeline, which its save thread writes whole, possibly after it: the
    // event log holds phase 3's completion instead.
    for (int phase : {0, 1, 2})
      if (phase == 0 || phase >= resumed_at) EXPECT_EQ(phases[phase], "complete") << "phase " << phase;
      else EXPECT_TRUE(phases.count(phase)) << "phase " << phase;
    EXPECT_TRUE(phases.count(3));
    bool phase3_done = false;
    for (const auto& e : events())
      phase3_done |= e.value("type", "") == "phase_complete" && e.value("phase", -1) == 3;
    EXPECT_TRUE(phase3_done) << "no phase_complete of phase 3";
    for (const char* agent : {"chatgpt", "gemini", "claude"})
      EXPECT_EQ(d["agents"][agent].value("status", ""), "complete") << agent;
    const Record links = d.value("links", Record::object());
    ASSERT_TRUE(links.contains("phase1") && links["phase1"].is_array());
    EXPECT_EQ(links["phase1"].size(), 1u);
    std::vector<std::string> report_links;
    for (const auto& l : links.value("phase2", Record::array())) report_links.push_back(l.value("url", ""));
    EXPECT_THAT(report_links, ::testing::UnorderedElementsAre("/documents?open=" + kResearch + ":chatgpt",
                                                             "/documents?open=" + kResearch + ":gemini",
                                                             "/documents?open=" + kResearch + ":claude"));
    EXPECT_EQ(links["notebooklm"].value("url", ""), kNotebook);
    EXPECT_EQ(links["audio"].value("url", ""), kNotebook);

    // The documents the web app opens: the brief, each report and the consolidated one.
    std::vector<std::string> documents;
    for (auto& snap : admin_->collection(doc_path() + "/documents").get()) {
      documents.push_back(snap.id());
      EXPECT_GT(snap.data().value("content", "").size(), 2000u) << snap.id();
    }
    EXPECT_THAT(documents, ::testing::UnorderedElementsAre("brief", "chatgpt", "gemini", "claude", "consolidated"));

    // One audio record, whose address anyone may fetch: an MP3 that ffprobe reads.
    std::vector<Record> audios;
    for (auto& snap : admin_->collection(doc_path() + "/audios").get()) audios.push_back(snap.data());
    ASSERT_EQ(audios.size(), 1u);
    EXPECT_GT(audios[0].value("durationSec", 0), 0);
    const std::string audio_url = audios[0].value("audioUrl", "");
    EXPECT_EQ(links["audio_file"].value("url", ""), audio_url);
    core::HttpRequest get;
    get.url = audio_url;
    auto got = core::http_request(get);
    ASSERT_TRUE(got.response && got.response->status == 200) << audio_url << " " << got.error;
    const fs::path fetched = home() / "tmp" / "fetched.mp3";
    core::write_file_atomic(fetched, got.response->body);
    auto probe = core::run_process({"ffprobe", "-v", "error", "-show_entries", "format=format_name", "-of",
                                    "default=noprint_wrappers=1:nokey=1", fetched.string()});
    EXPECT_TRUE(probe.ok()) << probe.err;
    EXPECT_EQ(core::strip(probe.out), "mp3");

    // The run folder: every JSON file whole, delivered, phase 3 checkpointed with the audio,
    // closed in the meta record, the links kept, and the MP3 alone in podcasts/.
    expect_json_files_parse();
    EXPECT_EQ(json_file("delivery.json").value("status", ""), "completed");
    const Record cp = json_file("checkpoint.json");
    EXPECT_EQ(cp.value("last_completed_phase", -1), 3);
    const fs::path mp3 = cp.value("audio_path", "");
    EXPECT_EQ(mp3.parent_path(), run_dir() / "podcasts");
    std::vector<std::string> podcasts;
    for (const auto& e : fs::directory_iterator(run_dir() / "podcasts")) podcasts.push_back(e.path().filename().string());
    EXPECT_THAT(podcasts, ::testing::ElementsAre(mp3.filename().string()));
    Record closed;
    for (const auto& p : json_file("meta.json").value("phases", Record::array()))
      if (p.value("phase", -1) == 3) closed = p;
    EXPECT_TRUE(closed.contains("completedAt") && closed["completedAt"].is_number()) << closed.dump();
    // A process resumed into phase 3 keeps them too.
    const Record research_links{{"ChatGPT", "https://chatgpt.com/c/x1"},
                                {"Claude", "https://claude.ai/chat/x1"},
                                {"Gemini", "https://gemini.google.com/app/x1"}};
    // (in any order)
    const auto unordered = [](const Record& r) { return nlohmann::json::parse(r.dump()); };
    EXPECT_EQ(unordered(json_file("links.json")), unordered(research_links));
    EXPECT_EQ(unordered(json_file("delivery.json").value("research_links", Record())), unordered(research_links));
    EXPECT_TRUE(fs::exists(run_dir() / "phase2_complete.marker"));

    // One hand-over to the web app's server, with the device user's token.
    const auto posts = web_app_.upload_requests();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].json.value("research_id", ""), kResearch);
    EXPECT_EQ(posts[0].json.value("ownerUid", ""), kOwner);
    EXPECT_THAT(posts[0].header("authorization"), ::testing::StartsWith("Bearer "));
  }
  // The event types of the run's log, in `seq` order.
  std::vector<std::string> event_types() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.value("type", ""));
    return out;
  }
  // The research sites were each prompted once: one brief, one research start per agent.
  void expect_one_prompt_per_site() const {
    EXPECT_EQ(served("chatgpt.com", "submit.html"), 1u);
    EXPECT_EQ(served("chatgpt.com", "tools.html"), 1u);
    EXPECT_EQ(served("claude.ai", "setup.html"), 1u);
    EXPECT_EQ(served("gemini.google.com", "setup.html"), 1u);
  }
};

TEST_F(EndToEnd, AJobRunsThroughEveryPhase) {
  start_driver(job());
  ASSERT_EQ(wait_driver(), 0);
  ASSERT_NO_FATAL_FAILURE(expect_delivered());
  expect_one_prompt_per_site();

  // Each phase starts and completes once, in order (phase 3 announces its upload and audio
  // apart), and no card came up.
  std::vector<std::string> milestones;
  for (const auto& e : events()) {
    const std::string type = e.value("type", "");
    EXPECT_NE(type, "pipeline_error") << e.dump();
    if (type == "phase_start" || type == "phase_complete")
      milestones.push_back(type + " " + e.value("phase", Record()).dump());
  }
  EXPECT_THAT(milestones, ::testing::ElementsAre("phase_start 0", "phase_complete 0", "phase_start 1",
                                                "phase_complete 1", "phase_start 2", "phase_complete 2",
                                                "phase_start 3", "phase_start 3", "phase_complete 3"));
}

TEST_F(EndToEnd, ABrowserCrashWhileTheAudioGeneratesIsRetriedSilently) {
  crash_in_audio_wait_ = true;
  start_driver(job());
  ASSERT_EQ(wait_driver(), 0);
  EXPECT_FALSE(crash_in_audio_wait_) << "the browser was never killed";
  EXPECT_TRUE(logged("Browser crash at phase 3 (attempt 1/3)"));
  EXPECT_TRUE(logged("Links exist — resuming from Phase 3 (NotebookLM)"));
  EXPECT_THAT(event_types(), ::testing::Not(Contains("pipeline_error")));
  ASSERT_NO_FATAL_FAILURE(expect_delivered(3));
  expect_one_prompt_per_site();
}

TEST_F(EndToEnd, AKilledRunResumesFromItsFolder) {
  // The driver dies while the three agents research (Gemini's report is being drawn).
  std::vector<pid_t> browser;
  {
    std::lock_guard lock(mu_);
    on_page_["gemini.google.com done.html"] = [this, &browser] {
      browser = driver_children();
      ::kill(-driver_->pid(), SIGKILL);
    };
  }
  start_driver(job());
  ASSERT_EQ(wait_driver(), -SIGKILL);
  ASSERT_FALSE(browser.empty());
  // Its browser shuts down once its controller is gone.
  ASSERT_TRUE(testkit::wait_until([&] { return std::all_of(browser.begin(), browser.end(), gone); }, 60s));
  expect_json_files_parse();
  EXPECT_EQ(json_file("checkpoint.json").value("last_completed_phase", -1), 1);

  restart_conversations();
  Record again = job();
  again["resume_dir"] = run_dir().string();
  start_driver(again);
  ASSERT_EQ(wait_driver(), 0);
  EXPECT_TRUE(logged("Brief exists — Phase 1 done, resuming from Phase 2"));
  EXPECT_EQ(served("chatgpt.com", "submit.html"), 1u) << "ChatGPT was asked for a second brief";
  ASSERT_NO_FATAL_FAILURE(expect_delivered(2));
}

}  // namespace
}  // namespace zv::e2e
