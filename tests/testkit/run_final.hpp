// The one check of what a run left once it ended: the research final (or handed over, or
// waiting on a card the web app answers), neither "ongoing", "paused" nor "queued" with no run
// behind it, no card that no run hears, no restart text where no restart was, the run's own
// records agreeing with the research, its end announced once; and something to check at all.
//
// Call it after a run's end, with the research on the emulator and the run's folder (it reads
// them once this process's writes of that research have landed, testkit/writes.hpp):
//   testkit::expect_final(*db, cloud::research_doc_path(uid, rid), run_folder);
// or with the records a test has in hand (a terminal run has no research document):
//   testkit::expect_final(testkit::RunLeft{.meta = ..., .delivery = ..., .events = ...});
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/fileio.hpp"
#include "core/record.hpp"
#include "firebase/client.hpp"
#include "testkit/writes.hpp"

namespace zv::testkit {

// What a run left behind.
struct RunLeft {
  Record research = Record();  // the research document; null when the run had none
  Record meta = Record();      // the run folder's meta.json; null when there is none
  Record delivery = Record();  // its delivery.json; likewise
  std::vector<Record> events;  // the run's events, oldest first
};

// Who wrote the end: the run itself, or a worker's restart recovery (whose text says so).
enum class EndedBy { run, restart };

namespace detail {

inline std::string text(const Record& r, const char* key) {
  return r.is_object() && r.contains(key) && r[key].is_string() ? r[key].get<std::string>() : std::string();
}

// The cards the web app answers without a run: the crash card's Retry and the login pause's
// Retry start a resume.
inline bool answered_without_a_run(const Record& card) {
  const std::string id = text(card, "alert_id");
  return id.ends_with("_crash_loop") || id.ends_with("_login_interrupt");
}

inline Record json_in(const std::filesystem::path& file) {
  if (file.empty()) return Record();
  const auto body = core::read_file(file);
  if (!body) return Record();
  const auto parsed = core::parse_record(*body);
  return parsed ? *parsed : Record();
}

}  // namespace detail

inline void expect_final(const RunLeft& left, EndedBy by = EndedBy::run) {
  using detail::text;
  const Record& doc = left.research;
  const std::string status = text(doc, "status");
  const Record card = doc.is_object() ? doc.value("pendingDecision", Record()) : Record();
  const bool be_done = doc.is_object() && doc.value("beDone", Record()) == Record(true);
  const bool card_waits = card.is_object() && detail::answered_without_a_run(card);
  const std::string shown = doc.is_null() ? std::string("(no research document)") : doc.dump();

  if (doc.is_null() && left.meta.is_null() && left.delivery.is_null() && left.events.empty()) {
    ADD_FAILURE() << "nothing to check: no research document, no run records and no events";
    return;
  }
  if (status == "ongoing" && !be_done && !card_waits)
    ADD_FAILURE() << "the research is \"ongoing\" with no run behind it: " << shown;
  // A paused research waits for a run to hear its Resume, a queued one for a worker to take it:
  // once the run has ended, only a card the web app answers without a run takes it on.
  if ((status == "paused" || status == "queued") && !card_waits)
    ADD_FAILURE() << "the research is \"" << status << "\" with no run behind it and no card that waits: " << shown;
  if (!card.is_null() && !(card_waits && status == "ongoing"))
    ADD_FAILURE() << "the research carries a card no run hears: " << card.dump();
  if (by != EndedBy::restart)
    for (const char* key : {"summary", "lastError"})
      if (text(doc, key).find("Backend restarted") != std::string::npos)
        ADD_FAILURE() << "the research holds the restart text, but no restart ended it: " << shown;

  // The run's own records agree with a final research; without a research document (a
  // terminal run) they are the end, and only a card the user answers leaves them open.
  const bool final_status = !status.empty() && status != "ongoing" && status != "queued";
  bool card_raised = false;
  int stops = 0;
  bool discarded = false;
  for (const auto& e : left.events) {
    const std::string type = text(e, "type");
    const Record data = e.is_object() ? e.value("data", Record::object()) : Record::object();
    if (type == "pipeline_stopped") ++stops;
    if (type == "pipeline_complete" && text(data, "status") == "terminated_by_user_discard") discarded = true;
    if (type == "pipeline_error" && detail::answered_without_a_run(data)) card_raised = true;
  }
  const bool records_final = final_status || (doc.is_null() && !card_raised);
  for (const auto& [name, rec] : {std::pair<const char*, const Record&>{"meta.json", left.meta},
                                  std::pair<const char*, const Record&>{"delivery.json", left.delivery}}) {
    const std::string s = text(rec, "status");
    // A research that waits for its Resume ("paused_backend_restart") may find its folder
    // "paused", which the Resume sets going again; after a restart, as the run left it.
    const bool waits_for_resume =
        status == "paused_backend_restart" && (s == "paused" || (by == EndedBy::restart && s == "ongoing"));
    if (records_final && (s == "ongoing" || s == "paused") && !waits_for_resume)
      ADD_FAILURE() << name << " says \"" << s << "\" after the run's end: " << rec.dump() << "\nresearch: " << shown;
  }
  if (stops > 1) ADD_FAILURE() << "the run announced its end " << stops << " times (\"pipeline_stopped\")";
  if (discarded && stops > 0) ADD_FAILURE() << "a discarded run announced a stop beside its \"pipeline_complete\"";
}

// The same, reading the research at `research_path` (its events under it), once this process's
// writes of that research have landed, and the run folder's records (`run_folder` may be empty,
// or name no folder, when the run made none).
inline void expect_final(firebase::FirestoreClient& db, const std::string& research_path,
                         const std::filesystem::path& run_folder, EndedBy by = EndedBy::run) {
  // What this process wrote of this research has landed (the path's last part is its id).
  EXPECT_TRUE(drain_writes_of(research_path.substr(research_path.rfind('/') + 1)));
  RunLeft left;
  const auto snap = db.document(research_path).get();
  if (snap.exists()) left.research = snap.data();
  for (auto& s : db.collection(research_path + "/pipeline_events").order_by("seq").get()) left.events.push_back(s.data());
  if (!run_folder.empty()) {
    left.meta = detail::json_in(run_folder / "meta.json");
    left.delivery = detail::json_in(run_folder / "delivery.json");
  }
  expect_final(left, by);
}

}  // namespace zv::testkit
