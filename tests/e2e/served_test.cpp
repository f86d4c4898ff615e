// Research requests on the user's road: the web app's writes in the emulators' device queue,
// picked up by the real `zelvane --serve` (or the workers of `zelvane --daemon-loop`) on a
// device paired as `--pair` leaves it, run through phases 0 to 3 on the fixture sites in the
// headful test Chromium, and handed over to the web-app peer. The program is a copy of the
// built one; what the test adds around it is what a user's machine has: a Chrome on PATH (a
// wrapper that starts the test Chromium with the fixture sites' host rules and keeps the
// environment the program gives it), the model keys in the user's API Config document, and one
// setting that cuts the program's waits. The model stand-in answers the sign-in and plan
// questions from the band the start pages draw into the screenshot it is sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <png.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

#include "cloud/connection.hpp"
#include "cloud/research_doc.hpp"
#include "core/base64.hpp"
#include "core/device_config.hpp"
#include "core/epoch_clock.hpp"
#include "core/fileio.hpp"
#include "core/http.hpp"
#include "core/paths.hpp"
#include "core/proc.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "e2e/road.hpp"
#include "firebase/client.hpp"
#include "outside/auth.hpp"
#include "outside/prompts.hpp"
#include "peers/anthropic_peer.hpp"
#include "peers/fixture_server.hpp"
#include "peers/gemini_peer.hpp"
#include "peers/web_app_peer.hpp"
#include "phases/extraction/html_to_markdown.hpp"
#include "testkit/emulators.hpp"
#include "testkit/firebase_emulators.hpp"
#include "testkit/ports.hpp"
#include "testkit/program_copy.hpp"
#include "testkit/run_final.hpp"
#include "testkit/testkit.hpp"

namespace zv::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

const std::string kOwner = "owner-served";
const std::string kDevice = "dev-served";
// The web app's rules for the user's tree: writes need a token whose `deviceId` claim equals
// the payload's.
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

// The same rules, refusing the write that hands a research over (`beDone` set where it was not).
std::string refusing_the_hand_over() {
  std::string rules = kUserTreeRules;
  const std::string write = "request.resource.data.deviceId == request.auth.token.deviceId;";
  rules.replace(rules.find(write), write.size(),
                "request.resource.data.deviceId == request.auth.token.deviceId && !(request.resource.data.get('beDone', "
                "false) == true && (resource == null || resource.data.get('beDone', false) != true));");
  return rules;
}

