// The worker's start-up pieces that need no store: the sweep of old run folders, the gate
// restored from the queue snapshot without Firestore, and the banner's text.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "../core/capture.hpp"
#include "cloud/connection.hpp"
#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/state.hpp"
#include "core/worker.hpp"
#include "serve/pending_snapshot.hpp"
#include "serve/server.hpp"
#include "testkit/testkit.hpp"

namespace zv::serve {
namespace {

namespace fs = std::filesystem;
using core::test::captured;
using core::test::log_tails;
using Lines = std::vector<std::string>;

// A fixed present for the whole file. The sweep takes its clock as an argument, so folder ages are
// exact to the second and the boundary cases don't depend on when the test runs.
constexpr std::int64_t kNow = 1'800'000'000;

// Sets the modification time to `seconds_old` before kNow, so 60 gives 1,799,999,940. The system
// time is converted first because last_write_time takes a file-clock time, whose epoch may differ.
void age(const fs::path& p, std::int64_t seconds_old) {
  const auto t = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(kNow - seconds_old)));
  fs::last_write_time(p, t);
}

// Age and delivery status decide together. Past the limit, a folder stays only for the statuses
// completed, paused and paused_backend_restart; a delivery that is missing, torn or has a non-text
// status doesn't keep it. Under the limit it stays whatever its delivery says, even with none.
TEST(StartupSweep, RemovesOldRunFoldersUnlessTheirDeliveryKeepsThem) {
  testkit::TempDir root;
  struct Case {
    std::string name;
    std::optional<std::string> delivery;  // the file's text
    std::int64_t age_s;
    bool stays;
  };
  // Thirty days, 2,592,000 seconds, is well past the limit, so in the cases that use it the
  // delivery alone decides.
  const std::int64_t old = 30 * 86'400;
  const std::vector<Case> cases = {
      {"completed", R"({"status": "completed"})", old, true},
      {"paused", R"({"status": "paused"})", old, true},
      {"restart", R"({"status": "paused_backend_restart"})", old, true},
      {"stopped", R"({"status": "stopped"})", old, false},
      {"ongoing", R"({"status": "ongoing"})", old, false},
      {"no-delivery", std::nullopt, old, false},
      {"torn-delivery", R"({"status": "compl)", old, false},
      {"status-not-text", R"({"status": 7})", old, false},
      {"exactly-a-week", R"({"status": "stopped"})", STALE_SECONDS, false},
      {"just-under", R"({"status": "stopped"})", STALE_SECONDS - 1, true},
      {"fresh", std::nullopt, 60, true},
  };
  for (const auto& c : cases) {
    fs::create_directories(root.path() / c.name / "documents");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // sweep reads it.
    if (c.delivery) std::ofstream(root.path() / c.name / "delivery.json") << *c.delivery;
    // Must come last: creating `documents` or delivery.json inside the folder renews the folder's
    // own modification time, which would make an old case look fresh.
    age(root.path() / c.name, c.age_s);
  }
  // Files beside the run folders are never touched, however old.
  std::ofstream(root.path() / ".worker.2.lock") << "{}";
  age(root.path() / ".worker.2.lock", old);

  int swept = 0;
  const std::string out = captured([&] { swept = detail::startup_sweep(root.path(), kNow); });
  // The six are the cases with `stays` false: stopped, ongoing, no-delivery, torn-delivery,
  // status-not-text and exactly-a-week. A new case that is swept changes this count and the log
  // line below.
  EXPECT_EQ(swept, 6);
  EXPECT_EQ(log_tails(out), Lines{"[INFO] [startup-sweep] purged 6 stale run(s) older than 7 days"});
  for (const auto& c : cases) EXPECT_EQ(fs::exists(root.path() / c.name), c.stays) << c.name;
  EXPECT_TRUE(fs::exists(root.path() / ".worker.2.lock"));

  // Nothing old left: no line. No folder at all: no line either.
  EXPECT_EQ(captured([&] { EXPECT_EQ(detail::startup_sweep(root.path(), kNow), 0); }), "");
  EXPECT_EQ(captured([&] { EXPECT_EQ(detail::startup_sweep(root.path() / "absent", kNow), 0); }), "");
}

