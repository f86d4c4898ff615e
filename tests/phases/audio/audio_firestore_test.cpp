// Phase 3's audio step against the emulators: a ready card adopted and downloaded, its
// `audios` record with the duration and the audio link on the Firestore emulator; with a
// signed-in device user, the Storage object and its "audio_file" link as well.
#include <gmock/gmock.h>

#include <cstdlib>

#include "cloud/heal.hpp"
#include "cloud/storage.hpp"
#include "core/http.hpp"
#include "outside/auth.hpp"
#include "testkit/firebase_emulators.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "core/fileio.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "core/worker.hpp"
#include "phases/audio/audio_overview.hpp"
#include "tests/browser/session_harness.hpp"
#include "tests/testkit/research_run.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using testkit::FixtureServer;
namespace anthropic = peers::anthropic;

const std::string kNb = "https://notebooklm.google.com/notebook/nb-fs";
const std::string kCard =
    "<studio-panel><artifact-library><artifact-library-item><span>audio_magic_eraser</span> Tidal power · Deep dive"
    "<button aria-label=\"More\" data-expand data-open style=\"position:fixed;left:400px;top:200px;width:40px;"
    "height:40px\">⋮</button><template><div role=\"menu\" style=\"position:fixed;left:450px;top:250px;width:200px\">"
    "<button role=\"menuitem\" data-share>Share</button><a role=\"menuitem\" href=\"/podcast.m4a\" download "
    "style=\"position:fixed;left:450px;top:300px;width:200px;height:40px\">Download</a></div></template>"
    "</artifact-library-item></artifact-library></studio-panel>";

class AudioStore : public testkit::CuaSessionTest, protected testkit::EmulatorResearch {
 protected:
  void SetUp() override {
    core::_init_paths();
    testkit::pair_test_device();
    connect_emulator();
    cloud::detail::set_heal_state({});
    put_research_doc();
    enter_run();
    core::init_tracks("run_audio_store");
    const fs::path tmp = fs::temp_directory_path() / ("zv-audio-fs-" + std::to_string(::getpid()) + ".m4a");
    const std::string cmd =
        "ffmpeg -y -loglevel error -f lavfi -i sine=frequency=440:duration=3 -c:a aac '" + tmp.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    m4a_ = core::read_file(tmp).value_or("");
    fs::remove(tmp);
    server.handle("/podcast.m4a", [this](const testkit::FixtureRequest&) {
      testkit::FixtureResponse r;
      r.content_type = "audio/mp4";
      r.body = m4a_;
      r.headers["Content-Disposition"] = "attachment; filename=\"tidal_power.m4a\"";
      return r;
    });
    ASSERT_NO_FATAL_FAILURE(prepare());
    server.serve_prefix("notebooklm.google.com", "/notebook/", "notebook.html");
    server.set_state("notebooklm-notebook",
                     {{"page", kCard},
                      {"dialog", "<div role=\"dialog\"><div>Notebook access <div role=\"combobox\" data-access>Anyone "
                                 "with the link</div></div><input readonly value=\"" + kNb +
                                     "\"><button>Done</button></div>"}});
    control::_runtime.reset();
    control::_controls.reset();
    control::_runtime.phase = 3;
    open_session(true, FixtureServer::url("notebooklm.google.com", "/notebook/nb-fs"));
    clock.emplace(20);
    cl = client();
  }
  void TearDown() override {
    clock.reset();
    close_session();
    drain();
    control::_runtime.reset();
    core::clear_tracks();
    leave_emulator();
    core::_device_id.reset();
  }
  std::string m4a_;
  std::optional<testkit::ScaledClock> clock;
  std::optional<core::llm::AnthropicClient> cl;
};