class ServedRun : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    if (HasFatalFailure()) return;
    auth_host_ = testkit::emulator_host("auth");
    firestore_host_ = testkit::emulator_host("firestore");
    project_ = testkit::test_project_id();
    // A Storage emulator and a bucket of the row's own: the emulator loses answers that arrive
    // together, so rows side by side never share one.
    storage_.start();
    storage_host_ = storage_.host();
    bucket_ = project_ + "-files";

    // The services the device talks to.
    set_env("FIREBASE_AUTH_EMULATOR_HOST", auth_host_);
    set_env("FIRESTORE_EMULATOR_HOST", firestore_host_);
    set_env("FIREBASE_STORAGE_EMULATOR_HOST", storage_host_);
    set_env("FIREBASE_STORAGE_BUCKET", bucket_);
    set_env("PROJECT_ID", project_);
    set_env("WEB_API_KEY", "demo-key");
    set_env("FE_BASE_URL", web_app_.url());

    admin_ = std::make_shared<firebase::FirestoreClient>(
        firebase::FirestoreOptions{.project = project_, .emulator_host = firestore_host_});
    ASSERT_NO_FATAL_FAILURE(pair_device());
    testkit::set_firestore_rules(firestore_host_, project_, kUserTreeRules);
  }

  void TearDown() override {
    for (auto* p : {&worker_, &daemon_})
      if (*p && !(*p)->poll()) {
        ::kill(-(*p)->pid(), SIGKILL);
        (*p)->wait();
      }
    if (HasFailure()) print_logs();
  }


  // The device as `--pair` leaves it: the device user's refresh token in the keystore of the
  // test's HOME (which the program shares), `research_config.json`, the device document with
  // its owner and the On Startup choice (the supervisor keeps the worker running), and the
  // user's API keys in their API Config document (none in the environment).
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
    admin_->document("devices/" + kDevice)
        .set(Record{{"ownerUid", kOwner},
                    {"ownerEmail", "owner@example.com"},
                    {"name", "Harbour laptop"},
                    {"os", "linux"},
                    {"status", "online"},
                    {"pairConfirmedAt", true},
                    {"supervised", true},
                    {"workerCount", 1}});
    admin_->document("users/" + kOwner + "/settings/prefs")
        .set(Record{{"apiKeys", Record{{"anthropic", kKey}, {"gemini", kGeminiKey}}}});
  }




  core::ProcOptions program_options(const fs::path& log) const {
    core::ProcOptions o;
    o.out = core::Stdio::File;
    o.err = core::Stdio::File;
    o.out_path = log.string();
    o.err_path = log.string();
    o.new_session = true;
    o.env_set = child_env_;
    o.env_unset = env_unset_;
    return o;
  }
  // `zelvane --serve` on a port of its own.
  void start_worker() {
    std::string error;
    port_ = testkit::unused_port();
    worker_ = core::Child::start({(bin() / "zelvane").string(), "--serve", "--port", std::to_string(port_)},
                                 program_options(worker_log()), &error);
    ASSERT_TRUE(worker_) << error;
    ASSERT_TRUE(testkit::wait_until([&] { return logged("Listening for pipeline jobs."); }, 60s)) << log_text();
    // Its local API answers (a worker started again has logged the line before).
    ASSERT_TRUE(testkit::wait_until([&] { return local("GET", "/api/health").status == 200; }, 60s)) << log_text();
  }
  // A call of the worker's local API, as a program on this computer makes it.
  struct LocalAnswer {
    long status = 0;
    Record body;
  };
  LocalAnswer local(const std::string& method, const std::string& path) const {
    core::HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    req.timeout = std::chrono::milliseconds(20000);
    auto res = core::http_request(req);
    if (!res.response) return {};
    return {res.response->status, core::parse_record(res.response->body).value_or(Record())};
  }
  // `zelvane --daemon-loop`, which starts the worker (and starts it again whenever it ends);
  // with the device's `workerCount` above one, that many, on ports from `port` on (ports of their
  // own, so that nothing else on the machine answers for a worker).
  void start_daemon(size_t workers = 1, int port = 0) {
    std::string error;
    if (!port) port = testkit::unused_ports(static_cast<int>(workers));
    port_ = port;
    std::vector<std::string> argv = {(bin() / "zelvane").string(), "--daemon-loop", "--port", std::to_string(port)};
    daemon_ = core::Child::start(argv, program_options(daemon_log()), &error);
    ASSERT_TRUE(daemon_) << error;
    ASSERT_TRUE(testkit::wait_until([&] { return served_workers().size() == workers; }, 60s)) << log_text();
    ASSERT_TRUE(testkit::wait_until([&] { return times_logged("Listening for pipeline jobs.") >= workers; }, 60s))
        << log_text();
  }
  // The daemon's `--serve` children.
  std::vector<pid_t> served_workers() const {
    std::vector<pid_t> out;
    if (!daemon_) return out;
    for (const auto& [pid, cmd] : children_of(daemon_->pid()))
      if (cmd.find("--serve") != std::string::npos) out.push_back(pid);
    return out;
  }
  pid_t program_pid() const override { return worker_pid(); }
  // The worker's own process (under the daemon: the one serving now).
  pid_t worker_pid() const {
    if (worker_) return worker_->pid();
    auto w = served_workers();
    return w.empty() ? 0 : w.front();
  }

  fs::path worker_log() const { return home() / "worker.log"; }
  fs::path daemon_log() const { return home() / "daemon.log"; }
  // Everything the program wrote: its own output and the worker logs in the state folder.
  std::string log_text() const {
    std::string out = core::read_file(worker_log()).value_or("") + core::read_file(daemon_log()).value_or("");
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home() / ".zelvane" / "logs", ec))
      out += core::read_file(e.path()).value_or("");
    return out;
  }
  bool logged(const std::string& line) const { return log_text().find(line) != std::string::npos; }
  size_t times_logged(const std::string& line) const {
    const std::string text = log_text();
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }
  void print_logs() const {
    std::fprintf(stderr, "---- program log ----\n%s\n---- end of program log ----\n", log_text().c_str());
  }

  // --- the web app ---------------------------------------------------------------------------

  std::string doc_path(const std::string& rid) const { return cloud::research_doc_path(kOwner, rid); }
  // A research request as the web app writes it: the research document "queued", then the
  // device queue's request with the owner as its sender.
  void request(const std::string& rid, Record extra = Record::object(), const std::string& topic = kTopic) {
    const Record config{{"skipInitVerify", false}};
    admin_->document(doc_path(rid))
        .set(Record{{"topic", topic}, {"status", "queued"}, {"createdAt", core::epoch_now_ms()},
                    {"pipelineConfig", config}});
    Record q{{"action", "start"},      {"uid", kOwner},         {"researchId", rid},
             {"topic", topic},         {"email", "owner@example.com"}, {"config", config},
             {"submittedBy", kOwner}, {"timestamp", core::epoch_now_ms()}};
    for (auto& [k, v] : extra.items()) q[k] = v;
    admin_->document("devices/" + kDevice + "/queue/q-" + rid).set(q);
  }
  // The web app's phases 4 and 5 end the research.
  void complete(const std::string& rid) {
    admin_->document(doc_path(rid)).update(Record{{"status", "completed"}, {"feP5State", "done"}});
  }
  // A command of the research's command path, as the web app's buttons send it: the action,
  // the id its acknowledgement names, the sending browser's clock.
  void command(const std::string& rid, const std::string& action, const std::string& id,
               const Record& fields = Record::object()) {
    Record c{{"action", action}, {"commandId", id}, {"timestamp", core::epoch_now_ms()}};
    for (const auto& [k, v] : fields.items()) c[k] = v;
    admin_->collection(doc_path(rid) + "/commands").add(c);
  }

  Record doc(const std::string& rid) const { return admin_->document(doc_path(rid)).get().data(); }
  Record device() const { return admin_->document("devices/" + kDevice).get().data(); }
  std::set<std::string> queue_docs() const {
    std::set<std::string> out;
    for (auto& s : admin_->collection("devices/" + kDevice + "/queue").get()) out.insert(s.id());
    return out;
  }
  std::vector<Record> events(const std::string& rid) const {
    std::vector<Record> out;
    for (auto& s : admin_->collection(doc_path(rid) + "/pipeline_events").order_by("seq").get())
      out.push_back(s.data());
    return out;
  }
  std::vector<std::string> event_types(const std::string& rid) const {
    std::vector<std::string> out;
    for (const auto& e : events(rid)) out.push_back(e.value("type", ""));
    return out;
  }
  bool has_event(const std::string& rid, const std::string& type, int phase) const {
    for (const auto& e : events(rid))
      if (e.value("type", "") == type && e.value("phase", Record()) == Record(phase)) return true;
    return false;
  }
  std::map<std::string, std::string> documents(const std::string& rid) const {
    std::map<std::string, std::string> out;
    for (auto& s : admin_->collection(doc_path(rid) + "/documents").get())
      out[s.id()] = s.data().value("content", "");
    return out;
  }
  std::string phase_status(const Record& d, int phase) const {
    for (const auto& p : d.value("phases", Record::array()))
      if (p.value("phase", -1) == phase) return p.value("status", "");
    return "";
  }
  // Waits for `pred`, failing the test with the program's log when it does not come.
  bool until(const std::function<bool()>& pred, std::chrono::seconds bound, const std::string& what) {
    if (testkit::wait_until(pred, bound, 200ms)) return true;
    ADD_FAILURE() << "no " << what << " within " << bound.count() << " s";
    return false;
  }
  bool handed_over(size_t n) const { return web_app_.upload_requests().size() >= n; }
  // The round robin polls all three agents: each reports its progress after the last start
  // (Gemini's plan started).
  bool three_agents_polled(const std::string& rid) const {
    const auto all = events(rid);
    size_t started = all.size();
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].value("type", "") == "agent_progress" && all[i].value("phase", Record()) == Record(2) &&
          all[i].value("data", Record::object()).value("progress", "").find("started") != std::string::npos)
        started = i;
    std::set<std::string> polled;
    for (size_t i = started + 1; i < all.size(); ++i)
      if (all[i].value("type", "") == "agent_progress") polled.insert(all[i].value("agent", ""));
    return polled.count("chatgpt") && polled.count("gemini") && polled.count("claude");
  }

  // The run folder the research document names.
  fs::path run_dir(const std::string& rid) const { return queues() / doc(rid).value("backendRunId", "(none)"); }
  // The status a record of the run folder holds ("" while it has none).
  std::string file_status(const std::string& rid, const std::string& name) const {
    const Record d = json_file(rid, name);
    return d.is_object() ? d.value("status", "") : std::string();
  }
  std::string delivery_status(const std::string& rid) const { return file_status(rid, "delivery.json"); }
  Record json_file(const std::string& rid, const std::string& name) const {
    return core::parse_record(core::read_file(run_dir(rid) / name).value_or("")).value_or(Record());
  }
  // Whatever the run was doing when it ended, no JSON file of its folder is cut short.
  void expect_json_files_parse(const std::string& rid) const {
    size_t seen = 0;
    for (const auto& e : fs::recursive_directory_iterator(run_dir(rid))) {
      if (e.path().extension() != ".json") continue;
      ++seen;
      EXPECT_TRUE(core::parse_record(core::read_file(e.path()).value_or(""))) << e.path();
    }
    EXPECT_GT(seen, 0u) << "no JSON file in " << run_dir(rid);
  }

  // What a run that reached the hand-over leaves, however it got there. `resumed_at`: the
  // phase the last worker resumed the run from (0 for a run that never stopped).
  void expect_delivered(const std::string& rid, int resumed_at = 0) {
    const Record d = doc(rid);
    SCOPED_TRACE("research document: " + d.dump(2));
    // The rules of the user's tree refused none of the device's writes.
    EXPECT_FALSE(logged("synth-user 403")) << "a write the rules refused";
    // The device's part is done; the web app's phases 4 and 5 remain.
    EXPECT_EQ(d.value("status", ""), "ongoing");
    EXPECT_EQ(d.value("beDone", false), true);
    EXPECT_EQ(d.value("needsFeTrigger", false), true);
    EXPECT_FALSE(d.contains("pendingDecision")) << d.value("pendingDecision", Record()).dump();
    EXPECT_EQ(d.value("title", ""), kTitle);
    EXPECT_EQ(d.value("summary", ""), kSummary);
    for (int phase : {0, 1, 2, 3})
      if (phase == 0 || phase >= resumed_at) {
        EXPECT_EQ(phase_status(d, phase), "complete") << "phase " << phase;
      }
    for (int phase : {0, 1, 2, 3}) EXPECT_TRUE(has_event(rid, "phase_complete", phase)) << "phase " << phase;
    const Record agents = d.value("agents", Record::object());
    for (const char* agent : {"chatgpt", "gemini", "claude"})
      EXPECT_EQ(agents.value(agent, Record::object()).value("status", ""), "complete") << agent;

    // The in-app links go with the share links the run kept.
    const Record links = d.value("links", Record::object());
    const auto unordered = [](const Record& r) { return nlohmann::json::parse(r.dump()); };
    const Record brief_link{{"label", "Read Brief report"}, {"primary", true},
                            {"url", "/documents?open=" + rid + ":brief"}, {"verified", true}};
    EXPECT_EQ(unordered(links.value("phase1", Record())), unordered(Record::array({brief_link})));
    std::vector<std::string> report_links;
    for (const auto& l : links.value("phase2", Record::array())) report_links.push_back(l.value("url", ""));
    EXPECT_THAT(report_links, UnorderedElementsAre("/documents?open=" + rid + ":chatgpt",
                                                   "/documents?open=" + rid + ":gemini",
                                                   "/documents?open=" + rid + ":claude"));
    const auto link = [&](const char* key) { return links.value(key, Record::object()).value("url", ""); };
    EXPECT_EQ(link("notebooklm"), kNotebook);
    EXPECT_EQ(link("audio"), kNotebook);
    // Each conversation's own public link, verified, not its address.
    const Record research_links{{"ChatGPT", public_link("chatgpt", "/c/x1")},
                                {"Claude", public_link("claude", "/chat/x1")},
                                {"Gemini", public_link("gemini", "/app/x1")}};
    EXPECT_EQ(unordered(json_file(rid, "links.json")), unordered(research_links));
    EXPECT_EQ(unordered(json_file(rid, "delivery.json").value("research_links", Record())), unordered(research_links));
    for (const auto& [agent, path] : {std::pair{"chatgpt", "/c/x1"}, std::pair{"gemini", "/app/x1"},
                                      std::pair{"claude", "/chat/x1"}}) {
      const Record l = links.value(agent, Record::object());
      EXPECT_EQ(l.value("url", ""), public_link(agent, path)) << agent;
      EXPECT_EQ(l.value("verified", false), true) << agent;
      EXPECT_EQ(l.value("link_kind", ""), "public") << agent;
    }

    // The brief is the text ChatGPT streamed; each report is its own site's.
    const auto docs = documents(rid);
    std::vector<std::string> names;
    for (const auto& [name, content] : docs) names.push_back(name);
    EXPECT_THAT(names, UnorderedElementsAre("brief", "chatgpt", "gemini", "claude", "consolidated"));
    EXPECT_EQ(core::strip(docs.count("brief") ? docs.at("brief") : ""), "# Research Brief\n\n" + kBrief);
    for (const auto& [agent, words] : {std::pair{"chatgpt", kChatgptWords}, std::pair{"gemini", kGeminiWords},
                                       std::pair{"claude", kClaudeWords}}) {
      SCOPED_TRACE(agent);
      // The page showed its whole report.
      EXPECT_THAT(told(std::string(agent) + "-done-shown").value("html", ""), HasSubstr("Finding 4. " + words));
      EXPECT_EQ(docs.count(agent) ? docs.at(agent) : "(none)", shown_report(agent));
    }
    // NotebookLM received the three reports, each as its own file.
    std::map<std::string, std::string> received;
    for (const auto& f : told("notebooklm-notebook-received").value("files", Record::array()))
      received[f.value("name", "")] += f.value("text", "");
    std::map<std::string, std::string> reports;
    for (const char* agent : {"chatgpt", "gemini", "claude"})
      reports[std::string(agent) + ".md"] = docs.count(agent) ? docs.at(agent) : "(none)";
    EXPECT_EQ(received, reports);

    // One audio record, whose address anyone may fetch: an MP3 of the fixture's three seconds.
    std::vector<Record> audios;
    for (auto& snap : admin_->collection(doc_path(rid) + "/audios").get()) audios.push_back(snap.data());
    ASSERT_EQ(audios.size(), 1u);
    EXPECT_NEAR(audios[0].value("durationSec", 0.0), 3.0, 0.5);
    const std::string audio_url = audios[0].value("audioUrl", "");
    EXPECT_EQ(link("audio_file"), audio_url);
    core::HttpRequest get;
    get.url = audio_url;
    auto got = core::http_request(get);
    ASSERT_TRUE(got.response && got.response->status == 200) << audio_url << " " << got.error;
    const fs::path fetched = home() / "tmp" / ("fetched-" + rid + ".mp3");
    core::write_file_atomic(fetched, got.response->body);
    auto probe = core::run_process({"ffprobe", "-v", "error", "-show_entries", "format=format_name,duration", "-of",
                                    "default=noprint_wrappers=1:nokey=1", fetched.string()});
    EXPECT_TRUE(probe.ok()) << probe.err;
    const auto lines = core::splitlines(probe.out);
    ASSERT_EQ(lines.size(), 2u) << probe.out;
    EXPECT_EQ(lines[0], "mp3");
    EXPECT_NEAR(std::stod(lines[1]), 3.0, 0.5);

    // The run folder: every JSON file whole, delivered, phase 3 checkpointed with the audio.
    expect_json_files_parse(rid);
    EXPECT_EQ(json_file(rid, "delivery.json").value("status", ""), "completed");
    // The run's own record says so too (the research above stays "ongoing" for the web app).
    EXPECT_EQ(json_file(rid, "meta.json").value("status", ""), "completed");
    EXPECT_EQ(json_file(rid, "checkpoint.json").value("last_completed_phase", -1), 3);
    EXPECT_TRUE(fs::exists(run_dir(rid) / "phase2_complete.marker"));

    // The hand-over, made with the device user's token.
    std::vector<peers::RecordedRequest> posts;
    for (auto& p : web_app_.upload_requests())
      if (p.json.value("research_id", "") == rid) posts.push_back(p);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].json.value("ownerUid", ""), kOwner);
    const std::string auth = posts[0].header("authorization");
    ASSERT_THAT(auth, ::testing::StartsWith("Bearer "));
    EXPECT_EQ(cloud::_decode_jwt_claims(auth.substr(7)).value("deviceId", ""), kDevice);
    testkit::expect_final(*admin_, doc_path(rid), run_dir(rid));
  }
  // The report document of what `agent`'s page showed last: the agent's heading over the
  // converter's Markdown of the report's HTML.
  std::string shown_report(const std::string& agent) const {
    static const std::map<std::string, std::string> heading = {
        {"chatgpt", "ChatGPT"}, {"gemini", "Gemini"}, {"claude", "Claude"}};
    return "# " + heading.at(agent) + " Deep Research\n\n" +
           phases::html_to_markdown(told(agent + "-done-shown").value("html", ""));
  }
  // What the program typed into each composer: the brief prompt on ChatGPT's new chat, and
  // the brief on each agent's.
  void expect_prompts_typed() {
    EXPECT_EQ(told("chatgpt-submit-sent").value("text", ""),
              "Please create a detailed research report brief for a deep research LLM agent that covers this "
              "topic: " + kTopic + ". Be as thorough as you can. Simply output the research brief, no preamble "
              "or post-amble. I just need something I can copy and paste into a research agent LLM.");
    for (const char* key : {"chatgpt-tools-sent", "claude-setup-sent", "gemini-setup-sent"})
      EXPECT_EQ(told(key).value("text", ""), kBrief) << key;
    // Gemini's came by chunks.
    EXPECT_TRUE(logged("Chunked paste: 3 chunks of 2000 chars (total " + std::to_string(kBrief.size()) + ")"));
  }
  // The research sites were each prompted once: one brief, one research start per agent.
  void expect_one_prompt_per_site() const {
    EXPECT_EQ(served("chatgpt.com", "submit.html"), 1u);
    EXPECT_EQ(served("chatgpt.com", "tools.html"), 1u);
    EXPECT_EQ(served("claude.ai", "setup.html"), 1u);
    EXPECT_EQ(served("gemini.google.com", "setup.html"), 1u);
  }
  // The events of a clean run are of these types only.
  void expect_clean_events(const std::string& rid) const {
    static const std::set<std::string> clean = {
        "phase_start",     "phase_complete", "phase_narration", "agent_progress", "agent_narration",
        "agent_verified",  "link_extracted", "security_scrub",  "heartbeat",      "tier_transition",
        "public_share_detected"};
    std::set<std::string> others;
    for (const auto& type : event_types(rid))
      if (!clean.count(type)) others.insert(type);
    EXPECT_THAT(others, ::testing::IsEmpty()) << "events a clean run does not emit";
  }

  testkit::PrivateEmulator storage_{"storage"};
  std::string auth_host_, firestore_host_, storage_host_, bucket_, project_;
  peers::WebAppPeer web_app_;
  std::shared_ptr<firebase::FirestoreClient> admin_;
  std::optional<core::Child> worker_, daemon_;
  int port_ = 0;  // the local API's port of the worker `start_worker` started
};

