// Storage transfers of a run against the real Storage emulator, as a paired device user of
// the Auth emulator. The emulator never refuses (its rules runtime allows everything), so a
// relay in front of it scripts what the service can answer: refusals, throttling, outages,
// a dropped connection, a late answer and a body cut short; it records what each request
// carried. The 403 diagnostics read the device document from the Firestore emulator.
#include "cloud/storage.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "cloud/research_doc.hpp"
#include "core/capture.hpp"
#include "core/fileio.hpp"
#include "core/state.hpp"
#include "device_cloud_fixture.hpp"
#include "firebase/storage_rest.hpp"
#include "testkit/http_server.hpp"

namespace zv::cloud {
namespace {

namespace fs = std::filesystem;
using core::test::captured;
using core::test::log_tails;
using Lines = std::vector<std::string>;

constexpr const char* kBucket = "demo-test.appspot.com";

// What the relay does with one request.
enum class Act { Forward, Answer, Drop, Late, Cut, Hold };
// One scripted reaction. Status and body matter only for Answer, and a default Step forwards the
// request.
struct Step {
  Act act = Act::Forward;
  int status = 0;
  std::string body;
};
Step answer(int status, std::string body = R"({"error":{"code":0,"message":"scripted"}})") {
  return {Act::Answer, status, std::move(body)};
}

// What arrived at the relay, noted before the relay acts on it, so dropped and held requests are
// listed too.
struct Seen {
  std::string method, target, authorization, content_type;
};

// Puts the relay between the client and the emulator by changing the client's emulator address. A
// test scripts the steps, makes one call and then compares the log lines, the waits and the
// requests seen. Relay handlers run on the server's threads, so the steps, the seen requests and
// the release flag are shared under mu_.
class StorageTransfer : public test::DeviceCloudTest {
 protected:
  void SetUp() override {
    DeviceCloudTest::SetUp();
    // Taken before the variable below points to the relay, so that forwarded requests reach the
    // emulator and do not come back to the relay.
    storage_host_ = testkit::emulator_host("storage");
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      relay(req, res);
    };
    relay_.server().Post(".*", handler);
    relay_.server().Get(".*", handler);
    // The relay must be listening before its port goes into the environment.
    relay_.start();
    env_.push_back(std::make_unique<testkit::ScopedEnv>(
        "FIREBASE_STORAGE_EMULATOR_HOST", "127.0.0.1:" + std::to_string(relay_.port())));
    env_.push_back(std::make_unique<testkit::ScopedEnv>("FIREBASE_STORAGE_BUCKET", kBucket));
    // The bucket is the same for all tests here, so object names carry this prefix to keep them
    // apart.
    prefix_ = testkit::test_project_id();
    // Between two attempts: note the wait, and let the user's next token differ from the
    // last one (claims carry a counter), so a re-mint shows in the requests.
    detail::set_storage_retry_sleep([this](double s) {
      sleeps_.push_back(s);
      set_claims(user_.uid, claims_with(++mint_));
    });
    user_ = pair_device_user("dev-1");
    set_claims(user_.uid, claims_with(mint_));
  }
  void TearDown() override {
    {
      // Frees a handler that is still held. Without the flag it would sit in its wait for up to 30
      // seconds.
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    // The hook holds this, so it has to go before the fixture does. The timeouts and the run
    // identity are global as well and go back to their defaults.
    detail::set_storage_retry_sleep(nullptr);
    detail::storage_timeouts() = {};
    clear_run_identity();
    env_.clear();
    DeviceCloudTest::TearDown();
  }

  // Works on a copy, so the counter never ends up in extra_claims_.
  Record claims_with(int mint) const {
    Record c = extra_claims_;
    c["mint"] = mint;
    return c;
  }

  // Handles one request: notes it, takes the next step from the script and acts on it. When the
  // script is empty the step stays at Forward, so a test needs to script only the troubled
  // attempts and the next one reaches the emulator.
  void relay(const httplib::Request& req, httplib::Response& res) {
    Step step;
    size_t index = 0;
    {
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.target, req.get_header_value("Authorization"),
                       req.get_header_value("Content-Type")});
      // The count including this request. A later request has arrived once seen_ is longer: the
      // first request gets 1, and its retry makes the size 2.
      index = seen_.size();
      if (!steps_.empty()) {
        step = steps_.front();
        steps_.pop_front();
      }
    }
    // Wakes a Late handler waiting for the retry, and a test waiting for its first request to
    // arrive.
    cv_.notify_all();
    if (step.act == Act::Answer) {
      res.status = step.status;
      res.set_content(step.body, "application/json");
      return;
    }
    if (step.act == Act::Drop) {
      // Announces 100 bytes, sends none and gives up, so the client is left with a broken
      // connection instead of an answer.
      res.set_content_provider(100, "application/json",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    if (step.act == Act::Late || step.act == Act::Hold) {
      // Late: answers once the client has given up and sent its retry. Hold: once released.
      std::unique_lock lock(mu_);
      // The wait lets go of the mutex, which allows the retry's own handler to note its request
      // and wake this one. The 30 seconds only keep a missing retry from hanging the test.
      // Afterwards the request is still forwarded, even if its client has given up.
      cv_.wait_for(lock, std::chrono::seconds(30), [&] {
        return released_ || (step.act == Act::Late && seen_.size() > index);
      });
    }
    core::HttpRequest fwd;
    fwd.method = req.method;
    fwd.url = "http://" + storage_host_ + req.target;
    // Only these two headers are passed on; the host and length belong to the new request.
    for (const char* h : {"Authorization", "Content-Type"})
      if (req.has_header(h)) fwd.headers.emplace_back(h, req.get_header_value(h));
    fwd.body = req.body;
    if (step.act != Act::Cut) {
      testkit::answer_with_forwarded(fwd, res);
      return;
    }
    // The first half of the real body, then the connection goes.
    auto whole = std::make_shared<std::string>(core::http_request(fwd).response->body);
    // The full length is announced but half of it is sent, so the client can tell that the body is
    // short: of 150,000 bytes it gets 75,000. The provider runs after this function has returned,
    // so the shared pointer has to keep the body alive.
    res.set_content_provider(whole->size(), "application/octet-stream",
                             [whole](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) sink.write(whole->data(), whole->size() / 2);
                               return false;
                             });
  }

