// The device configuration file: every loader's rules and caches, the writers' form, the
// lock between concurrent writers and what happens to a file that does not parse.
#include "core/device_config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <future>
#include <thread>

#include "../core/capture.hpp"
#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "core/regex.hpp"
#include "testkit/testkit.hpp"

namespace zv::core {
namespace {

namespace fs = std::filesystem;
using core::test::captured;

// The device id and paired uid caches outlive a single test, so they are emptied on both sides of
// each one; otherwise a value cached earlier would answer in place of the file under test.
class DeviceConfigTest : public testkit::HomeTest {
 protected:
  void SetUp() override {
    core::_init_paths();
    _device_id.reset();
    _device_paired_uid.reset();
  }
  void TearDown() override {
    _device_id.reset();
    _device_paired_uid.reset();
  }
  const fs::path& cfg() const { return core::RESEARCH_CONFIG_PATH; }
  void write_cfg(const std::string& text) {
    fs::create_directories(cfg().parent_path());
    core::write_file_in_place(cfg(), text);
  }
  // The placeholder keeps a missing file distinct from an empty one in comparisons.
  std::string read_cfg() const { return core::read_file(cfg()).value_or("<missing>"); }
  // Text that does not parse, the missing-file placeholder included, comes back as a default
  // Record, so tests about broken files compare `read_cfg` instead.
  Record cfg_record() const { return core::parse_record(read_cfg()).value_or(Record()); }
};

// Keeps the permission bits and drops the file type. If the stat fails, the failure is recorded
// and the zeroed struct gives mode 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// --- loaders -------------------------------------------------------------------------------

struct TextLoaderCase {
  const char* name;
  std::optional<std::string> file;  // none: no file
  std::optional<std::string> want;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter; without it
// a failure would print the struct as raw bytes.
void PrintTo(const TextLoaderCase& c, std::ostream* os) { *os << c.name; }

class TextLoaderTest : public DeviceConfigTest,
                       public ::testing::WithParamInterface<TextLoaderCase> {};

// Runs one rule against three loaders by putting the loader's own key in place of KEY in the file
// text, so a rule that holds for one but not the others shows up under its key.
TEST_P(TextLoaderTest, DeviceIdPairedUidAndPollSecretReadTheSameWay) {
  const auto& c = GetParam();
  struct Loader {
    const char* key;
    std::function<std::optional<std::string>()> load;
  };
  const Loader loaders[] = {{"deviceId", load_device_id},
                            {"pairedUid", load_paired_uid},
                            {"pollSecret", load_poll_secret}};
  for (const auto& l : loaders) {
    SCOPED_TRACE(l.key);
    // Emptying the caches and removing the file before each loader makes the result depend on this
    // case's text alone.
    _device_id.reset();
    _device_paired_uid.reset();
    std::error_code ec;
    fs::remove(cfg(), ec);
    if (c.file) {
      std::string text = *c.file;
      // The search restarts from the beginning after each replacement. It ends because none of the
      // three key names contains "KEY"; a key that did would loop forever.
      for (size_t at; (at = text.find("KEY")) != std::string::npos;) text.replace(at, 3, l.key);
      write_cfg(text);
    }
    EXPECT_EQ(l.load(), c.want);
  }
}

// Text is trimmed before the emptiness check, so three blanks count as no value. A number is not
// turned into text: 42 gives nothing. The case names become part of the test names, so they must
// be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, TextLoaderTest,
    ::testing::Values(TextLoaderCase{"no_file", std::nullopt, std::nullopt},
                      TextLoaderCase{"plain", R"({"KEY": "abc-123"})", "abc-123"},
                      TextLoaderCase{"trimmed", R"({"KEY": "  abc \t"})", "abc"},
                      TextLoaderCase{"empty", R"({"KEY": ""})", std::nullopt},
                      TextLoaderCase{"blank", R"({"KEY": "   "})", std::nullopt},
                      TextLoaderCase{"null", R"({"KEY": null})", std::nullopt},
                      TextLoaderCase{"missing_key", R"({"other": "x"})", std::nullopt},
                      TextLoaderCase{"not_a_string", R"({"KEY": 42})", std::nullopt},
                      TextLoaderCase{"broken_json", R"({"KEY": "abc")", std::nullopt},
                      TextLoaderCase{"empty_file", "", std::nullopt},
                      TextLoaderCase{"top_level_list", R"(["KEY"])", std::nullopt},
                      TextLoaderCase{"top_level_null", "null", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceConfigTest, DeviceIdCacheIsFilledByTheFirstNonEmptyReadOnly) {
  write_cfg(R"({"deviceId": ""})");
  EXPECT_EQ(load_device_id(), std::nullopt);
  write_cfg(R"({"deviceId": "first"})");
  EXPECT_EQ(load_device_id(), "first");  // an empty read left nothing cached
  write_cfg(R"({"deviceId": "second"})");
  EXPECT_EQ(load_device_id(), "first");  // the cache wins from now on
  fs::remove(cfg());
  EXPECT_EQ(load_device_id(), "first");
  // The uncached reader sees the file as it is.
  EXPECT_EQ(_config_device_id_uncached(), std::nullopt);
  write_cfg(R"({"deviceId": "third"})");
  EXPECT_EQ(_config_device_id_uncached(), "third");
  // Emptying the cache is what lets the cached loader see the file again; neither rewriting nor
  // removing the file did.
  _device_id.reset();
  EXPECT_EQ(load_device_id(), "third");
}

TEST_F(DeviceConfigTest, PairedUidCacheAndFailedReadsLeaveTheCacheAlone) {
  write_cfg(R"({"pairedUid": "u1"})");
  EXPECT_EQ(load_paired_uid(), "u1");
  // Without this reset the cached "u1" would be returned and the broken file would not be reached.
  _device_paired_uid.reset();
  write_cfg("{broken");
  EXPECT_EQ(load_paired_uid(), std::nullopt);
  // The failed read must not be remembered, or a later, repaired file would go unnoticed.
  EXPECT_EQ(_device_paired_uid.get(), std::nullopt);
}

// No reset stands between the two writes: a changed secret has to be picked up by the very next
// call, unlike the device id and paired uid.
TEST_F(DeviceConfigTest, PollSecretIsReadAfreshEachCall) {
  write_cfg(R"({"pollSecret": "s1"})");
  EXPECT_EQ(load_poll_secret(), "s1");
  write_cfg(R"({"pollSecret": "s2"})");
  EXPECT_EQ(load_poll_secret(), "s2");
}

// Valid JSON that is not an object, such as null, false or a list, is treated like a missing file,
// and an id that is a number is not converted.
TEST_F(DeviceConfigTest, UncachedDeviceIdRules) {
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {"not json", std::nullopt},
      {"null", std::nullopt},       {"false", std::nullopt},
      {"[1]", std::nullopt},        {R"({"deviceId": 7})", std::nullopt},
      {R"({})", std::nullopt},      {R"({"deviceId": "d1"})", "d1"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(cfg(), ec);
    if (c.file) write_cfg(*c.file);
    EXPECT_EQ(_config_device_id_uncached(), c.want) << c.file.value_or("<no file>");
  }
}

// The result is at least 1, whatever the file holds. Numbers are cut towards zero, so 2.9 gives 2,
// while text must be a whole number, with blanks around it allowed: " 4 " gives 4 but "3.5" falls
// back to 1. Zero and negative counts are raised to 1.
TEST_F(DeviceConfigTest, WorkerCountConversions) {
  struct Case {
    std::optional<std::string> file;
    int want;
  };
  const Case cases[] = {
      {std::nullopt, 1},
      {R"({})", 1},
      {R"({"workerCount": 3})", 3},
      {R"({"workerCount": "3"})", 3},
      {R"({"workerCount": " 4 "})", 4},
      {R"({"workerCount": 2.9})", 2},
      {R"({"workerCount": 0})", 1},
      {R"({"workerCount": -4})", 1},
      {R"({"workerCount": null})", 1},
      {R"({"workerCount": "abc"})", 1},
      {R"({"workerCount": "3.5"})", 1},
      {R"({"workerCount": []})", 1},
      {R"({"workerCount": true})", 1},
      {"{broken", 1},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(cfg(), ec);
    if (c.file) write_cfg(*c.file);
    EXPECT_EQ(load_worker_count(), c.want) << c.file.value_or("<no file>");
  }
}

// The environment is asked first, ignoring case and outer blanks: off, no, 0 and false disable,
// and other non-blank text enables, so "maybe" beats a false in the file. A blank or unset
// variable leaves it to the file, where the value's truthiness decides: 0, "" and [] disable, but
// the text "false" enables. A null, a missing file or a broken one means enabled.
TEST_F(DeviceConfigTest, SharerRehydrationPrecedence) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> file;
    bool want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {" OFF ", R"({"enableSharerRehydration": true})", false},
      {"no", std::nullopt, false},
      {"0", std::nullopt, false},
      {"False", std::nullopt, false},
      {"maybe", R"({"enableSharerRehydration": false})", true},
      {"   ", R"({"enableSharerRehydration": false})", false},  // blank defers to the file
      {"", R"({"enableSharerRehydration": false})", false},
      {std::nullopt, R"({"enableSharerRehydration": "false"})", true},  // a non-empty string
      {std::nullopt, R"({"enableSharerRehydration": 0})", false},
      {std::nullopt, R"({"enableSharerRehydration": ""})", false},
      {std::nullopt, R"({"enableSharerRehydration": []})", false},
      {std::nullopt, R"({"enableSharerRehydration": {"a": 1}})", true},
      {std::nullopt, R"({"enableSharerRehydration": null})", true},
      {std::nullopt, "{broken", true},
  };
  for (const auto& c : cases) {
    testkit::ScopedEnv env("ENABLE_SHARER_REHYDRATION", c.env);
    std::error_code ec;
    fs::remove(cfg(), ec);
    if (c.file) write_cfg(*c.file);
    EXPECT_EQ(_sharer_rehydration_enabled(), c.want)
        << "env=" << c.env.value_or("<unset>") << " file=" << c.file.value_or("<none>");
  }
}

// --- writers -------------------------------------------------------------------------------

TEST_F(DeviceConfigTest, FreshPairingWritesTheFileFormOwnerOnly) {
  save_user_mode_state("dev-1", "uid-\xc3\xa9", "secret");
  EXPECT_EQ(
      read_cfg(),
      "{\n  \"authMode\": \"user\",\n  \"deviceId\": \"dev-1\",\n  \"pairedUid\": \"uid-\\u00e9\",\n"
      "  \"pollSecret\": \"secret\"\n}");
  EXPECT_EQ(mode_of(cfg()), 0600u);
  EXPECT_EQ(mode_of(core::_STATE_DIR), 0700u);
  EXPECT_EQ(_device_id.get(), "dev-1");
  EXPECT_EQ(_device_paired_uid.get(), "uid-\xc3\xa9");
  // No temporary file is left beside it.
  for (const auto& e : fs::directory_iterator(core::_STATE_DIR)) {
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST_F(DeviceConfigTest, WritersKeepOtherKeysInTheirPlace) {
  write_cfg(R"({"workerCount": 2, "extra": {"x": [1]}, "deviceId": "old"})");
  // An existing key is overwritten where it stands and new keys are appended, so "deviceId" stays
  // third here and "authMode" comes after it, the reverse of a fresh file.
  save_user_mode_state("new", "u", "s");
  EXPECT_EQ(
      cfg_record().dump(),
      R"({"workerCount":2,"extra":{"x":[1]},"deviceId":"new","authMode":"user","pairedUid":"u","pollSecret":"s"})");
  save_worker_count(0);  // no caller can switch off the only worker
  EXPECT_EQ(cfg_record()["workerCount"], 1);
  save_worker_count(5);
  EXPECT_EQ(cfg_record()["workerCount"], 5);
  EXPECT_EQ(cfg_record()["pollSecret"], "s");
  // The test helper created this file without asking for a mode, so the owner-only mode has to
  // come from the writers.
  EXPECT_EQ(mode_of(cfg()), 0600u);
}

TEST_F(DeviceConfigTest, SaveDeviceConfigSetsOnlyWhatItIsGiven) {
  write_cfg(R"({"deviceId": "keep", "pairedUid": "keep-u"})");
  save_device_config(std::nullopt, std::string("u2"));
  EXPECT_EQ(cfg_record()["deviceId"], "keep");
  EXPECT_EQ(cfg_record()["pairedUid"], "u2");
  EXPECT_EQ(_device_paired_uid.get(), "u2");
  // The cache follows what was passed in, not what the file holds: "keep" stays in the file but is
  // not loaded into the cache by this write.
  EXPECT_EQ(_device_id.get(), std::nullopt);
  save_device_config(std::string(""), std::nullopt);  // an empty text is no value
  EXPECT_EQ(cfg_record()["deviceId"], "keep");
  fs::remove(cfg());
  save_device_config();  // written even when nothing is given
  EXPECT_EQ(read_cfg(), "{}");
}

TEST_F(DeviceConfigTest, ClearPairedUid) {
  // Without the key the file is not even rewritten.
  write_cfg(R"({"deviceId": "d"})");
  struct stat before {};
  ASSERT_EQ(::stat(cfg().c_str(), &before), 0);
  // The cached uid must go even when the file has no such key, or the device would go on reporting
  // a pairing from memory.
  _device_paired_uid.set("cached");
  clear_paired_uid();
  struct stat after {};
  ASSERT_EQ(::stat(cfg().c_str(), &after), 0);
  // A replacement moved into place would have a different inode number, so equal numbers show the
  // file was left alone even if its text would have been the same.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(_device_paired_uid.get(), std::nullopt);

  write_cfg(R"({"pairedUid": "u", "deviceId": "d"})");
  clear_paired_uid();
  EXPECT_EQ(cfg_record().dump(), R"({"deviceId":"d"})");

  // Broken file: nothing written, nothing thrown; no file: nothing at all.
  write_cfg("{broken");
  clear_paired_uid();
  EXPECT_EQ(read_cfg(), "{broken");
  fs::remove(cfg());
  clear_paired_uid();
  EXPECT_FALSE(fs::exists(cfg()));
}

// Clearing reports its failure as a log line and returns, so its callers need no handler, while
// saving must let the caller know that nothing was stored.
TEST_F(DeviceConfigTest, ClearPairedUidLogsAFailureToWriteAndReturns) {
  write_cfg(R"({"pairedUid": "u"})");
  fs::create_directories(detail::config_lock_path());  // the lock cannot be opened, even by root
  std::string out = captured([] { clear_paired_uid(); });
  EXPECT_NE(out.find("[WARN] Could not clear pairedUid from config: "), std::string::npos) << out;
  EXPECT_EQ(cfg_record()["pairedUid"], "u");
  // The other writers raise instead.
  EXPECT_ANY_THROW(save_worker_count(2));
}

// Covers two kinds of bad file for each writer: text cut off before its closing brace, and valid
// JSON whose top level is a list. Both must be copied aside byte for byte before the new record is
// written.
TEST_F(DeviceConfigTest, AFileThatDoesNotParseIsKeptBeforeAWriterReplacesIt) {
  struct Writer {
    const char* name;
    std::function<void()> write;
    const char* key;  // the key it sets
  };
  const Writer writers[] = {
      {"save_user_mode_state", [] { save_user_mode_state("d", "u", "s"); }, "deviceId"},
      {"save_device_config", [] { save_device_config(std::string("d")); }, "deviceId"},
      {"save_worker_count", [] { save_worker_count(2); }, "workerCount"},
  };
  const char* bad_files[] = {R"({"deviceId": "precious", "pollSecret": "s3cret")", "[1, 2]"};
  for (const auto& w : writers) {
    for (const char* bad : bad_files) {
      SCOPED_TRACE(std::string(w.name) + " on " + bad);
      std::error_code ec;
      // Removing the copy left by the previous round ensures that the one found below was made by
      // this writer from this text.
      fs::remove(detail::config_corrupt_path(), ec);
      write_cfg(bad);
      std::string out = captured(w.write);
      EXPECT_EQ(core::read_file(detail::config_corrupt_path()), std::string(bad));
      // The copy can hold the poll secret, so it needs the same owner-only mode as the
      // configuration itself.
      EXPECT_EQ(mode_of(detail::config_corrupt_path()), 0600u);
      EXPECT_NE(out.find("[WARN] [config] "), std::string::npos) << out;
      EXPECT_NE(out.find("research_config.json.corrupt"), std::string::npos) << out;
      EXPECT_TRUE(cfg_record().contains(w.key));
    }
  }
  // A file that parses makes no copy.
  std::error_code ec;
  fs::remove(detail::config_corrupt_path(), ec);
  write_cfg(R"({"deviceId": "fine"})");
  std::string out = captured([] { save_worker_count(3); });
  EXPECT_FALSE(fs::exists(detail::config_corrupt_path()));
  EXPECT_EQ(out, "");
}

// A configuration that exists but cannot be read may hold the pairing: every writer refuses,
// names the read that failed, and leaves the file as it was. Here its name leads to a folder,
// whose read fails as an I/O error does (a file without read permission, unless run as root).
TEST_F(DeviceConfigTest, AFileThatCannotBeReadIsNeverWrittenOver) {
  const fs::path real = core::_STATE_DIR / "real_config";
  fs::create_directories(real);
  fs::create_directories(cfg().parent_path());
  // `save_device_config` appears twice because setting the id and setting the uid must both
  // refuse.
  const std::function<void()> writers[] = {
      [] { save_user_mode_state("d", "u", "s"); },
      [] { save_device_config(std::string("d")); },
      [] { save_device_config(std::nullopt, std::string("u")); },
      [] { save_worker_count(2); },
  };
  for (const auto& write : writers) {
    std::error_code ec;
    // Removes the link itself and not the folder it leads to, so the same target serves the next
    // writer.
    fs::remove(cfg(), ec);
    fs::create_directory_symlink(real, cfg());
    try {
      write();
      ADD_FAILURE() << "the write went through";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("cannot read " + cfg().string() + " (read: Is a directory)"),
                std::string::npos)
          << e.what();
    }
    // A writer that moved a new file into place would have replaced the link, so finding it with
    // its old target shows that nothing was written.
    EXPECT_TRUE(fs::is_symlink(cfg()));
    EXPECT_EQ(fs::read_symlink(cfg()), real);
    EXPECT_FALSE(fs::exists(detail::config_corrupt_path()));
  }
  // Root reads files regardless of their permission bits, so this half would not fail as expected
  // there.
  if (::geteuid() != 0) {
    // The link has to go first, because writing through it would hit the folder.
    fs::remove(cfg());
    write_cfg(R"({"deviceId": "d", "pairedUid": "u", "pollSecret": "s"})");
    fs::permissions(cfg(), fs::perms::none);
    EXPECT_ANY_THROW(save_worker_count(2));
    // Read permission must be back before the comparison, or `read_cfg` could not return the
    // content.
    fs::permissions(cfg(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_cfg(), R"({"deviceId": "d", "pairedUid": "u", "pollSecret": "s"})");
  }
}

TEST_F(DeviceConfigTest, AWriterWaitsForTheLockHeldByAnotherProcess) {
  // This first save also leaves the lock file behind, which the open below relies on, as it does
  // not create one.
  save_worker_count(1);
  int fd = ::open(detail::config_lock_path().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // An flock lock belongs to the open file description, so this separate open blocks a writer in
  // the same process just as another process would.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto done = std::async(std::launch::async, [] { save_worker_count(7); });
  // A timeout means the writer is still waiting after 300 ms; the file must also still hold the
  // old count, so the wait comes before the write.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(cfg_record()["workerCount"], 1);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  // Waits for the writer to finish and rethrows what it threw, so the file is read after the write
  // is complete.
  done.get();
  EXPECT_EQ(cfg_record()["workerCount"], 7);
}

// Three writers each set a different key of the same file. If one read the file before another's
// write and wrote after it, that other key would vanish. The barrier releases them together, and
// the rounds give such an overlap many chances to occur.
TEST_F(DeviceConfigTest, ConcurrentWritersKeepEachOthersKeys) {
  for (int round = 0; round < 25; ++round) {
    std::error_code ec;
    // Starting without a file means that a key found afterwards was written in this round.
    fs::remove(cfg(), ec);
    std::barrier start(3);
    std::thread a([&] {
      start.arrive_and_wait();
      save_device_config(std::string("dev-") + std::to_string(round));
    });
    std::thread b([&] {
      start.arrive_and_wait();
      save_device_config(std::nullopt, std::string("uid"));
    });
    std::thread c([&] {
      start.arrive_and_wait();
      // The count starts at 2, so it cannot be mistaken for the default of 1, and it changes with
      // the round.
      save_worker_count(round + 2);
    });
    a.join();
    b.join();
    c.join();
    Record r = cfg_record();
    ASSERT_EQ(r.value("deviceId", ""), "dev-" + std::to_string(round)) << r.dump();
    ASSERT_EQ(r.value("pairedUid", ""), "uid") << r.dump();
    ASSERT_EQ(r.value("workerCount", 0), round + 2) << r.dump();
  }
}

TEST_F(DeviceConfigTest, AFailedWriteKeepsThePreviousFile) {
  write_cfg(R"({"deviceId": "d"})");
  fs::path target = core::_STATE_DIR / "sub" / "x.json";
  fs::create_directories(target);  // a folder where the file should go: the rename fails
  fs::create_directories(target / "inside");
  EXPECT_ANY_THROW(_atomic_write_json(target, Record{{"a", 1}}));
  // Nothing but the folder may remain here: the temporary file has to be cleaned up when the
  // rename fails.
  for (const auto& e : fs::directory_iterator(target.parent_path())) {
    EXPECT_EQ(e.path().filename(), "x.json");
  }
  EXPECT_EQ(read_cfg(), R"({"deviceId": "d"})");
}

// --- device ids and migration ----------------------------------------------------------------

TEST(DeviceIdHostPart, Rules) {
  struct Case {
    const char* host;
    const char* want;
  };
  // The host is lowercased, characters outside a-z, 0-9 and "-" become "-", outer dashes are
  // stripped, and the result is cut to 30 characters. Stripping comes before the cut: in the last
  // case 29 letters and digits are followed by a dash as the 30th, which stays. If nothing is
  // left, the part is "device".
  const Case cases[] = {
      {"My_Mac.local", "my-mac-local"},
      {"___", "device"},
      {"", "device"},
      {"-edge-", "edge"},
      {"caf\xc3\xa9-box", "caf--box"},  // one "-" per character, not per byte
      {"a234567890b234567890c234567890d2345", "a234567890b234567890c234567890"},
      {"abcdefghijklmnopqrstuvwxyz0123-.x", "abcdefghijklmnopqrstuvwxyz0123"},
      {"abcdefghijklmnopqrstuvwxyz012.-x",
       "abcdefghijklmnopqrstuvwxyz012-"},  // the cut may end in "-"
  };
  for (const auto& c : cases) EXPECT_EQ(detail::device_id_host_part(c.host), c.want) << c.host;
}

TEST_F(DeviceConfigTest, GenerateDeviceIdSavesANewId) {
  std::string id = generate_device_id();
  // The shape is the host part of up to 30 characters, a dash and six hexadecimal digits.
  static const core::Regex shape("^[a-z0-9-]{1,30}-[0-9a-f]{6}$");
  EXPECT_TRUE(shape.full_match(id)) << id;
  EXPECT_EQ(cfg_record()["deviceId"], id);
  EXPECT_EQ(_device_id.get(), id);
  // A second call makes a new id although one is already saved and cached; it does not return the
  // stored one.
  EXPECT_NE(generate_device_id(), id);
}

TEST_F(DeviceConfigTest, MigrationMovesOnlyWhatTheStateFolderLacks) {
  testkit::TempDir old_dir;
  core::write_file_in_place(old_dir.path() / "research_config.json", R"({"deviceId": "old"})");
  core::write_file_in_place(old_dir.path() / "pipe_config.json", "{}");
  core::write_file_in_place(old_dir.path() / "run_analytics.json", R"({"runs": []})");
  // The state folder already has this one of the three files, so the old copy must neither
  // overwrite it nor be removed.
  write_cfg(R"({"deviceId": "current"})");
  std::string out = captured([&] { detail::migrate_state_from(old_dir.path()); });
  EXPECT_EQ(read_cfg(), R"({"deviceId": "current"})");
  EXPECT_TRUE(fs::exists(old_dir.path() / "research_config.json"));
  EXPECT_FALSE(fs::exists(old_dir.path() / "pipe_config.json"));
  EXPECT_EQ(core::read_file(core::_STATE_DIR / "run_analytics.json"), R"({"runs": []})");
  EXPECT_NE(out.find("[INFO] [migrate] moved pipe_config.json -> " + core::_STATE_DIR.string()),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("moved research_config.json"), std::string::npos);

  // The configuration moves when it is missing, and ends up owner-only; a second run is a no-op.
  fs::remove(cfg());
  ::chmod((old_dir.path() / "research_config.json").c_str(), 0644);
  detail::migrate_state_from(old_dir.path());
  EXPECT_EQ(read_cfg(), R"({"deviceId": "old"})");
  EXPECT_EQ(mode_of(cfg()), 0600u);
  // By now the old folder has none of the three files left, so there is nothing to move or log.
  EXPECT_EQ(captured([&] { detail::migrate_state_from(old_dir.path()); }), "");
  // The state folder itself as the old folder: nothing happens.
  EXPECT_EQ(captured([&] { detail::migrate_state_from(core::_STATE_DIR); }), "");
}

// The disk cannot confirm the flush: the file is written all the same, where an ordinary
// atomic write reports the failure and leaves nothing behind.
TEST_F(DeviceConfigTest, AFailedFsyncAloneDoesNotLoseTheWrite) {
  // Replaces the flush for the length of the test. The destructor puts the real one back even if
  // something throws, so later tests are unaffected. The unary plus turns the lambda into the
  // plain function pointer that the hook takes.
  struct FailingFsync {
    FailingFsync() {
      detail::set_fsync_for_tests(+[](int) {
        // A failing system call is expected to leave its reason in errno, so the fake sets it as
        // well as returning -1.
        errno = EIO;
        return -1;
      });
    }
    ~FailingFsync() { detail::set_fsync_for_tests(nullptr); }
  } failing;
  // A folder of its own keeps unrelated state files out of the listing below. The test does not
  // create it, so the first write has to.
  fs::path dir = fs::path(std::getenv("HOME")) / "cfg";
  fs::path path = dir / "research_config.json";
  EXPECT_NO_THROW(_atomic_write_json(path, Record{{"deviceId", "dev-1"}}));
  EXPECT_EQ(read_file(path), "{\n  \"deviceId\": \"dev-1\"\n}");
  EXPECT_THROW(write_file_atomic(dir / "other.json", "x"), std::system_error);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Neither the file whose write threw nor a temporary file from either write may remain.
  EXPECT_EQ(names, std::vector<std::string>{"research_config.json"});
}

}  // namespace
}  // namespace zv::core