TEST_F(ServedRun, ARequestTravelsFromTheQueueToTheHandOver) {
  ASSERT_NO_FATAL_FAILURE(start_worker());
  const std::string rid = "res-road";
  request(rid);

  // The worker takes the request: the queue document goes, the run folder is named, and the
  // device shows the worker busy with it.
  ASSERT_TRUE(until([&] { return queue_docs().empty() && doc(rid).contains("backendRunId"); }, 60s, "claim"));
  ASSERT_TRUE(until(
      [&] {
        const Record dev = device();
        return dev.value("currentRunId", "") == rid &&
               dev.value("busyWorkerIds", Record::array()) == Record::array({1});
      },
      60s, "busy worker on the device document"));
  EXPECT_TRUE(until([&] { return fs::is_directory(run_dir(rid)); }, 60s, "run folder of the backendRunId"));
  // The Chrome on PATH runs with the profile's own XDG folders, which the program gave it.
  std::pair<std::string, std::map<std::string, std::string>> browser;
  EXPECT_TRUE(until([&] { return !(browser = browser_started()).first.empty(); }, 120s, "the run's browser"));
  if (!browser.first.empty()) {
    EXPECT_EQ(browser.second["XDG_CONFIG_HOME"], (fs::path(browser.first) / ".xdg" / "config").string());
    EXPECT_EQ(browser.second["XDG_CACHE_HOME"], (fs::path(browser.first) / ".xdg" / "cache").string());
  }

  ASSERT_TRUE(until([&] { return handed_over(1); }, 300s, "hand-over"));
  // Once the back-end part is done, the worker is idle again.
  EXPECT_TRUE(until(
      [&] {
        const Record dev = device();
        return !dev.contains("currentRunId") && dev.value("busyWorkerIds", Record::array()).empty();
      },
      60s, "idle worker on the device document"));
  ASSERT_NO_FATAL_FAILURE(expect_delivered(rid));
  expect_one_prompt_per_site();
  expect_prompts_typed();
  expect_clean_events(rid);

  // Each phase starts and completes once, in order (phase 3 announces its upload and audio
  // apart).
  std::vector<std::string> milestones;
  for (const auto& e : events(rid)) {
    const std::string type = e.value("type", "");
    if (type == "phase_start" || type == "phase_complete") milestones.push_back(type + " " + e.value("phase", Record()).dump());
  }
  EXPECT_THAT(milestones, ElementsAre("phase_start 0", "phase_complete 0", "phase_start 1", "phase_complete 1",
                                      "phase_start 2", "phase_complete 2", "phase_start 3", "phase_start 3",
                                      "phase_complete 3"));
  // Phase 0 checked each platform's sign-in and ChatGPT's, Gemini's and Claude's plans.
  bool preflight = false;
  for (const auto& e : events(rid))
    if (e.value("type", "") == "phase_complete" && e.value("phase", Record()) == Record(0))
      preflight = e["data"].value("summary", "") == "Preflight passed — 4 platform(s) ready";
  EXPECT_TRUE(preflight) << "phase 0 summary";
  // Phase 1 pressed the Pro row of ChatGPT's model menu.
  EXPECT_EQ(told("chatgpt-submit-picked").value("row", ""), "Pro");
  // The model keys came from the user's API Config document.
  EXPECT_TRUE(logged("using apiKeys.anthropic from Firestore (Account page)"));
}

TEST_F(ServedRun, ASignedOutSiteRaisesTheSignInCardAndTheRunGoesOnOnceTheUserSignsIn) {
  sign_in("gemini", false);
  ASSERT_NO_FATAL_FAILURE(start_worker());
  const std::string rid = "res-signin";
  request(rid);
  // Phase 0 pauses on Gemini's sign-in card, and the research document says so.
  Record card;
  ASSERT_TRUE(until(
      [&] {
        for (const auto& e : events(rid))
          if (e.value("type", "") == "login_required") card = e;
        return !card.is_null() && doc(rid).value("pendingDecision", Record::object()).value("kind", "") ==
                                      "login_required";
      },
      120s, "sign-in card"));
  const Record data = card.value("data", Record::object());
  EXPECT_EQ(card.value("phase", Record()), Record(0));
  EXPECT_EQ(data.value("platforms", Record()), Record::array({"gemini"}));
  EXPECT_EQ(doc(rid).value("pendingDecision", Record::object()).value("platforms", Record()),
            Record::array({"gemini"}));
  EXPECT_THAT(event_types(rid), Not(Contains("phase_complete")));
  Record retry;
  for (const auto& b : data.value("actions", Record::array()))
    if (b.value("label", "") == "Retry") retry = b.value("command", Record::object());
  ASSERT_TRUE(retry.is_object()) << data.dump();

  // The user signs Gemini in and presses Retry on the card, as the web app sends it.
  sign_in("gemini");
  retry["commandId"] = "cmd-retry-signin";
  retry["timestamp"] = core::epoch_now_ms();
  admin_->collection(doc_path(rid) + "/commands").add(retry);
  ASSERT_TRUE(until([&] { return handed_over(1); }, 300s, "hand-over"));
  ASSERT_NO_FATAL_FAILURE(expect_delivered(rid));
  // Gemini was checked again, signed in this time; the others once.
  size_t asked_gemini = 0;
  for (const auto& r : anthropic_.requests())
    if (r.body.find("Screenshot of Google Gemini") != std::string::npos) ++asked_gemini;
  EXPECT_EQ(asked_gemini, 3u) << "two passes signed out, one signed in";
}

// The web app's Skip of phase 1, sent while phase 0 still checks the sign-ins and with no brief
// on disk, leaves nothing to research: the run ends "stopped" in phase 2 and says why, with no
// restart error and no card left waiting, and the worker serves the next request.
TEST_F(ServedRun, ASkipOfPhase1BeforeTheBriefRequestEndsTheRunStoppedWithItsReason) {
  ASSERT_NO_FATAL_FAILURE(start_worker());
  const std::string rid = "res-skip-p1";
  // Phase 0's Gemini check page is held until the worker has taken the Skip.
  on_page("gemini.google.com session.html", [&] {
    command(rid, "skip_phase", "cmd-skip-p1", Record{{"phase", 1}});
    EXPECT_TRUE(testkit::wait_until([&] { return logged("Command received: SKIP_PHASE phase=1"); }, 60s));
  });
  request(rid);
  ASSERT_TRUE(until([&] { return doc(rid).value("status", "") == "stopped"; }, 300s, "stopped research"));
  const Record d = doc(rid);
  SCOPED_TRACE("research document: " + d.dump(2));
  EXPECT_EQ(d.value("phase", -1), 2);
  EXPECT_EQ(d.value("summary", ""), "No brief to research");
  EXPECT_FALSE(d.contains("lastError")) << d.value("lastError", Record()).dump();
  EXPECT_FALSE(d.contains("pendingDecision"));
  std::vector<std::string> stops;
  for (const auto& e : events(rid))
    if (e.value("type", "") == "pipeline_stopped")
      stops.push_back(e.value("phase", Record()).dump() + " " + e.value("data", Record::object()).value("reason", ""));
  EXPECT_THAT(stops, ElementsAre("2 no_brief_for_phase2"));
  EXPECT_FALSE(has_event(rid, "phase_start", 2)) << "deep research started without a brief";
  // The stop exit writes what the user sees first; the run folder's records follow it.
  EXPECT_TRUE(until([&] { return file_status(rid, "delivery.json") == "stopped"; }, 60s, "delivery.json stopped"));
  EXPECT_TRUE(until([&] { return file_status(rid, "meta.json") == "stopped"; }, 60s, "meta.json stopped"));
  EXPECT_TRUE(web_app_.upload_requests().empty()) << "a stopped run is not handed over";
  testkit::expect_final(*admin_, doc_path(rid), run_dir(rid));

  // The same worker serves the next request to its hand-over.
  new_conversations(true);
  request("res-after-skip");
  ASSERT_TRUE(until([&] { return handed_over(1); }, 300s, "hand-over of the next request"));
  ASSERT_NO_FATAL_FAILURE(expect_delivered("res-after-skip"));
  EXPECT_EQ(doc(rid).value("status", ""), "stopped");
  EXPECT_FALSE(logged("Backend restarted")) << "an end taken for a restart";
}