  // Starts a new case: the old steps are replaced, and the requests and waits noted so far are
  // dropped. Counts in a test therefore refer to the last script only. The claim counter keeps
  // rising across cases.
  void script(std::vector<Step> steps) {
    std::lock_guard lock(mu_);
    steps_.assign(steps.begin(), steps.end());
    seen_.clear();
    sleeps_.clear();
  }
  // Returns a copy made under the lock, so a test can read it while a handler adds to the
  // original.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The claim counter each request's token carried.
  std::vector<int> mints() {
    std::vector<int> out;
    // Skips the first nine characters of the header to get at the token. substr throws on a
    // shorter header, so this is only for requests that carried a token. A token without the
    // counter gives -1.
    for (const auto& s : seen())
      out.push_back(_decode_jwt_claims(s.authorization.substr(9)).value("mint", -1));
    return out;
  }

  fs::path audio_file(const std::string& name, const std::string& bytes = "ID3 audio bytes") {
    fs::path p = dir_.path() / name;
    core::write_file_atomic(p, bytes);
    return p;
  }
  // Puts an object into the emulator directly.
  void put_object(const std::string& name, const std::string& bytes) {
    // Talks to the emulator's own address, so the upload uses up no scripted step and does not
    // show among the requests seen.
    firebase::StorageRest st({.bucket = kBucket, .base_url = "http://" + storage_host_});
    ASSERT_TRUE(st.upload_bytes(name, bytes, "application/octet-stream", user_.id_token));
  }
  // Only needed where the Firestore device document is read. The plain transfer tests get by with
  // the paired user alone.
  void connect_store() {
    configure_device("dev-1");
    captured([] { ASSERT_TRUE(init_firebase()); });
  }

