// The run checkpoint and the resume decision: the record's keys and their order, the run-state
// keys a caller can override, reading back what a crash may have left, and the rules of the
// decision with their size edges.
#include "run/checkpoint.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "control/runtime.hpp"
#include "control/tier_escalation.hpp"
#include "core/fileio.hpp"
#include "testkit/records.hpp"
#include "testkit/testkit.hpp"

namespace zv::run {
namespace {

namespace fs = std::filesystem;
using Keys = std::vector<std::string>;

// The members are public because the set-up lambdas of the resume table reach them through a
// Checkpoint&. Those lambdas sit in a class derived from this one, and C++ does not let a derived
// class use protected members through a reference to its base.
class Checkpoint : public testkit::HomeTest {
 public:
  void SetUp() override {
    control::_runtime.reset();
    dir = home() / "queues" / "Topic_20250101_101010";
    fs::create_directories(dir);
  }
  void TearDown() override { control::_runtime.reset(); }
  // Writes exactly `bytes` characters, since several resume rules turn on a file's size; 0 gives
  // an empty file. The content is a row of x, so a .json file made this way is present but does
  // not parse.
  void put(const std::string& rel, size_t bytes) const {
    fs::create_directories((dir / rel).parent_path());
    core::write_file_atomic(dir / rel, std::string(bytes, 'x'));
  }
  void put_text(const std::string& rel, const std::string& text) const {
    fs::create_directories((dir / rel).parent_path());
    core::write_file_atomic(dir / rel, text);
  }
  // Parses the file directly instead of through load_checkpoint, so that a fault in loading cannot
  // hide one in saving. It throws when no checkpoint was written.
  Record saved() const { return Record::parse(core::read_file(dir / "checkpoint.json").value()); }