// A request on a device whose account holds no Anthropic key ends before its first phase:
// "stopped" in phase 0 with what the user can do, nothing left waiting; once the user adds the
// key, the next request runs to its hand-over without waiting at the gate for the stopped one.
TEST_F(ServedRun, ARequestWithoutAnAnthropicKeyEndsStoppedAndTheNextRunsOnceTheKeyIsAdded) {
  const std::string prefs = "users/" + kOwner + "/settings/prefs";
  admin_->document(prefs).set(Record{{"apiKeys", Record{{"gemini", kGeminiKey}}}});
  ASSERT_NO_FATAL_FAILURE(start_worker());
  const std::string rid = "res-no-key";
  request(rid);
  ASSERT_TRUE(until([&] { return doc(rid).value("status", "") == "stopped"; }, 120s, "stopped research"));
  ASSERT_TRUE(until([&] { return has_event(rid, "pipeline_stopped", 0); }, 60s, "stop event"));
  {
    const Record d = doc(rid);
    SCOPED_TRACE("research document: " + d.dump(2));
    EXPECT_EQ(d.value("phase", -1), 0);
    EXPECT_EQ(d.value("summary", ""), "No Anthropic API key — add one in Account settings, then start the research again");
    EXPECT_FALSE(has_event(rid, "phase_start", 0)) << "a phase ran without a key";
    testkit::expect_final(*admin_, doc_path(rid), run_dir(rid));
  }

  admin_->document(prefs).set(Record{{"apiKeys", Record{{"anthropic", kKey}, {"gemini", kGeminiKey}}}});
  request("res-with-key");
  ASSERT_TRUE(until([&] { return handed_over(1); }, 300s, "hand-over of the next request"));
  ASSERT_NO_FATAL_FAILURE(expect_delivered("res-with-key"));
  EXPECT_TRUE(logged("[queue-gate] prior run terminal (status=stopped) — dequeueing"));
  EXPECT_FALSE(logged("FE never reported completed")) << "the next request waited at the gate";
  EXPECT_EQ(doc(rid).value("status", ""), "stopped");
}

TEST_F(ServedRun, ASecondRequestWaitsItsTurnAndRunsAfterTheFirst) {
  ASSERT_NO_FATAL_FAILURE(start_worker());
  request("res-first");
  ASSERT_TRUE(until([&] { return doc("res-first").value("status", "") == "ongoing"; }, 60s, "first run"));
  request("res-second");
  // The second waits behind the first with its place in the queue.
  ASSERT_TRUE(until(
      [&] {
        const Record d = doc("res-second");
        return d.value("status", "") == "queued" && d.value("queuePosition", 0) == 1 &&
               d.value("queuedBehindRunId", "") == "res-first" && queue_docs().empty();
      },
      60s, "queue position of the second request"));
  ASSERT_TRUE(until([&] { return handed_over(1); }, 300s, "first hand-over"));
  testkit::expect_final(*admin_, doc_path("res-first"), run_dir("res-first"));
  // Until the web app has finished the first, the second does not start.
  EXPECT_EQ(doc("res-second").value("status", ""), "queued");
  EXPECT_THAT(event_types("res-second"), Not(Contains("phase_start")));
  new_conversations(true);
  complete("res-first");
  ASSERT_TRUE(until([&] { return handed_over(2); }, 300s, "second hand-over"));
  ASSERT_NO_FATAL_FAILURE(expect_delivered("res-second"));
  EXPECT_EQ(web_app_.upload_requests()[0].json.value("research_id", ""), "res-first");
}

TEST_F(ServedRun, AStopInPhase2EndsTheRunAndAFreshWorkerServesTheNextRequest) {
  // The agents research until the Stop, each with its report written so far (past the
  // extractors' floor for a report).
  const std::map<std::string, std::string> so_far = {{"chatgpt", "ChatGPT so far: the tide follows the moon. "},
                                                     {"gemini", "Gemini so far: spring tides peak at new moon. "},
                                                     {"claude", "Claude found that tidal range drives the yield. "}};
  constexpr long long kSoFar = 2400;
  server_.set_state("chatgpt-done", {{"phase", "running"}, {"text", kSoFar}, {"words", so_far.at("chatgpt")},
                                     {"sources", 2}, {"steps", 2}});
  server_.set_state("gemini-done", {{"phase", "running"}, {"text", 300}, {"steps", 2},
                                    {"panel", repeated(so_far.at("gemini"), kSoFar / so_far.at("gemini").size())}});
  server_.set_state("claude-done", {{"phase", "running"}, {"artifacts", 1}, {"report", kSoFar}, {"steps", 2}});
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  const pid_t first = worker_pid();
  const std::string rid = "res-stop";
  request(rid);
  ASSERT_TRUE(until([&] { return three_agents_polled(rid); }, 300s, "three agents polled"));
  command(rid, "stop", "cmd-stop-1");
  ASSERT_TRUE(until([&] { return doc(rid).value("status", "") == "stopped"; }, 120s, "stopped research"));
  // Each agent keeps the text its page showed when the Stop came.
  ASSERT_TRUE(until([&] { return documents(rid).size() >= 4; }, 60s, "partial reports"));
  const auto docs = documents(rid);
  for (const auto& [agent, words] : so_far) {
    SCOPED_TRACE(agent);
    ASSERT_TRUE(docs.count(agent));
    EXPECT_THAT(told(agent + "-done-shown").value("html", ""), HasSubstr(words + words));
    EXPECT_EQ(docs.at(agent), shown_report(agent));
  }
  EXPECT_TRUE(web_app_.upload_requests().empty()) << "a stopped run is not handed over";
  // The run says so with the agents it kept; the command was acknowledged and consumed.
  bool acknowledged = false, announced = false;
  for (const auto& e : events(rid)) {
    const Record data = e.value("data", Record::object());
    if (e.value("type", "") == "command_ack")
      acknowledged = data.value("command_id", "") == "cmd-stop-1" && data.value("ack_action", "") == "stop";
    if (e.value("type", "") == "pipeline_stopped")
      announced = data.value("partial_agents", Record()) == Record::array({"ChatGPT", "Gemini", "Claude"});
  }
  EXPECT_TRUE(acknowledged) << "no acknowledgement of the Stop";
  EXPECT_TRUE(announced) << "no pipeline_stopped naming the three partial reports";
  EXPECT_TRUE(until([&] { return admin_->collection(doc_path(rid) + "/commands").get().empty(); }, 30s,
                    "consumed Stop document"));

  // The worker ends and the daemon starts a fresh one, which takes the next request.
  ASSERT_TRUE(until(
      [&] {
        const auto w = served_workers();
        return w.size() == 1 && w.front() != first && times_logged("Listening for pipeline jobs.") >= 2;
      },
      120s, "fresh worker"));
  set_research_time(4000);
  new_conversations(true);
  request("res-after-stop");
  ASSERT_TRUE(until([&] { return handed_over(1); }, 300s, "hand-over of the next request"));
  ASSERT_NO_FATAL_FAILURE(expect_delivered("res-after-stop"));
  EXPECT_EQ(doc(rid).value("status", ""), "stopped");
  // Its worker ended after the run's end: the stopped run's records are all written.
  testkit::expect_final(*admin_, doc_path(rid), run_dir(rid));
}

// The web app pauses the run while the three agents research, the user types context into the
// chat, and the web app resumes: the pause closes the browser and keeps where each agent was;
// the context is refused, since deep research takes no input once it runs; the resume opens
// each agent's conversation again from the pause checkpoint, and the run goes on to the
// hand-over with every report its site's and no agent started a second time.
TEST_F(ServedRun, APauseInPhase2ResumesFromItsCheckpointToTheHandOver) {
  set_research_time(600000);  // the agents research until the test lets them finish
  ASSERT_NO_FATAL_FAILURE(start_worker());
  const std::string rid = "res-pause";
  request(rid);
  ASSERT_TRUE(until([&] { return three_agents_polled(rid); }, 300s, "three agents polled"));
  command(rid, "pause", "cmd-pause");
  ASSERT_TRUE(until([&] { return logged("Pipeline paused — waiting for resume or stop..."); }, 120s, "paused run"));
  EXPECT_TRUE(logged("[pause] Closing browser for resource-efficient pause..."));
  // The pause checkpoint keeps each agent's conversation.
  const Record pause_checkpoint = json_file(rid, "checkpoint_pause.json");
  EXPECT_EQ(pause_checkpoint.value("phase", -1), 2);
  EXPECT_EQ(nlohmann::json::parse(pause_checkpoint.value("agent_chat_urls", Record()).dump()),
            nlohmann::json::parse(Record{{"chatgpt", "https://chatgpt.com/c/x1"},
                                         {"claude", "https://claude.ai/chat/x1"},
                                         {"gemini", "https://gemini.google.com/app/x1"}}
                                      .dump()));
  command(rid, "add_context", "cmd-context", Record{{"text", "Compare the two harbour walls."}});
  ASSERT_TRUE(until(
      [&] { return logged("Command received: ADD_CONTEXT IGNORED (phase=2 — input disabled from Phase 2 onward)"); },
      60s, "refused context"));
  set_research_time(4000);  // each reopened conversation finishes 4 s after it opens
  command(rid, "resume", "cmd-resume");
  ASSERT_TRUE(until([&] { return handed_over(1); }, 300s, "hand-over after the resume"));

  // Each agent's conversation was opened again where the pause left it.
  for (const char* agent : {"chatgpt", "gemini", "claude"})
    EXPECT_TRUE(logged(std::string("[resume] ") + agent + " restored at ")) << agent;
  // The pause and its resume: the reopened agents, then the poll's own resume.
  std::vector<std::string> pauses;
  for (const auto& e : events(rid)) {
    const std::string type = e.value("type", "");
    if (type != "pipeline_paused" && type != "pipeline_resumed" && type != "phase_restart") continue;
    std::vector<std::string> restored;
    for (const auto& a : e.value("data", Record::object()).value("restored", Record::array()))
      restored.push_back(a.get<std::string>());
    std::sort(restored.begin(), restored.end());
    std::string line = type + " " + e.value("phase", Record()).dump();
    for (const auto& a : restored) line += " " + a;
    pauses.push_back(line);
  }
  EXPECT_THAT(pauses, ElementsAre("pipeline_paused 2", "pipeline_resumed 2 chatgpt claude gemini", "pipeline_resumed 2"));
  EXPECT_FALSE(logged("Extra context during pause")) << "the refused context restarted phase 2";
  EXPECT_FALSE(fs::exists(run_dir(rid) / "checkpoint_pause.json")) << "the pause checkpoint outlived the resume";
  ASSERT_NO_FATAL_FAILURE(expect_delivered(rid));
  expect_one_prompt_per_site();
  expect_prompts_typed();
  testkit::expect_final(*admin_, doc_path(rid), run_dir(rid));
}