  std::string storage_host_, prefix_;
  testkit::AuthUser user_;
  // The claims each new token is built from. The retry hook reads them too, so a test that wants
  // other claims must change this field and not only the current token.
  Record extra_claims_ = Record{{"deviceId", "dev-1"}, {"ownerUid", "owner-1"}};
  int mint_ = 0;
  std::vector<double> sleeps_;
  testkit::LoopbackServer relay_;
  testkit::TempDir dir_;
  // Guards steps_, seen_ and released_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Step> steps_;
  std::vector<Seen> seen_;
  bool released_ = false;
  // Holds the environment changes for as long as the test runs; clearing it ends them.
  std::vector<std::unique_ptr<testkit::ScopedEnv>> env_;
};

const std::string kHint =
    "[WARN] [storage REST] 403 hint (after retries): rule expected token.ownerUid == path-uid OR "
    "path-uid in token.sharedWith. If sharer firing on shared device: confirm sharer is in the "
    "device's sharedWith via FE Account → Manage Sharers. If owner: device may have lost ownerUid "
    "— re-pair via FE Account → Add Device. If ALL identifiers already match yet it still 403s, "
    "suspect a DEPLOYED-ruleset lag (the rules engine 403s blanket when the live storage.rules "
    "differs from the repo) — redeploy via `firebase deploy --only storage` and confirm.";

// The log line for one retry. The outcome is the HTTP status, or None when no answer came.
std::string upload_retry(const std::string& outcome, const std::string& delay) {
  return "[INFO] [storage REST] transient audio-upload outcome (" + outcome +
         ") — re-minted token, retrying after " + delay + "s (silent self-heal)";
}

TEST_F(StorageTransfer, UploadOutcomes) {
  // Short, so that the late answer runs into it: the client gives up after 1.5 seconds and
  // retries, and that retry is what lets the relay finish the first request.
  detail::storage_timeouts().upload = std::chrono::milliseconds(1500);
  const std::string rid = prefix_ + "-up";
  const fs::path file = audio_file("overview.mp3");
  const std::string path_text = "path=audio/owner-1/" + rid + "/overview.mp3";
  const std::string object = "audio/owner-1/" + rid + "/overview.mp3";
  const std::string uploaded = "[INFO] Audio uploaded via Storage REST: gs://" + std::string(kBucket) +
                               "/" + object;
  const std::string claims =
      " claims={deviceId=dev-1, ownerUid=owner-1, sharedWith=None, sub=" + user_.uid + "}";
  // An attempt that ends without a status, or with 403 or 503, is repeated up to three times. A
  // 404 is final at once, and so is a 200 whose body is unusable. The 403 hint comes only after
  // the last attempt has failed.
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool url;
    std::vector<double> sleeps;
    Lines lines;  // "*" stands for any one line (the network error's text)
  } cases[] = {
      {"a late answer, then 200",
       {{Act::Late}},
       true,
       {1.0},
       {"*", upload_retry("None", "1.0"),
        "[INFO] [storage REST] audio upload succeeded after retry — transient outcome resolved",
        uploaded}},
      {"a dropped connection, then 200",
       {{Act::Drop}},
       true,
       {1.0},
       {"*", upload_retry("None", "1.0"),
        "[INFO] [storage REST] audio upload succeeded after retry — transient outcome resolved",
        uploaded}},
      {"four 503",
       {answer(503, "busy"), answer(503, "busy"), answer(503, "busy"), answer(503, "busy")},
       false,
       {1.0, 2.0, 3.5},
       {upload_retry("503", "1.0"), upload_retry("503", "2.0"), upload_retry("503", "3.5"),
        "[WARN] [storage REST] audio upload HTTP 503 " + path_text + " body=busy" + claims}},
      {"404 at once", {answer(404, "nope")}, false, {},
       {"[WARN] [storage REST] audio upload HTTP 404 " + path_text + " body=nope" + claims}},
      {"403 to the end",
       {answer(403, "denied"), answer(403, "denied"), answer(403, "denied"), answer(403, "denied")},
       false,
       {1.0, 2.0, 3.5},
       {upload_retry("403", "1.0"), upload_retry("403", "2.0"), upload_retry("403", "3.5"),
        "[WARN] [storage REST] audio upload HTTP 403 " + path_text + " body=denied" + claims,
        kHint}},
      {"200 without download tokens", {answer(200, R"({"name":"x","downloadTokens":""})")}, false,
       {}, {"[WARN] [storage REST] audio upload returned no downloadTokens"}},
      {"200 that is not JSON", {answer(200, "<html>")}, false, {},
       {"[WARN] [storage REST] audio upload returned non-JSON response"}},
  };
  for (const auto& c : cases) {
    script(c.steps);
    std::optional<std::string> url;
    auto lines = log_tails(captured([&] { url = _upload_audio_via_storage_rest(file, "owner-1", rid); }));
    EXPECT_EQ(url.has_value(), c.url) << c.what;
    EXPECT_EQ(sleeps_, c.sleeps) << c.what;
    // ASSERT, because the loop below indexes both lists by the same number.
    ASSERT_EQ(lines.size(), c.lines.size()) << c.what << ": " << testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i)
      if (c.lines[i] != "*") {
        EXPECT_EQ(lines[i], c.lines[i]) << c.what;
      }
    if (c.lines[0] == "*") {
      EXPECT_EQ(lines[0].rfind("[WARN] [storage REST] audio upload network error: ", 0), 0u);
    }
    // Every attempt after the first carries a token minted for it.
    std::vector<int> m = mints();
    // One wait lies between two attempts, so four 503 answers mean three waits and four requests.
    ASSERT_EQ(m.size(), c.sleeps.size() + 1) << c.what;
    // Strictly rising counters prove that each retry carried a new token and did not send the
    // refused one again.
    for (size_t i = 1; i < m.size(); ++i) EXPECT_GT(m[i], m[i - 1]) << c.what;
    if (url) {
      EXPECT_NE(url->find("/o/audio%2Fowner-1%2F" + rid + "%2Foverview.mp3?alt=media&token="),
                std::string::npos);
    }
  }
}