TEST_F(AudioStore, TheAdoptedCardLandsAsAnAudiosRecordAndTheAudioLink) {
  const fs::path run_dir = home() / "run";
  fs::create_directories(run_dir);
  peer.push(anthropic::computer(anthropic::left_click(420, 220), "Open the menu"));
  peer.push(anthropic::computer(anthropic::left_click(550, 320), "Download"));
  peer.push(anthropic::text("Downloaded."));
  const size_t from = lines().size();
  Record r = run(run_phase3_audio(b, &*cl, kNb, run_dir, false, "long"));
  EXPECT_EQ(r["audio_path"], (run_dir / "podcasts" / "tidal_power.mp3").string());
  EXPECT_EQ(r["audio_overview_url"], kNb);
  EXPECT_THAT(lines_since(from),
              Contains("[WARN] [Phase3] Firebase Storage upload failed — audio still saved locally"));
  drain();
  Record audio = db_->document(doc_path() + "/audios/tidal_power").get().data();
  EXPECT_EQ(audio["id"], "tidal_power");
  EXPECT_EQ(audio["durationSec"], 3);
  EXPECT_EQ(audio["duration"], "0:03");
  EXPECT_FALSE(audio.contains("audioUrl"));
  Record links = doc().value("links", Record::object());
  ASSERT_TRUE(links.contains("audio")) << links.dump();
  EXPECT_EQ(links["audio"]["url"], kNb);
  EXPECT_FALSE(links.contains("audio_file"));
}

// The same with the Storage emulator behind a signed-in device user: the object uploads, its
// address lands on the audios record and as the "audio_file" link.
class AudioStorage : public AudioStore {
 protected:
  void SetUp() override {
    env_.emplace_back(std::make_unique<testkit::ScopedEnv>("FIREBASE_AUTH_EMULATOR_HOST",
                                                           testkit::emulator_host("auth")));
    env_.emplace_back(std::make_unique<testkit::ScopedEnv>("FIREBASE_STORAGE_EMULATOR_HOST",
                                                           testkit::emulator_host("storage")));
    env_.emplace_back(std::make_unique<testkit::ScopedEnv>("FIREBASE_STORAGE_BUCKET", "zv-audio-test"));
    env_.emplace_back(std::make_unique<testkit::ScopedEnv>("WEB_API_KEY", "demo-key"));
    AudioStore::SetUp();
    outside::auth::v2_flow::init_auth();
    auto user = testkit::sign_up_auth_user(testkit::emulator_host("auth"));
    namespace ks = outside::auth::keystore;
    ks::store_refresh_token(ks::install_uuid(), user.refresh_token);
  }
  void TearDown() override {
    AudioStore::TearDown();
    env_.clear();
  }
  std::vector<std::unique_ptr<testkit::ScopedEnv>> env_;
};

TEST_F(AudioStorage, TheUploadedObjectPlaysFromTheRecordedAddress) {
  const fs::path run_dir = home() / "run";
  fs::create_directories(run_dir);
  peer.push(anthropic::computer(anthropic::left_click(420, 220), "Open the menu"));
  peer.push(anthropic::computer(anthropic::left_click(550, 320), "Download"));
  peer.push(anthropic::text("Downloaded."));
  Record r = run(run_phase3_audio(b, &*cl, kNb, run_dir, false, "long"));
  ASSERT_EQ(r["audio_path"], (run_dir / "podcasts" / "tidal_power.mp3").string());
  drain();
  Record audio = db_->document(doc_path() + "/audios/tidal_power").get().data();
  ASSERT_TRUE(audio.contains("audioUrl")) << audio.dump();
  const std::string url = audio["audioUrl"].get<std::string>();
  Record links = doc().value("links", Record::object());
  ASSERT_TRUE(links.contains("audio_file")) << links.dump();
  EXPECT_EQ(links["audio_file"]["url"], url);
  EXPECT_EQ(links["audio_file"]["label"], "Podcast Audio (Storage)");
  EXPECT_EQ(links["audio_file"]["verified"], true);
  auto got = core::http_request({.url = url});
  ASSERT_TRUE(got.response) << got.error;
  EXPECT_EQ(got.response->status, 200);
  EXPECT_EQ(got.response->body, core::read_file(run_dir / "podcasts" / "tidal_power.mp3").value_or("?"));
}

}  // namespace
}  // namespace zv::phases