// What the user sent while ChatGPT wrote, then "Write my own" and the brief they typed right
// after it, before the prompt for it appears: every agent gets the typed brief with that
// context, once, in the composer that takes it pasted (ChatGPT's and Gemini's) and in the
// brief.md attached to Claude's; ChatGPT's chat never takes the brief, and the research's
// brief is the typed one.
TEST_F(ServedRun, ContextSentBeforeWriteMyOwnReachesEveryComposerWithTheTypedBrief) {
  const std::string context = "Also compare the two harbours.";
  const std::string typed = "Survey the tidal range and the harbour walls of two small harbours.";
  const std::string given = typed + "\n\nADDITIONAL CONTEXT: " + context;
  Record submit = server_.state("chatgpt-submit");
  submit["stream_ms"] = 600000;  // ChatGPT is still writing when the user chooses
  server_.set_state("chatgpt-submit", submit);
  // Claude's composer takes the brief as a file, and keeps what the file says.
  server_.set_state("claude-setup", {{"trigger", "Opus 5 Max"}, {"rows", {"Opus 5"}}, {"tools", {{"by", 1}}},
                                     {"loads", 1500}, {"files", {{"texts", true}}}});
  ASSERT_NO_FATAL_FAILURE(start_worker());
  const std::string rid = "res-context-typed";
  request(rid);
  ASSERT_TRUE(until([&] { return !told("chatgpt-submit-sent").value("text", "").empty(); }, 300s, "brief prompt"));
  command(rid, "add_context", "cmd-context", Record{{"text", context}});
  ASSERT_TRUE(until([&] { return logged("Command received: ADD_CONTEXT (" + std::to_string(context.size()) + " chars)"); },
                    60s, "context taken"));
  command(rid, "skip_phase", "cmd-write-my-own", Record{{"phase", 1}});  // "Write my own"
  ASSERT_TRUE(until([&] { return logged("Command received: SKIP_PHASE phase=1"); }, 60s, "the choice taken"));
  command(rid, "add_context", "cmd-typed", Record{{"text", typed}});  // at once, the prompt not up yet
  ASSERT_TRUE(until([&] { return has_event(rid, "manual_brief_required", 1); }, 120s, "the prompt for the brief"));
  ASSERT_TRUE(until([&] { return handed_over(1); }, 300s, "hand-over"));

  // ChatGPT's chat took its prompt and the context, never the brief.
  std::vector<std::string> chat;
  for (const auto& r : server_.states_told("chatgpt-submit-sent")) chat.push_back(r.value("text", ""));
  ASSERT_FALSE(chat.empty());
  EXPECT_EQ(std::count(chat.begin(), chat.end(), typed), 0) << "the typed brief went into ChatGPT's chat";
  EXPECT_LE(std::count(chat.begin(), chat.end(), context), 1);

  // A composer's text runs the brief's lines together.
  std::string pasted_given = given;
  std::erase(pasted_given, '\n');
  EXPECT_EQ(told("chatgpt-tools-sent").value("text", ""), pasted_given);
  EXPECT_EQ(told("gemini-setup-sent").value("text", ""), pasted_given);
  const Record claude = told("claude-setup-sent");
  EXPECT_EQ(claude.value("files", Record()), Record::array({"brief.md"}));
  EXPECT_EQ(claude.value("texts", Record::object()).value("brief.md", ""), "# Research Brief\n\n" + given);
  const auto docs = documents(rid);
  EXPECT_EQ(core::strip(docs.count("brief") ? docs.at("brief") : ""), "# Research Brief\n\n" + typed);
  EXPECT_EQ(phase_status(doc(rid), 1), "complete");
  EXPECT_FALSE(fs::exists(run_dir(rid) / "held_context.txt")) << "the context was given and is let go";
  testkit::expect_final(*admin_, doc_path(rid), run_dir(rid));
}

// The web app's cancel while an agent's card waits on the research (Gemini's deep research will
// not switch on, the other agents research on): the research ends as the cancel wrote it, with
// no card left on it, its stream ended once in phase 2, and the run's records say so too.
TEST_F(ServedRun, ACancelWhileAnAgentsCardWaitsEndsTheResearchWithNoCardAndOneEndEvent) {
  set_research_time(600000);  // the others research until the cancel
  Record gemini = server_.state("gemini-setup");
  gemini["dead_dr"] = true;
  server_.set_state("gemini-setup", gemini);
  ASSERT_NO_FATAL_FAILURE(start_worker());
  const std::string rid = "res-cancel-card";
  request(rid);
  ASSERT_TRUE(until([&] { return doc(rid).value("pendingDecision", Record::object()).value("agent", Record()) ==
                                 Record("gemini"); },
                    400s, "Gemini's card on the research"));
  admin_->document("devices/" + kDevice + "/queue/c-" + rid)
      .set(Record{{"action", "cancel"}, {"uid", kOwner}, {"researchId", rid}, {"submittedBy", kOwner},
                  {"timestamp", core::epoch_now_ms()}});
  auto stops = [&] {
    std::vector<std::string> out;
    for (const auto& e : events(rid))
      if (e.value("type", "") == "pipeline_stopped") out.push_back(e.value("phase", Record()).dump());
    return out;
  };
  ASSERT_TRUE(until([&] { return !stops().empty() && json_file(rid, "delivery.json").value("status", "") == "stopped"; },
                    180s, "the run's end"));
  ASSERT_TRUE(until([&] { return !doc(rid).contains("pendingDecision"); }, 30s, "the card gone"));
  const Record d = doc(rid);
  SCOPED_TRACE("research document: " + d.dump(2));
  EXPECT_EQ(d.value("status", ""), "stopped");
  EXPECT_EQ(d.value("summary", ""), "Cancelled");
  EXPECT_EQ(d.value("cancelled", false), true);
  EXPECT_THAT(stops(), ElementsAre("2"));
  testkit::expect_final(*admin_, doc_path(rid), run_dir(rid));
}

// A Stop while ChatGPT writes the brief, then one while NotebookLM generates the audio: each
// run ends "stopped" in the phase it was in, with no restart error, announced once, its run
// folder's records stopped too, and the worker the daemon starts next takes the next request.
TEST_F(ServedRun, AStopInPhase1OrPhase3EndsTheRunStoppedInThatPhase) {
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  // The brief streams and the audio generates long enough for the Stop to land in them.
  const Record submit_as_set = server_.state("chatgpt-submit");
  Record submit = submit_as_set;
  submit["stream_ms"] = 60000;
  Record notebook = server_.state("notebooklm-notebook");
  notebook["audio_ready_ms"] = 120000;
  struct Case {
    std::string rid;
    int phase;
    std::string page;  // the Stop comes once this page is served
  };
  const Case cases[] = {{"res-stop-p1", 1, "chatgpt.com submit.html"},
                        {"res-stop-p3", 3, "notebooklm.google.com notebook.html"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rid);
    server_.set_state("chatgpt-submit", c.phase == 1 ? submit : submit_as_set);
    if (c.phase == 3) server_.set_state("notebooklm-notebook", notebook);
    const pid_t before = worker_pid();
    const size_t listening = times_logged("Listening for pipeline jobs.");
    std::atomic<bool> reached{false};
    on_page(c.page, [&] { reached = true; });
    set_research_time(4000);
    new_conversations(true);
    request(c.rid);
    ASSERT_TRUE(until([&] { return reached.load(); }, 300s, c.page));
    command(c.rid, "stop", "cmd-stop-" + c.rid);
    ASSERT_TRUE(until([&] { return doc(c.rid).value("status", "") == "stopped"; }, 120s, "stopped research"));
    // The worker ends after the run's end and the daemon starts a fresh one.
    ASSERT_TRUE(until(
        [&] {
          const auto w = served_workers();
          return w.size() == 1 && w.front() != before && times_logged("Listening for pipeline jobs.") > listening;
        },
        120s, "fresh worker"));
    const Record d = doc(c.rid);
    SCOPED_TRACE("research document: " + d.dump(2));
    EXPECT_EQ(d.value("status", ""), "stopped");
    EXPECT_EQ(d.value("phase", -1), c.phase);
    EXPECT_FALSE(d.contains("lastError")) << d.value("lastError", Record()).dump();
    int stops = 0;
    for (const auto& e : events(c.rid))
      if (e.value("type", "") == "pipeline_stopped") {
        ++stops;
        EXPECT_EQ(e.value("phase", Record()), Record(c.phase));
      }
    EXPECT_EQ(stops, 1) << "pipeline_stopped events";
    EXPECT_EQ(json_file(c.rid, "delivery.json").value("status", ""), "stopped");
    EXPECT_EQ(json_file(c.rid, "meta.json").value("status", ""), "stopped");
    expect_json_files_parse(c.rid);
    testkit::expect_final(*admin_, doc_path(c.rid), run_dir(c.rid));
    if (c.phase == 3) {
      // What phase 2 recorded stays: the three reports.
      const auto docs = documents(c.rid);
      for (const char* agent : {"chatgpt", "gemini", "claude"}) EXPECT_TRUE(docs.count(agent)) << agent;
    }
  }
  EXPECT_TRUE(web_app_.upload_requests().empty()) << "a stopped run is not handed over";
  EXPECT_FALSE(logged("Pipeline job error")) << "a stop taken for a failure";
  EXPECT_FALSE(logged("Backend restarted")) << "a stop taken for a restart";
  // The fresh worker takes the next request.
  request("res-after-stops");
  ASSERT_TRUE(until([&] { return has_event("res-after-stops", "phase_start", 1); }, 120s, "the next request's run"));
}