TEST_F(StorageTransfer, UploadedAudioPlaysFromItsUrlWithoutAuthorization) {
  // A run id with a blank, a slash and a letter outside ASCII. If the slash were left unencoded it
  // would split the object path.
  set_run_identity("owner-1", prefix_ + " r/ü");
  std::string bytes(200000, '\0');
  // 131 is odd, so each stretch of 256 bytes holds every byte value once, zero included: 0, 131, 6
  // and so on. Bytes changed or cut at a zero on the way would show in the comparison.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) & 0xff);
  // The upper-case extension shows that the type does not depend on letter case. For .wav the
  // general audio type is expected.
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {{"Deep dive.MP3", "audio/mpeg"}, {"overview.m4a", "audio/mp4"},
               {"raw take.wav", "audio/*"}};
  for (const auto& c : cases) {
    script({});
    std::optional<std::string> url;
    captured([&] { url = upload_audio_to_storage(audio_file(c.name, bytes)); });
    ASSERT_TRUE(url) << c.name;
    auto s = seen();
    // Exactly one request: the emulator accepted the first attempt, so there was no retry.
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].content_type, c.type) << c.name;
    // The whole object path is one encoded segment: "/", blanks and non-ASCII letters.
    EXPECT_NE(s[0].target.find("name=audio%2Fowner-1%2F" + prefix_ + "%20r%2F%C3%BC%2F"),
              std::string::npos)
        << s[0].target;
    // A plain GET without a header. The download token in the URL has to be enough for a player
    // that knows nothing of the sign-in.
    auto pub = core::http_request({.url = *url});
    ASSERT_TRUE(pub.ok()) << pub.error;
    EXPECT_TRUE(pub.response->body == bytes) << c.name;
    // The last request seen is that GET, since the URL also leads through the relay.
    EXPECT_EQ(seen().back().authorization, "");
  }
  {
    // The counter is shared with the uploading code, so it is read under its lock. It must be back
    // at 0 after the three uploads.
    std::lock_guard lock(core::_inflight_uploads_lock);
    EXPECT_EQ(core::_inflight_uploads, 0);
  }
}

TEST_F(StorageTransfer, TheFirstOfTwoDownloadTokensMakesTheUrl) {
  // The list is split at the comma and the blanks are trimmed: " tok-a ,tok-b" gives tok-a.
  script({answer(200, R"({"name":"n","downloadTokens":" tok-a ,tok-b"})")});
  std::optional<std::string> url;
  captured([&] { url = _upload_audio_via_storage_rest(audio_file("a.mp3"), "o", "r"); });
  ASSERT_TRUE(url);
  EXPECT_EQ(url->substr(url->find("?")), "?alt=media&token=tok-a");
}