  fs::path dir;
};

TEST_F(Checkpoint, CallerFieldsThenTheRunStateKeys) {
  // The three run-state keys are taken from the process when the checkpoint is saved, so their
  // sources are filled first.
  control::_runtime.agent_states = {{"chatgpt", {{"status", "done"}}}};
  control::_runtime.last_event_id.set("17_phase_complete");
  control::get_tier_escalation("submit", "Claude")->record("cua", "no button");

  save_checkpoint(dir, 3,
                  {{"topic", "Tiny ü topic"}, {"brief_url", "https://c.test/1"},
                   {"notebook_url", "https://n.test/2"}, {"audio_path", ""},
                   {"audio_overview_url", "https://a.test/3"}});
  Record cp = saved();
  // The order is part of the contract: the two fixed keys, then the caller's fields as given, then
  // the run state.
  EXPECT_EQ(testkit::keys_of(cp),
            (Keys{"last_completed_phase", "timestamp", "topic", "brief_url", "notebook_url",
                  "audio_path", "audio_overview_url", "tier_escalation_history", "agent_states",
                  "last_event_id"}));
  EXPECT_EQ(cp["last_completed_phase"], 3);
  // An empty value from the caller is kept as it is, not dropped.
  EXPECT_EQ(cp["audio_path"], "");
  EXPECT_EQ(cp["tier_escalation_history"].size(), 1u);
  EXPECT_EQ(cp["agent_states"], control::_runtime.agent_states);
  EXPECT_EQ(cp["last_event_id"], "17_phase_complete");
  // Indented, ASCII escapes, the same bytes as the record's form.
  const std::string text = core::read_file(dir / "checkpoint.json").value();
  // Writing the parsed record out again must give the file byte for byte, which fixes key order,
  // indentation and escapes at once.
  EXPECT_EQ(text, core::dumps_indented(cp, 2));
  EXPECT_NE(text.find("\\u00fc"), std::string::npos);
  // Local time without a zone: "2025-03-01T14:05:09[.123456]".
  const std::string ts = cp["timestamp"];
  // The date takes the ten characters 0 to 9, so the T stands at index 10.
  EXPECT_EQ(ts[10], 'T');
  EXPECT_EQ(ts.find('+'), std::string::npos);

  // A caller's own run-state key and a field named like a fixed one win; the next
  // checkpoint replaces the whole file.
  save_checkpoint(dir, 1,
                  {{"topic", "t"}, {"last_event_id", "mine"}, {"last_completed_phase", 9}});
  cp = saved();
  EXPECT_EQ(cp["last_event_id"], "mine");
  // The call passed phase 1, but the caller's own field of that name says 9 and wins.
  EXPECT_EQ(cp["last_completed_phase"], 9);
  // Nothing is merged from the earlier checkpoint, so a caller has to pass whatever it wants to
  // keep.
  EXPECT_FALSE(cp.contains("notebook_url"));
  // An overridden fixed key keeps its first place, while the caller's last_event_id stands among
  // the caller's fields, ahead of the run state.
  EXPECT_EQ(testkit::keys_of(cp), (Keys{"last_completed_phase", "timestamp", "topic",
                                        "last_event_id", "tier_escalation_history",
                                        "agent_states"}));
  EXPECT_EQ(load_checkpoint(dir), cp);
}

TEST_F(Checkpoint, LoadGivesNothingForWhatItCannotRead) {
  EXPECT_FALSE(load_checkpoint(dir));
  // An empty file, one cut off in the middle, valid JSON that is not an object, and plain text:
  // each gives no checkpoint and no exception.
  for (const char* text : {"", "{\"last_completed_phase\": 2", "[1, 2]", "not json"}) {
    put_text("checkpoint.json", text);
    EXPECT_FALSE(load_checkpoint(dir)) << text;
  }
  EXPECT_FALSE(load_checkpoint(dir / "absent"));
}

// Several rules lead to the same phase, so the text is compared as well: a brief and partial
// reports both give 2, the marker and links both give 3, and the text shows which rule decided.
TEST_F(Checkpoint, ResumeRules) {
  const std::string fresh = "Starting from Phase 0 (Init)";
  const std::string brief = "Brief exists — Phase 1 done, resuming from Phase 2";
  const std::string partial =
      "Phase 2 partial MDs present without completion marker — re-running Phase 2 (all agents)";
  const std::string marker = "Phase 2 complete marker present — resuming from Phase 3";
  const std::string links = "Links exist — resuming from Phase 3 (NotebookLM)";
  const std::string audio = "Audio exists — Phase 3 done, resuming from Phase 4 (YouTube)";
  const std::string youtube = "YouTube done — Phase 4 complete, FE will pick up Phase 5";
  struct Case {
    const char* what;
    std::function<void(Checkpoint&)> setup;
    int phase;
    std::string text;
  } cases[] = {
      {"an empty folder", [](Checkpoint&) {}, 0, fresh},
      {"a brief of 100 bytes", [](Checkpoint& t) { t.put("documents/brief.md", 100); }, 0, fresh},
      {"a brief of 101 bytes", [](Checkpoint& t) { t.put("documents/brief.md", 101); }, 2, brief},
      {"the older brief beside the folder",
       [](Checkpoint& t) { t.put("brief.md", 101); }, 2, brief},
      {"a small new brief hides the older one",
       [](Checkpoint& t) {
         // Once documents/brief.md exists the older place is not consulted: its 10 bytes are too
         // few, and the 500 bytes of the other brief do not make up for that.
         t.put("documents/brief.md", 10);
         t.put("brief.md", 500);
       },
       0, fresh},
      {"an agent report of 100 bytes",
       [](Checkpoint& t) { t.put("documents/chatgpt.md", 100); }, 0, fresh},
      {"an agent report of 101 bytes before the brief rule",
       [](Checkpoint& t) {
         // Both files pass the 100-byte edge, so this shows the order: the report rule is asked
         // before the brief rule.
         t.put("documents/chatgpt.md", 101);
         t.put("documents/brief.md", 101);
       },
       2, partial},
      {"a large brief alone is no report",
       [](Checkpoint& t) { t.put("documents/brief.md", 5000); }, 2, brief},
      {"a Markdown source of the user's is no report",
       [](Checkpoint& t) {
         // The name is listed in .p2_sources.json, which marks the file as the user's own; without
         // that its 5000 bytes would pass for an agent's report.
         t.put("documents/field-notes.md", 5000);
         t.put_text(".p2_sources.json", R"({"files": ["field-notes.md"], "attach_to_p2": false})");
       },
       0, fresh},
      {"a Markdown source beside the brief leaves phase 2 to begin",
       [](Checkpoint& t) {
         t.put("documents/field-notes.md", 5000);
         t.put("documents/brief.md", 101);
         t.put_text(".p2_sources.json", R"({"files": ["field-notes.md"], "attach_to_p2": false})");
       },
       2, brief},
      {"a report beside a Markdown source",
       [](Checkpoint& t) {
         // gemini.md is not in the list, so it still counts as a report although another Markdown
         // file is excluded.
         t.put("documents/field-notes.md", 5000);
         t.put("documents/gemini.md", 101);
         t.put_text(".p2_sources.json", R"({"files": ["field-notes.md"]})");
       },
       2, partial},
      {"a report that is not Markdown",
       [](Checkpoint& t) { t.put("documents/source.pdf", 5000); }, 0, fresh},
      {"the phase 2 marker", [](Checkpoint& t) { t.put("phase2_complete.marker", 0); }, 3, marker},
      {"links before the marker",
       [](Checkpoint& t) {
         // The marker counts though it is empty, and links.json though its two bytes are not JSON:
         // here presence is enough.
         t.put("phase2_complete.marker", 0);
         t.put("links.json", 2);
       },
       3, links},
      {"audio on disk that the checkpoint never recorded",
       [](Checkpoint& t) {
         // No checkpoint names this audio, so it does not count as phase 3 done and the links
         // decide.
         t.put("podcasts/audio_overview.m4a", 1000);
         t.put("links.json", 2);
       },
       3, links},
      {"a partial download alone", [](Checkpoint& t) { t.put("podcasts/x.crdownload", 10); },
       0, fresh},
      {"recorded audio that the transcode renamed",
       [](Checkpoint& t) {
         // The checkpoint names the .m4a but the disk holds the .mp3; a recorded path that is gone
         // is still accepted when podcasts/ holds the audio under its new extension.
         t.put("podcasts/audio_overview.mp3", 1000);
         t.put_text("checkpoint.json",
                    R"({"audio_path": ")" + (t.dir / "podcasts/audio_overview.m4a").string() + R"("})");
       },
       4, audio},
      {"recorded audio that exists",
       [](Checkpoint& t) {
         // A recorded path that exists is enough, even outside podcasts/.
         t.put("elsewhere/a.mp3", 10);
         t.put_text("checkpoint.json", R"({"audio_path": ")" + (t.dir / "elsewhere/a.mp3").string() + R"("})");
       },
       4, audio},
      {"recorded audio deleted, an empty podcasts folder",
       [](Checkpoint& t) {
         // Here the recorded file is gone and podcasts/ has nothing to stand in for it, so the
         // decision falls back to the marker.
         fs::create_directories(t.dir / "podcasts");
         t.put("phase2_complete.marker", 0);
         t.put_text("checkpoint.json", R"({"audio_path": "/nonexistent/a.mp3"})");
       },
       3, marker},
      {"a YouTube link",
       [](Checkpoint& t) { t.put_text("checkpoint.json", R"({"youtube_url": "https://y.test/v"})"); },
       5, youtube},
      {"a malformed checkpoint",
       [](Checkpoint& t) {
         // The closing brace is missing, so the link inside must not be used; the checkpoint
         // counts as absent and the links decide.
         t.put_text("checkpoint.json", R"({"youtube_url": "https://y.test/v")");
         t.put("links.json", 2);
       },
       3, links},
      {"delivered, whatever else is there",
       [](Checkpoint& t) {
         // A completed delivery comes before the YouTube link, which alone would give 5, and the
         // links, which would give 3.
         t.put_text("delivery.json", R"({"status": "completed"})");
         t.put_text("checkpoint.json", R"({"youtube_url": "https://y.test/v"})");
         t.put("links.json", 2);
       },
       6, "Pipeline already complete"},
      {"delivery in another state",
       [](Checkpoint& t) {
         // A status other than "completed" settles nothing, and the remaining rules are asked as
         // usual.
         t.put_text("delivery.json", R"({"status": "paused"})");
         t.put("links.json", 2);
       },
       3, links},
      {"an unreadable delivery record",
       [](Checkpoint& t) {
         t.put_text("delivery.json", "{");
         t.put("documents/brief.md", 101);
       },
       2, brief},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty folder; a delivery.json or checkpoint left from an earlier
    // one would outrank the files of the next.
    fs::remove_all(dir);
    fs::create_directories(dir);
    c.setup(*this);
    EXPECT_EQ(detect_resume_phase(dir), std::make_pair(c.phase, c.text)) << c.what;
  }
}

}  // namespace
}  // namespace zv::run