TEST_F(ServedRun, AWorkerKilledInPhase2IsRestartedAndFinishesTheRunOnce) {
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  const std::string rid = "res-kill";
  // The worker dies while the three agents research (Gemini's report is being drawn).
  std::atomic<pid_t> killed{0};
  std::mutex browser_mu;
  std::vector<pid_t> browser;
  on_page("gemini.google.com done.html", [&] {
    const pid_t w = worker_pid();
    {
      std::lock_guard lock(browser_mu);
      for (const auto& [pid, cmd] : children_of(w)) browser.push_back(pid);
    }
    ::kill(w, SIGKILL);
    killed = w;
  });
  request(rid);
  ASSERT_TRUE(until([&] { return killed != 0; }, 300s, "kill in phase 2"));
  {
    std::lock_guard lock(browser_mu);
    ASSERT_FALSE(browser.empty());
    // Its browser shuts down once its controller is gone.
    EXPECT_TRUE(testkit::wait_until([&] { return std::all_of(browser.begin(), browser.end(), gone); }, 60s));
  }
  new_conversations(false);
  // The daemon starts the worker again, which resumes the run from its folder.
  ASSERT_TRUE(until([&] { return handed_over(1); }, 400s, "hand-over after the restart"));
  EXPECT_TRUE(logged("Brief exists — Phase 1 done, resuming from Phase 2"));
  const auto w = served_workers();
  EXPECT_TRUE(w.size() == 1 && w.front() != killed) << "the killed worker still serves";
  ASSERT_NO_FATAL_FAILURE(expect_delivered(rid, 2));
  EXPECT_EQ(served("chatgpt.com", "submit.html"), 1u) << "ChatGPT was asked for a second brief";
}

// The supervised worker SIGKILLed at a step of a research, the step observed from outside (a
// file of its run folder, a field of its research document), then the worker the daemon starts
// again: what the user was told is kept survives the kill. One row a step; each row's research
// ends before the next row's request.
struct KillRow {
  const char* name;
  std::string rid;
  // The sites as the row needs them, set before the request (the loop puts them back after).
  std::function<void()> arrange;
  // Drives the research to the step the worker dies at; returns once it is there.
  std::function<void(const std::string& rid)> to_the_kill;
  // What changes the moment the worker is dead, before the daemon starts it again (none: nothing).
  std::function<void()> at_death;
  // What the user does after the restart and what they then find; returns once the device's
  // part of the research has ended, so that the next row's request is not held behind it and
  // the loop's count of hand-overs is final.
  std::function<void(const std::string& rid)> after_restart;
};

class ServedKill : public ServedRun {
 protected:
  // The worker serving now dies, and the daemon's next one listens.
  void kill_worker(const std::function<void()>& at_death = {}) {
    const pid_t w = worker_pid();
    ASSERT_NE(w, 0);
    const size_t listening = times_logged("Listening for pipeline jobs.");
    ::kill(w, SIGKILL);
    if (at_death) at_death();
    ASSERT_TRUE(until(
        [&] {
          const auto now = served_workers();
          return now.size() == 1 && now.front() != w && times_logged("Listening for pipeline jobs.") > listening;
        },
        120s, "the worker started again"));
  }
  // The web app's Resume of a research that waits for one.
  void resume(const std::string& rid) {
    admin_->document("devices/" + kDevice + "/queue/r-" + rid)
        .set(Record{{"action", "resume"}, {"uid", kOwner}, {"researchId", rid}, {"submittedBy", kOwner},
                    {"timestamp", core::epoch_now_ms()}, {"backendRunId", doc(rid).value("backendRunId", "")}});
  }
  bool acknowledged(const std::string& rid, const std::string& command_id) const {
    for (const auto& e : events(rid))
      if (e.value("type", "") == "command_ack" &&
          e.value("data", Record::object()).value("command_id", "") == command_id)
        return true;
    return false;
  }
  // The web app's hand-overs of this research.
  size_t hand_overs(const std::string& rid) const {
    size_t n = 0;
    for (const auto& p : web_app_.upload_requests())
      if (p.json.value("research_id", "") == rid) ++n;
    return n;
  }
  // All `key` was told from its `from`th telling on, a line each.
  std::string told_since(const std::string& key, size_t from) const {
    const auto all = server_.states_told(key);
    std::string out;
    for (size_t i = from; i < all.size(); ++i) out += all[i].value("text", "") + "\n";
    return out;
  }
};

TEST_F(ServedKill, AWorkerKilledAtAStepKeepsWhatTheUserWasToldIsKept) {
  // The three composers of phase 2, and how often each was typed into before the row's request.
  const std::vector<std::string> composers = {"chatgpt-tools-sent", "gemini-setup-sent", "claude-setup-sent"};
  std::map<std::string, size_t> typed_before;
  size_t briefs_asked = 0;

  const std::string typed_brief = "Survey the tidal range and the harbour walls of two small harbours.";
  const std::string words_at_pause = "Compare the harbour at Mousehole with the one at Porthleven.";
  const KillRow rows[] = {
      // The user writes their own brief, pauses, and at the Pause at phase 1's end sends words
      // that are acknowledged; the worker dies once the run folder has them. After the restart
      // and the user's Resume, each agent's composer gets the brief and the words, once.
      {"killed at the pause after phase 1, with words sent and acknowledged", "res-kill-pause",
       [&] {
         // ChatGPT is still writing when the user chooses to write the brief.
         Record submit = server_.state("chatgpt-submit");
         submit["stream_ms"] = 600000;
         server_.set_state("chatgpt-submit", submit);
       },
       [&](const std::string& rid) {
         ASSERT_TRUE(until([&] { return served("chatgpt.com", "submit.html") > briefs_asked; }, 300s, "brief prompt"));
         command(rid, "skip_phase", "cmd-write-my-own-" + rid, Record{{"phase", 1}});  // "Write my own"
         ASSERT_TRUE(until([&] { return has_event(rid, "manual_brief_required", 1); }, 120s, "the prompt for the brief"));
         // The user pauses, then sends their brief: the Pause is heard at phase 1's end.
         const size_t pauses_taken = times_logged("Command received: PAUSE");
         command(rid, "pause", "cmd-pause-" + rid);
         ASSERT_TRUE(until([&] { return times_logged("Command received: PAUSE") > pauses_taken; }, 60s,
                           "the pause taken"));
         command(rid, "add_context", "cmd-typed-" + rid, Record{{"text", typed_brief}});
         ASSERT_TRUE(until([&] { return doc(rid).value("status", "") == "paused"; }, 120s, "the pause"));
         EXPECT_EQ(doc(rid).value("phase", -1), 1);
         command(rid, "add_context", "cmd-words-" + rid, Record{{"text", words_at_pause}});
         ASSERT_TRUE(until([&] { return acknowledged(rid, "cmd-words-" + rid); }, 60s, "the words acknowledged"));
         // The kill comes once the run folder has them; a folder that never does is the fault.
         EXPECT_TRUE(until(
             [&] {
               return core::read_file(run_dir(rid) / "context_in_flight.json").value_or("").find(words_at_pause) !=
                      std::string::npos;
             },
             30s, "the words in the run folder"));
       },
       nullptr,
       [&](const std::string& rid) {
         ASSERT_TRUE(until([&] { return doc(rid).value("status", "") == "paused_backend_restart"; }, 120s,
                           "the restart mark"));
         EXPECT_EQ(core::strip(core::read_file(run_dir(rid) / "documents" / "brief.md").value_or("")),
                   "# Research Brief\n\n" + typed_brief);
         resume(rid);
         ASSERT_TRUE(until([&] { return hand_overs(rid) >= 1; }, 400s, "the hand-over after the Resume"));
         // The job has ended: no second hand-over is still to come.
         ASSERT_TRUE(until(
             [&] {
               const Record dev = device();
               return !dev.contains("currentRunId") && dev.value("busyWorkerIds", Record::array()).empty();
             },
             60s, "the worker idle again"));
         // Each composer was typed into once, with the brief and the words after it (a composer's
         // text runs the brief's lines together).
         std::string given = typed_brief + "\n\nADDITIONAL CONTEXT: " + words_at_pause;
         std::erase(given, '\n');
         for (const auto& key : composers) EXPECT_EQ(told_since(key, typed_before[key]), given + "\n") << key;
         // The brief is the user's: ChatGPT's chat of phase 1 was not asked again.
         EXPECT_EQ(served("chatgpt.com", "submit.html"), briefs_asked + 1);
       }},
      // The store refuses the hand-over (`beDone`) when the run has finished its part: the worker
      // dies once its run folder says the research is being handed over. The worker the daemon
      // starts again, with the store taking writes again, hands it over once, with the marker,
      // and never runs, marks or stops it.
      {"killed while the store refuses the hand-over", "res-kill-handing",
       [&] { testkit::set_firestore_rules(firestore_host_, project_, refusing_the_hand_over()); },
       [&](const std::string& rid) {
         ASSERT_TRUE(until([&] { return delivery_status(rid) == "handing over"; }, 400s,
                           "the run folder handing the research over"));
         EXPECT_FALSE(doc(rid).value("beDone", false));
       },
       [&] { testkit::set_firestore_rules(firestore_host_, project_, kUserTreeRules); },
       [&](const std::string& rid) {
         ASSERT_TRUE(until([&] { return hand_overs(rid) >= 1; }, 120s, "the hand-over after the restart"));
         ASSERT_TRUE(until([&] { return delivery_status(rid) == "completed"; }, 60s,
                           "the run folder's delivery completed"));
         EXPECT_TRUE(logged("its hand-over was cut short") || logged("write(s) kept from before"));
         // Its phases were not run again.
         EXPECT_EQ(served("chatgpt.com", "submit.html"), briefs_asked + 1);
       }},
      // The store refuses the hand-over past its own bound and the job end's: the job has ended
      // and the queue snapshot's gate names the research when the worker dies. The worker the
      // daemon starts again, with the store taking writes again, hands it over once and never
      // writes it "stopped" as a run the restart cut short.
      {"killed after the job's end while the store still refuses the hand-over", "res-kill-ended",
       [&] { testkit::set_firestore_rules(firestore_host_, project_, refusing_the_hand_over()); },
       [&](const std::string& rid) {
         ASSERT_TRUE(until([&] { return delivery_status(rid) == "handing over"; }, 400s,
                           "the run folder handing the research over"));
         ASSERT_TRUE(until([&] { return logged("its run end is not written yet"); }, 120s,
                           "the job's end kept behind the hand-over"));
         ASSERT_TRUE(until(
             [&] {
               const auto snap = core::parse_record(core::read_file(queues() / "_pending_queue.json").value_or(""));
               return snap && snap->value("gate", Record::object()).value("last_completed_rid", Record()) == Record(rid);
             },
             60s, "the gate naming the research"));
         EXPECT_FALSE(doc(rid).value("beDone", false));
       },
       [&] { testkit::set_firestore_rules(firestore_host_, project_, kUserTreeRules); },
       [&](const std::string& rid) {
         ASSERT_TRUE(until([&] { return hand_overs(rid) >= 1; }, 120s, "the hand-over after the restart"));
         ASSERT_TRUE(until([&] { return delivery_status(rid) == "completed"; }, 60s,
                           "the run folder's delivery completed"));
         EXPECT_FALSE(logged("orphaned (status=ongoing)"));
         EXPECT_FALSE(doc(rid).contains("lastError")) << doc(rid).dump(2);
         EXPECT_EQ(served("chatgpt.com", "submit.html"), briefs_asked + 1);
       }},
  };
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  const Record submit_as_set = server_.state("chatgpt-submit");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& key : composers) typed_before[key] = server_.states_told(key).size();
    briefs_asked = served("chatgpt.com", "submit.html");
    set_research_time(4000);
    new_conversations(true);
    if (row.arrange) row.arrange();
    request(row.rid);
    ASSERT_NO_FATAL_FAILURE(row.to_the_kill(row.rid));
    ASSERT_NO_FATAL_FAILURE(kill_worker(row.at_death));
    new_conversations(false);
    ASSERT_NO_FATAL_FAILURE(row.after_restart(row.rid));
    // Handed over once, and left to the web app's phases 4 and 5.
    EXPECT_EQ(hand_overs(row.rid), 1u);
    const Record d = doc(row.rid);
    EXPECT_EQ(d.value("status", ""), "ongoing") << d.dump(2);
    EXPECT_EQ(d.value("beDone", false), true) << d.dump(2);
    EXPECT_EQ(d.value("needsFeTrigger", false), true) << d.dump(2);
    complete(row.rid);
    testkit::expect_final(*admin_, doc_path(row.rid), run_dir(row.rid), testkit::EndedBy::restart);
    server_.set_state("chatgpt-submit", submit_as_set);
  }
}