TEST_F(StorageTransfer, UploadsWithoutRunOrFileDoNothing) {
  script({});
  // Starts with a value, so the check fails if the call does not return an empty result.
  std::optional<std::string> url = std::string("x");
  std::string out = captured([&] { url = upload_audio_to_storage(audio_file("a.mp3")); });
  EXPECT_FALSE(url);  // no run identity
  set_run_identity("owner-1", "r1");
  out += captured([&] { url = upload_audio_to_storage(dir_.path() / "missing.mp3"); });
  EXPECT_FALSE(url);
  // Neither a missing run identity nor a missing file is worth a log line, and no request is sent.
  EXPECT_EQ(out, "");
  EXPECT_TRUE(seen().empty());
}

TEST_F(StorageTransfer, SettlingWaitsForUploadsInFlight) {
  // Returns the number of uploads still in flight, so 0 means all have settled.
  EXPECT_EQ(_wait_for_uploads_to_settle(), 0);  // at once when idle

  set_run_identity("owner-1", prefix_ + "-held");
  script({{Act::Hold}});
  std::optional<std::string> url;
  // On its own thread, because the call does not return while the relay holds the request.
  std::thread up([&] { url = upload_audio_to_storage(audio_file("held.mp3")); });
  {
    std::unique_lock lock(mu_);
    // Waits until the request has reached the relay. Before that the upload might not be counted
    // yet, and the next check would find 0.
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !seen_.empty(); }));
  }
  const auto t0 = std::chrono::steady_clock::now();
  // The first argument is the limit in seconds. With the upload held, the call has to use up the
  // 0.3 seconds and then report the one that is left.
  EXPECT_EQ(_wait_for_uploads_to_settle(0.3, 0.01), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
  // The thread writes url, so it may be read only after the join.
  up.join();
  EXPECT_TRUE(url);
  EXPECT_EQ(_wait_for_uploads_to_settle(0.3, 0.01), 0);
  _end_storage_upload();  // an unmatched decrement stays at 0
  std::lock_guard lock(core::_inflight_uploads_lock);
  EXPECT_EQ(core::_inflight_uploads, 0);
}

std::string download_retry(const std::string& outcome, const std::string& path,
                           const std::string& delay) {
  return "[INFO] [storage REST] transient source-download outcome (" + outcome + ") for " + path +
         " — re-minted token, retrying after " + delay + "s (silent self-heal)";
}

// Downloads follow the same delays as uploads, but a body that breaks off is different: it counts
// as a failed write and is not retried. In every failing case the folder must end up empty.
TEST_F(StorageTransfer, DownloadOutcomes) {
  const std::string path = "users/owner-1/researches/" + prefix_ + "/sources/my notes ü.pdf";
  const std::string bytes(150000, 'p');
  put_object(path, bytes);
  // A folder of its own, so that anything found beside the target must come from the download.
  const fs::path folder = dir_.path() / "documents";
  fs::create_directories(folder);
  const fs::path dest = folder / "my-notes.pdf";
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool ok;
    std::vector<double> sleeps;
    Lines lines;  // a line ending in "*" matches by its beginning
  } cases[] = {
      {"three 429, then 200",
       {answer(429), answer(429), answer(429)},
       true,
       {1.0, 2.0, 3.5},
       {download_retry("429", path, "1.0"), download_retry("429", path, "2.0"),
        download_retry("429", path, "3.5"),
        "[INFO] [storage REST] source download succeeded after retry (" + path +
            ") — transient outcome resolved"}},
      {"the body cut midway",
       {{Act::Cut}},
       false,
       {},
       {"[WARN] [storage REST] source write failed (" + path + " → " + dest.string() + "): *"}},
      {"404 at once",
       {answer(404, "gone")},
       false,
       {},
       {"[WARN] [storage REST] source download HTTP 404 (" + path + "): gone"}},
      {"a plain 200", {}, true, {}, {}},
  };
  for (const auto& c : cases) {
    // Removes the file of the case before, which would otherwise make a failed download look like
    // one that left a file.
    fs::remove(dest);
    // With three 429 answers scripted, the fourth attempt is forwarded and fetches the real
    // object.
    script(c.steps);
    // Starts as the opposite of the expected result, so a value left unset cannot pass.
    bool ok = !c.ok;
    auto lines = log_tails(captured([&] { ok = _download_user_source_via_storage_rest(path, dest); }));
    EXPECT_EQ(ok, c.ok) << c.what;
    EXPECT_EQ(sleeps_, c.sleeps) << c.what;
    ASSERT_EQ(lines.size(), c.lines.size()) << c.what << ": " << testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& want = c.lines[i];
      // Only the beginning is compared, as the rest of the line is the system's or the library's
      // own error text.
      if (want.back() == '*') {
        EXPECT_EQ(lines[i].rfind(want.substr(0, want.size() - 1), 0), 0u) << lines[i];
      } else {
        EXPECT_EQ(lines[i], want) << c.what;
      }
    }
    if (c.ok) {
      EXPECT_TRUE(core::read_file(dest) == bytes) << c.what;
    } else {
      EXPECT_FALSE(fs::exists(dest)) << c.what;
    }
    // Nothing else is left in the folder: no partial file under any name.
    size_t entries = 0;
    // Adds 1 for each entry that is not the target, so a temporary file under some other name is
    // counted.
    for (const auto& e : fs::directory_iterator(folder)) entries += e.path() != dest;
    EXPECT_EQ(entries, 0u) << c.what;
    // The object path is requested encoded whole.
    auto s = seen();
    ASSERT_FALSE(s.empty());
    EXPECT_NE(s[0].target.find("/o/users%2Fowner-1%2Fresearches%2F" + prefix_ +
                               "%2Fsources%2Fmy%20notes%20%C3%BC.pdf?alt=media"),
              std::string::npos)
        << s[0].target;
  }
  // A folder that does not exist.
  script({});
  // The target's folder is missing, so the write fails. One warning is expected, and the call
  // returns false.
  bool ok = true;
  auto lines = log_tails(captured(
      [&] { ok = _download_user_source_via_storage_rest(path, dir_.path() / "nowhere" / "f.pdf"); }));
  EXPECT_FALSE(ok);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[WARN] [storage REST] source write failed (", 0), 0u);
}

