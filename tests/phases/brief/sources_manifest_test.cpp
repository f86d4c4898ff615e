// The run's user-source manifest on disk: its states and exact bytes, the once-only decision,
// the reader's paths and what a tampered or corrupt manifest gets.
#include "phases/brief/sources_manifest.hpp"

#include <gmock/gmock.h>

#include <filesystem>

#include "core/fileio.hpp"
#include "core/naming.hpp"
#include "core/paths.hpp"
#include "tests/core/capture.hpp"
#include "testkit/testkit.hpp"

namespace zv::phases {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every test gets its own program directory below the temporary home, with one armed run whose
// directory and "documents" folder already exist.
class Manifest : public testkit::HomeTest {
 protected:
  void SetUp() override {
    core::_set_program_dir_for_tests(home() / "prog");
    run_dir = home() / "prog" / "queues" / "run_20260101_120000";
    fs::create_directories(run_dir / "documents");
    // A resume may name the run by a path; only its last part counts.
    core::init_tracks("run_20260101_120000");
  }
  // Both the armed run and the program directory are process-wide settings and are undone here for
  // the next test.
  void TearDown() override {
    core::clear_tracks();
    core::_set_program_dir_for_tests({});
  }
  fs::path manifest() const { return run_dir / ".p2_sources.json"; }
  std::string bytes() const { return core::read_file(manifest()).value_or("<none>"); }
  void document(const std::string& name) { core::write_file_in_place(run_dir / "documents" / name, "x"); }
  template <class F>
  std::vector<std::string> logged(F fn) {
    return core::test::log_tails(core::test::captured(fn));
  }
  fs::path run_dir;
};

TEST_F(Manifest, WithoutAnArmedRunNothingIsWrittenOrRead) {
  // The run's directory still exists, but no run is armed. Without one there is no manifest path,
  // and the writer, the finaliser and the reader must all do nothing, silently.
  core::clear_tracks();
  EXPECT_FALSE(_p2_run_dir());
  EXPECT_FALSE(_p2_sources_manifest_path());
  auto lines = logged([] {
    _write_user_sources_manifest({"src-a.pdf"});
    _finalize_p2_source_decision(true);
    EXPECT_THAT(_read_p2_source_paths(), IsEmpty());
  });
  EXPECT_THAT(lines, IsEmpty());
  EXPECT_FALSE(fs::exists(manifest()));
}

TEST_F(Manifest, GoesFromRecordedToDecidedOnceInItsOneLineAsciiForm) {
  EXPECT_EQ(*_p2_sources_manifest_path(), manifest());
  // The steps share one file and build on each other, so their order matters. The key "decided"
  // appears only with the finaliser, and later writes keep both it and the attach flag.
  struct Step {
    const char* name;
    std::function<void()> act;
    std::string bytes;
    std::vector<std::string> lines;
  } steps[] = {
      {"finalising before any write creates nothing", [] { _finalize_p2_source_decision(true); },
       "<none>", {}},
      {"the first write", [] { _write_user_sources_manifest({"src-a.pdf", "src-b.md"}); },
       R"({"files": ["src-a.pdf", "src-b.md"], "attach_to_p2": false})", {}},
      {"a second write appends only new names",
       [] { _write_user_sources_manifest({"src-b.md", "src-\xc3\xbc-\xf0\x9f\x98\x80.txt", "src-a.pdf"}); },
       R"({"files": ["src-a.pdf", "src-b.md", "src-\u00fc-\ud83d\ude00.txt"], "attach_to_p2": false})", {}},
      {"the decision", [] { _finalize_p2_source_decision(true); },
       R"({"files": ["src-a.pdf", "src-b.md", "src-\u00fc-\ud83d\ude00.txt"], "attach_to_p2": true, "decided": true})",
       {"[INFO] [p2-sources] 3 user source(s) flagged for P2 delivery"}},
      {"a later decision changes nothing", [] { _finalize_p2_source_decision(false); },
       R"({"files": ["src-a.pdf", "src-b.md", "src-\u00fc-\ud83d\ude00.txt"], "attach_to_p2": true, "decided": true})",
       {}},
      {"a write after the decision merges and keeps it", [] { _write_user_sources_manifest({"src-c.md"}); },
       R"({"files": ["src-a.pdf", "src-b.md", "src-\u00fc-\ud83d\ude00.txt", "src-c.md"], "attach_to_p2": true, "decided": true})",
       {}},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(logged(s.act), s.lines);
    EXPECT_EQ(bytes(), s.bytes);
  }
}

TEST_F(Manifest, DecidesAgainstAttachingForAnEmptyListOrAFalseFirstCall) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    // The calls are made in order and the first one settles the matter: after false, a later true
    // has no effect. With an empty list even a first true is stored as false.
    std::vector<bool> calls;
    std::string bytes;
  } cases[] = {
      {"an empty list", {}, {true}, R"({"files": [], "attach_to_p2": false, "decided": true})"},
      {"a live phase 1 first", {"src-a.md"}, {false, true},
       R"({"files": ["src-a.md"], "attach_to_p2": false, "decided": true})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The writer merges into an existing manifest, so the previous case's file must go first.
    fs::remove(manifest());
    _write_user_sources_manifest(c.names);
    // The document is really there, so for the case that lists it the empty result can only come
    // from the decision.
    document("src-a.md");
    auto lines = logged([&] {
      for (bool attach : c.calls) _finalize_p2_source_decision(attach);
    });
    // The line about flagged sources is logged only when the decision is to attach.
    EXPECT_THAT(lines, IsEmpty());
    EXPECT_EQ(bytes(), c.bytes);
    EXPECT_THAT(_read_p2_source_paths(), IsEmpty());
  }
}