// The worker dies in phase 2 on a device no supervisor keeps running: started again by hand, it
// marks the research for a Resume. A program on this computer resumes the run folder through the
// local API: the run is bound to its research, which goes "ongoing" again, and reaches the
// hand-over from phase 2 with every report its site's.
TEST_F(ServedRun, ALocalResumeOfAServedFolderIsBoundToItsResearchAndReachesTheHandOver) {
  admin_->document("devices/" + kDevice).update(Record{{"supervised", false}});
  ASSERT_NO_FATAL_FAILURE(start_worker());
  const std::string rid = "res-local-resume";
  std::atomic<bool> killed{false};
  on_page("gemini.google.com done.html", [&] {
    ::kill(worker_->pid(), SIGKILL);
    killed = true;
  });
  request(rid);
  ASSERT_TRUE(until([&] { return killed.load(); }, 300s, "kill in phase 2"));
  worker_->wait();
  new_conversations(false);
  ASSERT_NO_FATAL_FAILURE(start_worker());
  ASSERT_TRUE(until([&] { return doc(rid).value("status", "") == "paused_backend_restart"; }, 60s, "restart mark"));
  const std::string run_id = doc(rid).value("backendRunId", "");
  ASSERT_FALSE(run_id.empty());

  const LocalAnswer resumed = local("POST", "/api/runs/" + run_id + "/resume");
  EXPECT_EQ(resumed.status, 200);
  EXPECT_EQ(resumed.body.value("status", ""), "queued_resume");
  ASSERT_TRUE(until([&] { return handed_over(1); }, 400s, "hand-over after the local resume"));
  // The phase's status reaches the research through the ordered status writer, which may send it
  // after the hand-over's request.
  EXPECT_TRUE(until([&] { return phase_status(doc(rid), 3) == "complete"; }, 60s, "phase 3 complete"));
  EXPECT_TRUE(logged("Brief exists — Phase 1 done, resuming from Phase 2"));
  EXPECT_TRUE(logged("Firestore bridge active: users/" + kOwner + "/researches/" + rid));
  ASSERT_NO_FATAL_FAILURE(expect_delivered(rid, 2));
  EXPECT_EQ(served("chatgpt.com", "submit.html"), 1u) << "ChatGPT was asked for a second brief";
}

TEST_F(ServedRun, ABrowserCrashWhileTheAudioGeneratesIsRetriedSilently) {
  crash_in_audio_wait_ = true;
  ASSERT_NO_FATAL_FAILURE(start_worker());
  const std::string rid = "res-crash";
  request(rid);
  ASSERT_TRUE(until([&] { return handed_over(1); }, 300s, "hand-over"));
  EXPECT_FALSE(crash_in_audio_wait_) << "the browser was never killed";
  EXPECT_TRUE(logged("Browser crash at phase 3 (attempt 1/3)"));
  EXPECT_TRUE(logged("Links exist — resuming from Phase 3 (NotebookLM)"));
  EXPECT_THAT(event_types(rid), Not(Contains("pipeline_error")));
  ASSERT_NO_FATAL_FAILURE(expect_delivered(rid, 3));
  expect_one_prompt_per_site();
}

// Two researches side by side: each its own topic, and the brief ChatGPT writes for it names
// that topic (a phrase of its own, repeated).
struct Side {
  std::string rid, topic, words;
  std::string brief() const { return repeated(words, 100); }
};
const Side kSides[] = {{"res-side-a", kTopic, "Tidal energy in small harbours turns with the tide. "},
                       {"res-side-b", "wave power on rocky coasts", "Wave power on rocky coasts rises with each swell. "}};

// A device whose `workerCount` is 2: the daemon starts two workers, each with its own browser
// profile, and every new conversation and notebook on the fixture sites gets an id of its own,
// which its report and its share dialog name.
class ServedSideBySide : public ServedRun {
 protected:
  ServedSideBySide() { side_by_side_ = true; }
  void SetUp() override {
    ServedRun::SetUp();
    if (HasFatalFailure()) return;
    core::save_worker_count(2);
    admin_->document("devices/" + kDevice).update(Record{{"workerCount", 2}});
    for (const char* key : {"chatgpt-tools", "claude-setup", "gemini-setup"}) {
      Record st = server_.state(key);
      st["own_ids"] = true;
      server_.set_state(key, st);
    }
    server_.set_state("notebooklm-home", {{"own_ids", true}});
    Record notebook = server_.state("notebooklm-notebook");
    std::string dialog = kShareDialog;
    dialog.replace(dialog.find(kNotebook), kNotebook.size(), "https://notebooklm.google.com{here}");
    notebook["dialog"] = dialog;
    server_.set_state("notebooklm-notebook", notebook);
    Record submit = server_.state("chatgpt-submit");
    Record answers = Record::array();
    for (const auto& s : kSides)
      answers.push_back(Record{{"when", s.topic}, {"words", s.words}, {"reply", s.brief().size()}});
    submit["answers"] = answers;
    server_.set_state("chatgpt-submit", submit);
    // The agents research until both runs are in phase 2.
    server_.set_state("research-hold", {{"held", true}});
    set_research_time(4000, "research-hold");
  }
  void TearDown() override {
    ServedRun::TearDown();
    if (!HasFailure()) return;
    std::lock_guard lock(mu_);
    std::string pages;
    for (const auto& p : served_) pages += p + "\n";
    std::fprintf(stderr, "---- pages served ----\n%s---- end of pages served ----\n", pages.c_str());
  }
  // The records told under `key` by the page of `conversation` (a path).
  std::vector<Record> told_by(const std::string& key, const std::string& field, const std::string& conversation) const {
    std::vector<Record> out;
    for (const auto& r : server_.states_told(key))
      if (r.value(field, "") == conversation) out.push_back(r);
    return out;
  }
};