// Runs the gate's rehydrate with no store connected, so the snapshot file is its only source. The
// worker id, snapshot path and queue state are process-wide, hence the reset on both sides of each
// test.
class GateWithoutStore : public testkit::HomeTest {
 protected:
  void SetUp() override {
    testkit::HomeTest::SetUp();
    core::_init_queue_state();
    cloud::_firebase_db.store(nullptr);
    saved_ = core::WORKER_ID;
  }
  void TearDown() override {
    // The id goes back before the path is worked out from it; the other way round, later tests
    // would keep the path of this test's worker.
    core::WORKER_ID = saved_;
    detail::set_pending_queue_path(pending_queue_path_for(core::WORKER_ID));
    core::_init_queue_state();
    testkit::HomeTest::TearDown();
  }
  // The three gate values as one, with memberwise equality, so a case checks them in a single
  // comparison.
  struct Gate {
    std::string uid, rid;
    long long be_done_at;
    bool operator==(const Gate&) const = default;
  };
  // The fallbacks are values no snapshot here holds, so a key that isn't set can't pass for a
  // restored one.
  static Gate gate() {
    auto& st = core::_QUEUE_STATE;
    return {st.get_or<std::string>("last_completed_uid", "<none>"),
            st.get_or<std::string>("last_completed_rid", "<none>"), st.get_or<long long>("last_be_done_at", -1)};
  }
  int saved_ = 1;
  testkit::TempDir queues_;
};

// The gate comes back only when both ids are present: a uid with a null rid restores nothing and
// logs nothing. A null done-at still restores the ids and reads as 0, while a torn file costs one
// warning and leaves the gate empty.
TEST_F(GateWithoutStore, IsRestoredFromTheSnapshotUnchecked) {
  struct Case {
    const char* what;
    std::optional<std::string> snapshot;
    Gate want;
    Lines lines;
  };
  // The time is 0 and not the reader's -1 fallback, because a fresh queue state already holds a
  // number there.
  const Gate none{"<none>", "<none>", 0};
  const std::vector<Case> cases = {
      {"no snapshot", std::nullopt, none, {}},
      {"no gate", R"({"current": null, "pending": []})", none, {}},
      {"only the uid", R"({"gate": {"last_completed_uid": "U", "last_completed_rid": null}})", none, {}},
      {"both ids", R"({"gate": {"last_completed_uid": "U", "last_completed_rid": "research-1234", "last_be_done_at": 1700}})",
       {"U", "research-1234", 1700},
       {"[INFO] [queue-gate] pre-worker rehydrate: prior-run research…"}},
      {"done-at null", R"({"gate": {"last_completed_uid": "U", "last_completed_rid": "r2", "last_be_done_at": null}})",
       {"U", "r2", 0},
       {"[INFO] [queue-gate] pre-worker rehydrate: prior-run r2…"}},
      {"not JSON", "{\"gate\": {", none,
       {"[WARN] [queue-gate] pre-worker rehydrate failed (non-fatal): the snapshot _pending_queue_worker_3.json is "
        "not valid JSON"}},
  };
  core::WORKER_ID = 3;
  const fs::path path = queues_.path() / "_pending_queue_worker_3.json";
  detail::set_pending_queue_path(path);
  for (const auto& c : cases) {
    // Each case starts from an empty gate and no file; otherwise the ids or the snapshot of the
    // case before could satisfy this one. Removing a file that isn't there is no error, which the
    // first round relies on.
    core::_init_queue_state();
    fs::remove(path);
    if (c.snapshot) core::write_file_atomic(path, *c.snapshot);
    const std::string out = captured([] { detail::pre_worker_gate_rehydrate(); });
    EXPECT_EQ(gate(), c.want) << c.what;
    EXPECT_EQ(log_tails(out), c.lines) << c.what;
    if (c.snapshot) {
      EXPECT_EQ(core::read_file(path), c.snapshot) << c.what << ": the file is left as it was";
    }
  }
}

// `want` entries must equal a whole output line, leading spaces included, whereas `not_in` entries
// are searched for anywhere in the output.
struct BannerCase {
  const char* what;
  std::string uid, device;
  Record meta;
  std::string battery;
  bool supervised;
  Lines want;     // lines the banner holds
  Lines not_in;   // parts no line holds
};

