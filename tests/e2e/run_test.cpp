// A whole research run, as a served worker's job, in a driver process of its own: the fixture
// sites under their real hosts in the test Chromium (headful, on the Xvfb display), the
// Anthropic, Gemini and web-app peers on loopback, and a paired device on the Firestore, Auth
// and Storage emulators. The test holds every peer, so it can kill the driver or its browser
// mid-run; it reads what the run left in Firestore, Storage and the run folder.
#include <signal.h>

#include <gmock/gmock.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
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

  // The text of every message of an Anthropic or Gemini request, joined.
  static std::string request_text(const peers::RecordedRequest& r) { return r.body; }

  // The models answer by what they are asked, in whatever order the run asks: the tier
  // mission picks Pro; the narration, title and summary get short texts; everything else (the
  // probe, the missions' and pollers' checks) a short acknowledgement.
  void grow_model_responders() {
    const std::string select_pro(outside::prompts::PROMPT_SELECT_PRO.substr(0, 80));
    anthropic_.add_rule([select_pro](const peers::RecordedRequest& r) -> std::optional<peers::Reply> {
      if (r.body.find(select_pro) != std::string::npos) return anthropic::text("Selected Pro with extended thinking.");
      return std::nullopt;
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
            {"gemini.google.com", "/app/x1", {"research.html", "done.html"}}};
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
    server_.set_state("chatgpt-tools", {{"send", true}, {"loads", true}});
    server_.set_state("claude-setup", {{"trigger", "Opus 5 Max"}, {"rows", {"Opus 5"}}, {"tools", {{"by", 1}}},
                                       {"loads", true}});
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
  }
  std::string page_for(const std::string& host, const std::string& path) {
    std::lock_guard lock(mu_);
    for (const auto& r : scenario()) {
      if (r.host != host || r.path != path) continue;
      const size_t n = loads_[host + path]++;
      return r.pages[std::min(n, r.pages.size() - 1)];
    }
    return "session.html";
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
  std::mutex mu_;
  std::map<std::string, size_t> loads_;
  std::shared_ptr<firebase::FirestoreClient> admin_;
  std::optional<core::Child> driver_;
  int launches_ = 0;
  bool await_dispatch_ = false;  // the run hands over to the web app (phase 3 ran)
};

TEST_F(EndToEnd, AJobRunsThroughEveryPhase) {
  start_driver(job());
  ASSERT_EQ(wait_driver(), 0);

  // The research document: still the web app's to finish, every phase and agent complete, the
  // brief's link and one report link per agent.
  const Record d = doc();
  SCOPED_TRACE("research document: " + d.dump(2));
  EXPECT_EQ(d.value("status", ""), "ongoing");
  std::map<int, std::string> phases;
  for (const auto& p : d.value("phases", Record::array())) phases[p.value("phase", -1)] = p.value("status", "");
  for (int phase : {0, 1, 2}) EXPECT_EQ(phases[phase], "complete") << "phase " << phase;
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

  // The documents the web app opens: the brief, each report and the consolidated one.
  std::vector<std::string> documents;
  for (auto& snap : admin_->collection(doc_path() + "/documents").get()) {
    documents.push_back(snap.id());
    EXPECT_GT(snap.data().value("content", "").size(), 2000u) << snap.id();
  }
  EXPECT_THAT(documents, ::testing::UnorderedElementsAre("brief", "chatgpt", "gemini", "claude", "consolidated"));

  // The event log: each phase starts and completes once, in order, and no card came up.
  std::vector<std::string> milestones;
  for (const auto& e : events()) {
    const std::string type = e.value("type", "");
    EXPECT_NE(type, "pipeline_error") << e.dump();
    if (type == "phase_start" || type == "phase_complete")
      milestones.push_back(type + " " + e.value("phase", Record()).dump());
  }
  EXPECT_THAT(milestones, ::testing::ElementsAre("phase_start 0", "phase_complete 0", "phase_start 1",
                                                "phase_complete 1", "phase_start 2", "phase_complete 2"));

  // The run folder: every JSON file whole, phase 2 checkpointed and marked.
  expect_json_files_parse();
  EXPECT_EQ(json_file("checkpoint.json").value("last_completed_phase", -1), 2);
  EXPECT_TRUE(fs::exists(run_dir() / "phase2_complete.marker"));
  for (const char* md : {"brief.md", "chatgpt.md", "gemini.md", "claude.md", "consolidated.md"})
    EXPECT_TRUE(fs::exists(run_dir() / "documents" / md)) << md;
}

}  // namespace
}  // namespace zv::e2e