// The two requests are queued together and the two workers take one each: both runs are in
// phase 2 at once, and each research gets its own brief in every composer, its own reports and
// its own share links, with no card.
TEST_F(ServedSideBySide, TwoRequestsQueuedTogetherRunSideBySideEachWithItsOwnBriefReportsAndLinks) {
  ASSERT_NO_FATAL_FAILURE(start_daemon(2, testkit::unused_ports(2)));
  for (const auto& s : kSides) request(s.rid, Record::object(), s.topic);
  ASSERT_TRUE(until([&] { return three_agents_polled(kSides[0].rid) && three_agents_polled(kSides[1].rid); }, 400s,
                    "both runs' agents researching"));
  // Both are in phase 2 at once (the agents research on until the test lets them finish), one
  // on each worker.
  for (const auto& s : kSides) EXPECT_FALSE(has_event(s.rid, "phase_complete", 2)) << s.rid;
  std::vector<long long> busy;
  EXPECT_TRUE(until(
      [&] {
        busy.clear();
        for (const auto& w : device().value("busyWorkerIds", Record::array())) busy.push_back(w.get<long long>());
        std::sort(busy.begin(), busy.end());
        return busy == std::vector<long long>{1, 2};
      },
      60s, "both workers busy on the device document"))
      << ::testing::PrintToString(busy);
  server_.set_state("research-hold", {{"held", false}});
  ASSERT_TRUE(until([&] { return handed_over(2); }, 300s, "both hand-overs"));

  // ChatGPT was asked for each topic's brief once.
  std::vector<std::string> prompts;
  for (const auto& r : server_.states_told("chatgpt-submit-sent")) prompts.push_back(r.value("text", ""));
  const auto prompt = [](const std::string& topic) {
    return "Please create a detailed research report brief for a deep research LLM agent that covers this topic: " +
           topic + ". Be as thorough as you can. Simply output the research brief, no preamble or post-amble. I "
           "just need something I can copy and paste into a research agent LLM.";
  };
  EXPECT_THAT(prompts, UnorderedElementsAre(prompt(kSides[0].topic), prompt(kSides[1].topic)));

  struct Agent {
    std::string key, label, host, folder, composer;
  };
  const Agent agents[] = {{"chatgpt", "ChatGPT", "chatgpt.com", "/c/", "chatgpt-tools-sent"},
                          {"gemini", "Gemini", "gemini.google.com", "/app/", "gemini-setup-sent"},
                          {"claude", "Claude", "claude.ai", "/chat/", "claude-setup-sent"}};
  std::set<std::string> places;  // every conversation and notebook of both researches
  for (const auto& s : kSides) {
    SCOPED_TRACE(s.rid);
    const Record d = doc(s.rid);
    SCOPED_TRACE("research document: " + d.dump(2));
    EXPECT_EQ(d.value("status", ""), "ongoing");
    EXPECT_EQ(d.value("beDone", false), true);
    EXPECT_FALSE(d.contains("pendingDecision")) << d.value("pendingDecision", Record()).dump();
    for (int phase : {0, 1, 2, 3}) EXPECT_EQ(phase_status(d, phase), "complete") << "phase " << phase;
    expect_clean_events(s.rid);
    const auto docs = documents(s.rid);
    EXPECT_EQ(core::strip(docs.count("brief") ? docs.at("brief") : ""), "# Research Brief\n\n" + s.brief());

    // Each agent's conversation: the one whose composer got this research's brief, once; its
    // report is the one that conversation's page showed, and its share link is that
    // conversation's own public link, verified.
    const Record research_links = json_file(s.rid, "links.json");
    EXPECT_EQ(nlohmann::json::parse(json_file(s.rid, "delivery.json").value("research_links", Record()).dump()),
              nlohmann::json::parse(research_links.dump()));
    const Record links = d.value("links", Record::object());
    std::set<std::string> public_links;
    for (const auto& a : agents) {
      SCOPED_TRACE(a.key);
      // Where the brief went in by chunks, an editor keeps the space that ends a chunk as a
      // no-break space (B's phrase is 50 characters, so its chunks of 2000 end on one).
      const auto text_of = [](const Record& sent) {
        std::string text = sent.value("text", "");
        for (size_t at = text.find("\u00a0"); at != std::string::npos; at = text.find("\u00a0", at))
          text.replace(at, 2, " ");
        return text;
      };
      std::vector<std::string> conversations;
      for (const auto& r : server_.states_told(a.composer))
        if (text_of(r) == s.brief()) conversations.push_back(r.value("conversation", ""));
      ASSERT_EQ(conversations.size(), 1u) << "sends of this research's brief into " << a.composer;
      const std::string path = conversations[0];
      ASSERT_THAT(path, ::testing::StartsWith(a.folder));
      EXPECT_TRUE(places.insert(path).second) << path << " is the other research's too";
      EXPECT_EQ(told_by(a.composer, "conversation", path).size(), 1u) << "sends into " << path;
      std::string shown;
      for (const auto& r : server_.states_told(a.key + "-done-shown"))
        if (r.value("html", "").find("at " + path + ".") != std::string::npos) shown = r.value("html", "");
      EXPECT_THAT(shown, HasSubstr("Finding 4."));
      EXPECT_EQ(docs.count(a.key) ? docs.at(a.key) : "(none)",
                "# " + a.label + " Deep Research\n\n" + phases::html_to_markdown(shown));

      const std::string share = public_link(a.key, path);
      public_links.insert(share);
      EXPECT_EQ(research_links.value(a.label, ""), share);
      const Record l = links.value(a.key, Record::object());
      EXPECT_EQ(l.value("url", ""), share);
      EXPECT_EQ(l.value("verified", false), true);
      EXPECT_EQ(l.value("link_kind", ""), "public");
    }
    // The public links this research announced are its own three.
    std::set<std::string> announced;
    for (const auto& e : events(s.rid))
      if (e.value("type", "") == "public_share_detected")
        announced.insert(e.value("data", Record::object()).value("url", ""));
    EXPECT_EQ(announced, public_links);

    // Its notebook: shared and given this research's three reports.
    const std::string notebook = links.value("notebooklm", Record::object()).value("url", "");
    const std::string origin = "https://notebooklm.google.com";
    ASSERT_THAT(notebook, ::testing::StartsWith(origin + "/notebook/nb-"));
    EXPECT_EQ(links.value("notebooklm", Record::object()).value("verified", false), true);
    EXPECT_EQ(links.value("audio", Record::object()).value("url", ""), notebook);
    const std::string path = notebook.substr(origin.size());
    EXPECT_TRUE(places.insert(path).second) << path << " is the other research's too";
    const auto got = told_by("notebooklm-notebook-received", "notebook", path);
    ASSERT_FALSE(got.empty()) << "no source reached " << path;
    std::map<std::string, std::string> received, reports;
    for (const auto& f : got.back().value("files", Record::array())) received[f.value("name", "")] += f.value("text", "");
    for (const auto& a : agents) reports[a.key + ".md"] = docs.count(a.key) ? docs.at(a.key) : "(none)";
    EXPECT_EQ(received, reports);
    testkit::expect_final(*admin_, doc_path(s.rid), run_dir(s.rid));
  }
  // No composer was sent anything but the two researches' briefs.
  for (const auto& a : agents) EXPECT_EQ(server_.states_told(a.composer).size(), 2u) << a.composer;
}

// The user's notes and a spreadsheet, uploaded by the web app under the research; the request's
// `userSources` naming both.
const std::string kNotes = "# Harbour notes\n\nThe quay at Porthleven silts up each winter.\n";

class ServedSources : public ServedRun {
 protected:
  Record upload_sources(const std::string& rid) {
    Record named = Record::array();
    const std::tuple<std::string, std::string, std::string> files[] = {
        {"harbour notes.md", "text/markdown", kNotes}, {"quay depths.xlsx", "application/octet-stream", "PK-sheet-bytes"}};
    for (const auto& [name, type, body] : files) {
      const std::string object = "users/" + kOwner + "/researches/" + rid + "/sources/" + name;
      core::HttpRequest up;
      up.method = "POST";
      up.url = "http://" + storage_host_ + "/v0/b/" + bucket_ + "/o?name=" + core::url_encode(object);
      up.headers = {{"Content-Type", type}};
      up.body = body;
      auto res = core::http_request(up);
      EXPECT_TRUE(res.response && res.response->status == 200) << res.error << (res.response ? res.response->body : "");
      named.push_back(Record{{"name", name}, {"storagePath", object}});
    }
    return named;
  }
  std::vector<Record> notices_of_files_no_agent_takes(const std::string& rid) const {
    std::vector<Record> notices;
    for (const auto& e : events(rid))
      if (e.value("type", "") == "pipeline_warning" &&
          e.value("data", Record::object()).value("alert_id", "").ends_with("_unsupported_sources"))
        notices.push_back(e);
    return notices;
  }
};

TEST_F(ServedSources, TheUsersOwnSourcesAreDownloadedIntoTheRunAndGoToTheBrief) {
  // The web app uploads the user's files under the research, and names them in the request: a
  // spreadsheet beside the notes, a type no agent takes on this road, and the user is told so.
  const std::string rid = "res-sources";
  const std::string notes = kNotes;
  const Record sources = upload_sources(rid);
  Record submit = server_.state("chatgpt-submit");
  submit["inputs"] = 1;
  server_.set_state("chatgpt-submit", submit);

  ASSERT_NO_FATAL_FAILURE(start_worker());
  request(rid, Record{{"userSources", sources}});
  ASSERT_TRUE(until([&] { return handed_over(1); }, 300s, "hand-over"));
  ASSERT_NO_FATAL_FAILURE(expect_delivered(rid));
  // The file lies in the run folder as it was uploaded, and ChatGPT got it with the brief's
  // prompt.
  EXPECT_EQ(core::read_file(run_dir(rid) / "documents" / "harbour-notes.md").value_or("(missing)"), notes);
  std::vector<std::string> files;
  for (const auto& f : told("chatgpt-submit-files").value("files", Record::array())) files.push_back(f.get<std::string>());
  EXPECT_THAT(files, ElementsAre("input0/harbour-notes.md:" + std::to_string(notes.size())));
  // The spreadsheet was fetched but went to no agent, and a card said so.
  EXPECT_TRUE(fs::exists(run_dir(rid) / "documents" / "quay-depths.xlsx"));
  const Record manifest = json_file(rid, ".p2_sources.json");
  EXPECT_EQ(manifest.value("files", Record()), Record::array({"harbour-notes.md", "quay-depths.xlsx"}));
  EXPECT_EQ(manifest.value("p2_files", Record()), Record::array()) << "phase 1 attached the notes";
  EXPECT_EQ(manifest.value("attach_to_p2", true), false);
  const std::vector<Record> notices = notices_of_files_no_agent_takes(rid);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["data"]["alert_id"], "phase1_unsupported_sources");
  EXPECT_EQ(notices[0]["data"]["message"], "Not given to any agent: quay depths.xlsx");
  for (const auto& words : {"quay depths", "xlsx"})
    EXPECT_THAT(told("notebooklm-notebook-received").dump(), Not(HasSubstr(words)));
}

// With the brief given in the request, phase 1 does not run: the file route of phase 2 (here
// Claude's composer, which takes files) carries the brief as a file and the user's files beside
// it, of every type, as it always did; no card says a file reached no agent.
TEST_F(ServedSources, WithTheBriefGivenThePhase2FileRouteTakesTheUsersFilesOfEveryType) {
  const std::string rid = "res-given-brief";
  const Record sources = upload_sources(rid);
  server_.set_state("claude-setup", {{"trigger", "Opus 5 Max"}, {"rows", {"Opus 5"}}, {"tools", {{"by", 1}}},
                                     {"loads", 1500}, {"files", Record::object()}});
  ASSERT_NO_FATAL_FAILURE(start_worker());
  request(rid, Record{{"userSources", sources}, {"briefText", kBrief}});
  ASSERT_TRUE(until([&] { return told("claude-setup-sent").contains("files"); }, 180s, "Claude's Send"));
  EXPECT_TRUE(logged("Phase 1: SKIPPED")) << "the brief came with the request";
  EXPECT_EQ(told("claude-setup-sent").value("files", Record()),
            Record::array({"brief.md", "harbour-notes.md", "quay-depths.xlsx"}));
  const Record manifest = json_file(rid, ".p2_sources.json");
  EXPECT_EQ(manifest.value("files", Record()), Record::array({"harbour-notes.md", "quay-depths.xlsx"}));
  EXPECT_EQ(manifest.value("attach_to_p2", false), true);
  EXPECT_THAT(notices_of_files_no_agent_takes(rid), ::testing::IsEmpty());
}

}  // namespace
}  // namespace zv::e2e
