#include "core/naming.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "testkit/testkit.hpp"

namespace zv::core {
namespace {

TEST(SafeName, Table) {
  struct Case {
    std::string topic;
    std::string want;
  };
  const std::string l49(49, 'a');
  const Case cases[] = {
      {"", ""},
      {"  ?!  ... ", ""},
      {"Hello, world!", "Hello_world"},
      {"  padded topic  ", "padded_topic"},
      {"__under__score__", "under__score"},
      {"-edge hyphens-", "-edge_hyphens-"},
      {"a - b", "a_-_b"},
      {"Ünïcödé 東京 2024", "Ünïcödé_東京_2024"},
      {"rocket \U0001F680 launch", "rocket_launch"},
      {"MiXeD CaSe", "MiXeD_CaSe"},
      {l49 + " b", l49 + "_"},
      {std::string(60, 'z'), std::string(50, 'z')},
      {"Ωμέγα" + std::string(60, 'x'), "Ωμέγα" + std::string(45, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_name(c.topic), c.want) << c.topic;
  EXPECT_EQ(safe_name("one two three", 5), "one_t");
}

TEST(Tracks, ArmedUnsetAndRearmed) {
  clear_tracks();
  EXPECT_FALSE(_tracks_dir());
  init_tracks("My_topic_20260101_120000");
  auto t = _tracks_dir();
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->is_relative());
  EXPECT_EQ(t->filename().string(), "My_topic_20260101_120000");
  EXPECT_FALSE(std::filesystem::exists(*t));
  init_tracks("next_run");
  EXPECT_EQ(_tracks_dir()->filename().string(), "next_run");
  clear_tracks();
  EXPECT_FALSE(_tracks_dir());
}

TEST(Tracks, ReadFromOtherThreadsWhileArmed) {
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      auto t = _tracks_dir();
      if (t) {
        EXPECT_FALSE(t->filename().empty());
      }
    }
  });
  for (int i = 0; i < 2000; ++i) {
    init_tracks("run_" + std::to_string(i));
    clear_tracks();
  }
  done = true;
  reader.join();
}

TEST(AgentKey, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"Phase 1", "chatgpt"},
      {"phase1", "chatgpt"},
      {"Brief", "chatgpt"},
      {"ChatGPT", "chatgpt"},
      {"Gemini", "gemini"},
      {"CLAUDE", "claude"},
      {"NotebookLM", "notebooklm"},
      {"Notebook LM", "notebooklm"},
      {"System", "system"},
      {"", "system"},
      {"Research Brief", "researchbrief"},
      {"Some Other Agent", "someotheragent"},
      {"tab\tkept", "tab\tkept"},
      {" gemini ", "gemini"},
  };
  for (const auto& [label, key] : cases) EXPECT_EQ(normalize_agent_key(label), key) << label;
}

}  // namespace
}  // namespace zv::core