TEST_F(Manifest, ReaderGivesListedRegularFilesInOrderAndRejectsNamesLeadingOutOfDocuments) {
  document("src-b.md");
  document("src-a.pdf");
  fs::create_directories(run_dir / "documents" / "src-folder");
  core::write_file_in_place(home() / "secret.txt", "private");
  // The link's name looks harmless, but its target lies outside "documents"; the entry must be
  // refused for where it leads, not for how it is spelled.
  fs::create_symlink(home() / "secret.txt", run_dir / "documents" / "src-link.txt");
  // The manifest is written by hand to hold names of every kind. The additional key "note" must
  // not disturb the reader.
  core::write_file_in_place(
      manifest(),
      R"({"files": ["src-b.md", "src-gone.md", "src-folder", "../config.json", "sub/x.md", "..", ".", "src-link.txt", "src-a.pdf"], "attach_to_p2": true, "decided": true, "note": 1})");
  std::vector<std::string> paths;
  auto lines = logged([&] { paths = _read_p2_source_paths(); });
  const auto docs = run_dir / "documents";
  // The result follows the manifest's order, not the alphabet. The missing file and the folder are
  // left out without a word, whereas names that lead elsewhere each get a warning.
  EXPECT_THAT(paths, ElementsAre((docs / "src-b.md").string(), (docs / "src-a.pdf").string()));
  EXPECT_THAT(lines, ElementsAre("[WARN] [p2-sources] manifest entry rejected: ../config.json",
                                 "[WARN] [p2-sources] manifest entry rejected: sub/x.md",
                                 "[WARN] [p2-sources] manifest entry rejected: ..",
                                 "[WARN] [p2-sources] manifest entry rejected: .",
                                 "[WARN] [p2-sources] manifest entry rejected: src-link.txt"));
}

TEST_F(Manifest, ACorruptManifestIsReportedAndLeftAsItIs) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", "{\"files\": [\"src-a.md\""},
      {"not an object", "[1, 2]"},
      {"an entry that is not text (decided)",
       R"({"files": ["src-a.md", 7], "attach_to_p2": true, "decided": true})"},
  };
  document("src-a.md");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::write_file_in_place(manifest(), c.text);
    // The writer, the finaliser and the reader each meet the same corrupt file. None may throw or
    // replace it, so the bytes are compared after all three have run.
    auto w = logged([] { _write_user_sources_manifest({"src-b.md"}); });
    ASSERT_EQ(w.size(), 1u);
    EXPECT_THAT(w[0], ::testing::StartsWith("[WARN] [p2-sources] manifest write failed: "));
    auto f = logged([] { _finalize_p2_source_decision(true); });
    // The initial entry shows that the reader's empty list really overwrote the variable.
    std::vector<std::string> paths{"unset"};
    auto r = logged([&] { paths = _read_p2_source_paths(); });
    EXPECT_EQ(bytes(), c.text);
    EXPECT_THAT(paths, IsEmpty());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_THAT(r[0], ::testing::StartsWith("[WARN] [p2-sources] manifest read failed: "));
    // Only the third text contains this word. Its JSON is valid and already decided, so the
    // finaliser has nothing to do, while the writer and the reader still fail on the entry 7.
    if (c.text.find("decided") != std::string::npos) {
      EXPECT_THAT(f, IsEmpty());  // decided already: the finaliser stops before the entries
    } else {
      ASSERT_EQ(f.size(), 1u);
      EXPECT_THAT(f[0], ::testing::StartsWith("[WARN] [p2-sources] manifest finalize failed: "));
    }
  }
}

}  // namespace
}  // namespace zv::phases