TEST(Banner, RowsAndNextActionsFollowWhatIsKnown) {
  // Colour codes would become part of the lines and break the exact matches, so the test stops
  // here if colour is on.
  ASSERT_FALSE(core::_USE_COLOR);
  // The suggested commands start with this name, as in `zelvane --pair`, so the expected rows
  // depend on it.
  core::_PROG = "zelvane";
  const Record full{{"ownerEmail", "ana@example.com"},
                    {"ownerDisplayName", "Ana"},
                    {"name", "Desk"},
                    {"machineName", "m1"},
                    {"os", "Linux"}};
  // The cases walk down the fallbacks. The owner is name with e-mail, then e-mail alone, then the
  // first eight characters of the uid; a name without an e-mail isn't shown. The device is `name`,
  // then `machineName`, then `hostname`, then an id prefix, and an empty `name` counts as missing.
  const std::vector<BannerCase> cases = {
      {"unpaired",
       "",
       "",
       Record::object(),
       "",
       false,
       {"  Paired to:   (not paired)", "  Device:      (none)", "  Local API:   http://localhost:8001",
        "  Heartbeat:   5s cadence", "    Listening for pipeline jobs.  Keep this terminal open.", "  Stop:  Ctrl+C",
        "  ⚠  Not paired yet — jobs will be ignored until this machine is paired.",
        "    →  zelvane --pair   pair this machine to your account"},
       {"Power", "--unpair"}},
      {"paired, everything known, supervised, on power",
       "uid-0123456789",
       "dev-abcdefghij",
       full,
       "⚡ on AC",
       true,
       {"  Paired to:   Ana  (ana@example.com)", "  Device:      Desk  (Linux)  (active)", "  Power:       ⚡ on AC",
        "    →  zelvane --retire   disable On Startup", "    →  zelvane --unpair   fully disconnect this machine"},
       {"Not paired", "--resurrect"}},
      {"e-mail only, no os, machine name, not supervised",
       "uid-0123456789",
       "dev-abcdefghij",
       {{"ownerEmail", "ana@example.com"}, {"name", ""}, {"machineName", "m1"}},
       "",
       false,
       {"  Paired to:   ana@example.com", "  Device:      m1  (active)",
        "    →  zelvane --resurrect   enable On Startup (auto-start in background)"},
       {"--retire"}},
      {"a name without e-mail shows the uid; the host name last",
       "uid-0123456789",
       "dev-abcdefghij",
       {{"ownerDisplayName", "Ana"}, {"hostname", "h"}},
       "",
       false,
       {"  Paired to:   uid-0123…", "  Device:      h  (active)"},
       {"Ana"}},
      {"no store: prefixes",
       "uid-0123456789",
       "dev-abcdefghij",
       Record::object(),
       "",
       false,
       {"  Paired to:   uid-0123…", "  Device:      dev-abcd…  (active)"},
       {}},
      {"no device id: the not-paired branch",
       "uid-0123456789",
       "",
       full,
       "",
       true,
       {"  Device:      (none)", "  ⚠  Not paired yet — jobs will be ignored until this machine is paired."},
       {"--retire", "--unpair"}},
  };
  for (const auto& c : cases) {
    const std::string out = captured([&] {
      detail::banner_first_half_with(8001, c.uid, c.device, c.meta, c.battery);
      // Paired means both ids are known. In the last case the uid is set but the device is empty,
      // so the flag is false and the not-paired text appears, without `--retire` although
      // supervised is true.
      detail::banner_second_half_with(!c.uid.empty() && !c.device.empty(), c.supervised);
    });
    const Lines lines = log_tails(out);
    for (const auto& w : c.want)
      EXPECT_NE(std::find(lines.begin(), lines.end(), w), lines.end()) << c.what << ": " << w << "\n" << out;
    for (const auto& n : c.not_in) EXPECT_EQ(out.find(n), std::string::npos) << c.what << ": " << n << "\n" << out;
  }
}

}  // namespace
}  // namespace zv::serve