TEST_F(StorageTransfer, DownloadRefusalsAreExplained) {
  // The explanation compares the path with the device document, so the Firestore client must be up
  // before the downloads.
  connect_store();
  db()->document("devices/dev-1").set(Record{{"ownerUid", "owner-1"},
                                             {"sharedWith", Record::array({"sharer-9", "friend-2"})}});
  const std::string diag_tail =
      "… device_doc_owner=owner-1… device_doc_sharedWith=['sharer-9', 'friend-2']";
  // The path's owner decides the advice: the device's owner, a listed sharer or a stranger.
  // Without a device claim the owner shows as "?" although the document exists, so the document is
  // looked up by that claim. That case and the path outside the users' tree get the diagnostic
  // line but no advice. Long ids are cut, here to 16 characters for the path owner in the
  // diagnostic and 24 in the advice.
  struct Case {
    const char* what;
    std::string path;
    Record claims;
    Lines errors;
  } cases[] = {
      {"the device owner's path",
       "users/owner-1/researches/r/sources/a.pdf",
       extra_claims_,
       {"[ERROR] [storage REST] 403 diagnostic: synth_uid=" + user_.uid.substr(0, 24) +
            "… claim_deviceId=dev-1… claim_ownerUid=owner-1… path_owner=owner-1" + diag_tail,
        "[ERROR] [storage REST] 403 root: path is for THIS device's owner yet still denied AFTER "
        "retries — either claim/token freshness (try Reset Pair Code → re-pair) OR a "
        "DEPLOYED-ruleset lag (live storage.rules differs from repo → blanket 403 regardless of "
        "claims; redeploy via `firebase deploy --only storage`)."}},
      {"a sharer's path",
       "users/sharer-9/researches/r/sources/a.pdf",
       extra_claims_,
       {"[ERROR] [storage REST] 403 diagnostic: synth_uid=" + user_.uid.substr(0, 24) +
            "… claim_deviceId=dev-1… claim_ownerUid=owner-1… path_owner=sharer-9" + diag_tail,
        "[ERROR] [storage REST] 403 root: path is for a sharer who IS in sharedWith — device-doc "
        "state OK, suspect synth-token claim staleness (re-pair to refresh)"}},
      {"a stranger's path",
       "users/stranger-with-a-long-uid-0123456789/researches/r/sources/a.pdf",
       extra_claims_,
       {"[ERROR] [storage REST] 403 diagnostic: synth_uid=" + user_.uid.substr(0, 24) +
            "… claim_deviceId=dev-1… claim_ownerUid=owner-1… path_owner=stranger-with-a-" +
            diag_tail,
        "[ERROR] [storage REST] 403 root: path owner stranger-with-a-long-uid… is NOT in "
        "device's owner/sharedWith. Owner must share with this user via Manage devices → Add "
        "sharer."}},
      {"a token without a device claim",
       "users/owner-1/researches/r/sources/a.pdf",
       Record{{"ownerUid", "owner-1"}},
       {"[ERROR] [storage REST] 403 diagnostic: synth_uid=" + user_.uid.substr(0, 24) +
        "… claim_deviceId=?… claim_ownerUid=owner-1… path_owner=owner-1… device_doc_owner=?… "
        "device_doc_sharedWith=[]"}},
      {"a path outside the users' tree",
       "shared/a.pdf",
       extra_claims_,
       {"[ERROR] [storage REST] 403 diagnostic: synth_uid=" + user_.uid.substr(0, 24) +
        "… claim_deviceId=dev-1… claim_ownerUid=owner-1… path_owner=?" + diag_tail}},
  };
  for (const auto& c : cases) {
    // Must change before claims_with is called, and has to be the field itself, because the retry
    // hook builds the later tokens from it.
    extra_claims_ = c.claims;
    set_claims(user_.uid, claims_with(++mint_));
    // The first attempt and its three retries are all refused. With fewer steps the last attempt
    // would be forwarded to the emulator.
    script({answer(403), answer(403), answer(403), answer(403)});
    bool ok = true;
    auto out = captured([&] { ok = _download_user_source_via_storage_rest(c.path, dir_.path() / "f"); });
    EXPECT_FALSE(ok) << c.what;
    Lines errors;
    for (auto& l : log_tails(out))
      if (l.rfind("[ERROR]", 0) == 0) errors.push_back(l);
    EXPECT_EQ(errors, c.errors) << c.what;
    // The refusals before the last are logged as retries, so the final warning appears once, not
    // four times.
    EXPECT_EQ(core::test::lines_with(out, "source download HTTP 403").size(), 1u) << c.what;
    EXPECT_EQ(sleeps_.size(), 3u) << c.what;
  }
}

