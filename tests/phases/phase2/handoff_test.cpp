// The phase 2 to phase 3 hand-off over a temporary run folder.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

#include "control/runtime.hpp"
#include "phases/phase2/handoff.hpp"
#include "tests/core/capture.hpp"
#include "testkit/testkit.hpp"

namespace zv::phases {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;

class Handoff : public ::testing::Test {
 protected:
  void SetUp() override { control::_runtime.reset(); }
  void TearDown() override { control::_runtime.reset(); }
  // A file of `bytes` bytes under documents/ (a folder when `bytes` is negative).
  void put(const std::string& name, int bytes) {
    const fs::path p = dir.path() / "documents" / name;
    fs::create_directories(bytes < 0 ? p : p.parent_path());
    if (bytes >= 0) std::ofstream(p, std::ios::binary) << std::string(static_cast<size_t>(bytes), 'x');
  }
  std::string doc(const std::string& name) const { return (dir.path() / "documents" / name).string(); }
  static NamedMap<AgentResult> results(std::initializer_list<std::pair<const char*, const char*>> rows) {
    NamedMap<AgentResult> out;
    for (const auto& [name, url] : rows) {
      AgentResult r;
      r.record = Record{{"status", "done"}};
      if (url) r.record["url"] = url;
      out.set(name, r);
    }
    return out;
  }
  testkit::TempDir dir;
};

TEST_F(Handoff, LinksAndFilesAsATable) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int>> files;
    std::optional<NamedMap<AgentResult>> results;
    Record shares;
    Record links;
    std::vector<std::string> want;
  };
  const auto three = results({{"ChatGPT", "https://chatgpt.com/c/1"}, {"Gemini", "https://gemini.google.com/app/2"},
                              {"Claude", "https://claude.ai/chat/3"}});
  std::vector<Case> cases = {
      {"no results: the scan alone",
       {{"src-notes.md", 40}},
       std::nullopt,
       Record::object(),
       Record::object(),
       {"src-notes.md"}},
      {"three reports over 100 bytes, in the order of the results; sources left out",
       {{"claude.md", 101}, {"chatgpt.md", 200}, {"gemini.md", 150}, {"src-notes.md", 400}},
       three,
       Record::object(),
       {{"ChatGPT", "https://chatgpt.com/c/1"}, {"Gemini", "https://gemini.google.com/app/2"},
        {"Claude", "https://claude.ai/chat/3"}},
       {"chatgpt.md", "gemini.md", "claude.md"}},
      {"a report of exactly 100 bytes beside a qualifying one",
       {{"chatgpt.md", 100}, {"claude.md", 101}},
       three,
       Record::object(),
       {{"ChatGPT", "https://chatgpt.com/c/1"}, {"Gemini", "https://gemini.google.com/app/2"},
        {"Claude", "https://claude.ai/chat/3"}},
       {"claude.md"}},
      {"a report of exactly 100 bytes alone: the scan takes it",
       {{"chatgpt.md", 100}},
       results({{"ChatGPT", nullptr}}),
       Record::object(),
       Record::object(),
       {"chatgpt.md"}},
      {"the share link wins; an empty share falls back to the conversation",
       {},
       results({{"ChatGPT", "https://chatgpt.com/c/1"}, {"Claude", "https://claude.ai/chat/3"}, {"Gemini", ""}}),
       {{"ChatGPT", {{"url", "https://chatgpt.com/share/9"}}}, {"Claude", {{"url", ""}}}},
       {{"ChatGPT", "https://chatgpt.com/share/9"}, {"Claude", "https://claude.ai/chat/3"}},
       {}},
      {"the scan's filters",
       {{"Brief.md", 500}, {"brief.txt", 500}, {"CONSOLIDATED.md", 500}, {"notes.PDF", 32}, {"short.md", 31},
        {"sub.md", -1}, {"image.png", 500}, {"Zeta.docx", 40}, {"alpha.txt", 40}},
       results({}),
       Record::object(),
       Record::object(),
       {"Zeta.docx", "alpha.txt", "notes.PDF"}},
      {"a display name with a blank", {{"chatgpt.md", 101}}, results({{"Chat GPT", nullptr}}), Record::object(),
       Record::object(), {"chatgpt.md"}},
  };
  for (auto& c : cases) {
    fs::remove_all(dir.path() / "documents");
    for (const auto& [name, bytes] : c.files) put(name, bytes);
    control::_runtime.agent_share_urls = c.shares;
    const NamedMap<AgentResult>* r = c.results ? &*c.results : nullptr;
    auto lines = core::test::log_tails(core::test::captured([&] { _build_phase2_to_phase3_handoff(r, dir.path()); }));
    std::vector<std::string> want;
    for (const auto& f : c.want) want.push_back(doc(f));
    EXPECT_EQ(control::_runtime.p2_links_for_p3, c.links) << c.what;
    EXPECT_EQ(control::_runtime.p2_md_files_for_p3.get<std::vector<std::string>>(), want) << c.what;
    EXPECT_THAT(lines, Contains("[INFO] [Phase 2\u21923 handoff] " + std::to_string(c.links.size()) + " links, " +
                                std::to_string(want.size()) + " files ready for NotebookLM"))
        << c.what;
    // A second call on the same inputs gives the same fields.
    const Record links = control::_runtime.p2_links_for_p3, files = control::_runtime.p2_md_files_for_p3;
    (void)core::test::captured([&] { _build_phase2_to_phase3_handoff(r, dir.path()); });
    EXPECT_EQ(control::_runtime.p2_links_for_p3, links) << c.what;
    EXPECT_EQ(control::_runtime.p2_md_files_for_p3, files) << c.what;
  }
}

TEST_F(Handoff, AMissingFolderIsNoErrorAndAFailureLeavesTheFieldsAsTheyWere) {
  auto r = results({{"ChatGPT", "https://chatgpt.com/c/1"}});
  (void)core::test::captured([&] { _build_phase2_to_phase3_handoff(&r, dir.path() / "absent"); });
  EXPECT_EQ(control::_runtime.p2_links_for_p3, (Record{{"ChatGPT", "https://chatgpt.com/c/1"}}));
  EXPECT_EQ(control::_runtime.p2_md_files_for_p3, Record::array());

  // A report whose status cannot be read (a link to itself): the error reaches the caller.
  control::_runtime.reset();
  fs::create_directories(dir.path() / "documents");
  fs::create_symlink("chatgpt.md", dir.path() / "documents" / "chatgpt.md");
  EXPECT_THROW(_build_phase2_to_phase3_handoff(&r, dir.path()), fs::filesystem_error);
  EXPECT_EQ(control::_runtime.p2_links_for_p3, Record::object());
  EXPECT_EQ(control::_runtime.p2_md_files_for_p3, Record::array());
}

}  // namespace
}  // namespace zv::phases