TEST_F(StorageTransfer, BucketResolutionAndTheRetryRule) {
  EXPECT_EQ(_resolve_storage_bucket(), kBucket);
  {
    // A value of blanks counts as not set, and the name is then built from the project id and a
    // suffix. The overrides end with this block.
    testkit::ScopedEnv blank("FIREBASE_STORAGE_BUCKET", "  \t ");
    EXPECT_EQ(_resolve_storage_bucket(), project_ + ".firebasestorage.app");
    // Replaces the default suffix; the bucket variable is still blank at this point.
    testkit::ScopedEnv suffix("FIREBASE_STORAGE_BUCKET_SUFFIX", ".appspot.com");
    EXPECT_EQ(_resolve_storage_bucket(), project_ + ".appspot.com");
    const std::string saved = outside::auth::v2_flow::PROJECT_ID;
    // With neither a bucket nor a project there is nothing to build a name from. The result is
    // empty, and a download stops with one warning.
    outside::auth::v2_flow::PROJECT_ID.clear();
    EXPECT_EQ(_resolve_storage_bucket(), "");
    bool ok = true;
    auto lines = log_tails(captured([&] { ok = _download_user_source_via_storage_rest("x", dir_.path() / "x"); }));
    EXPECT_FALSE(ok);
    EXPECT_EQ(lines, Lines{"[WARN] [storage REST] FIREBASE_STORAGE_BUCKET unresolved — skip source download"});
    // PROJECT_ID is global, so it has to be put back before the teardown and the tests that
    // follow.
    outside::auth::v2_flow::PROJECT_ID = saved;
  }
  // No status means that no answer came, which is worth a retry. So are 403, 429 and the 5xx range
  // up to 599. A 401 is final, unlike a 403.
  struct Case {
    std::optional<long> status;
    bool retry;
  } cases[] = {{std::nullopt, true}, {403, true}, {429, true}, {500, true}, {503, true},
               {599, true},          {200, false}, {400, false}, {401, false}, {404, false}};
  for (const auto& c : cases)
    EXPECT_EQ(_storage_rest_should_retry(c.status), c.retry) << c.status.value_or(-1);
}

}  // namespace
}  // namespace zv::cloud
