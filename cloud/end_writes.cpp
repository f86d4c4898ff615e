/*
 * Turns the end of a research into an outbox entry, and decides from the research's current
 * document whether that entry may be written. The entry's args carry the patch and its conditions,
 * which the rule reads back when it judges the entry. The senders put the entry first and then
 * wait for its outcome within a time bound.
 */
#include "cloud/end_writes.hpp"

#include <algorithm>
#include <mutex>

#include "cloud/research_doc.hpp"
#include "core/log_text.hpp"
#include "core/loop.hpp"
#include "core/record_fields.hpp"

namespace zv::cloud {

outbox::Verdict status_end_rule(const std::optional<Record>& doc, const outbox::Entry& e) {
  outbox::Verdict v;
  if (!doc || !doc->is_object()) {
    v.why_not = "the research is gone";
    return v;
  }
  const std::string status = core::text_at(*doc, research_field::status);
  // Set before the checks, so a refusal also reports the status it met.
  v.result = Record{{"found", status}};
  const Record& args = e.args;
  if (!args.value("over_final", false) && final_status(status)) {
    v.why_not = "the research is " + core::shown_form(status);
    return v;
  }
  // Applies even with `over_final`, which lifts only the check above. A missing or empty list
  // allows every status.
  if (args.contains("over") && args["over"].is_array() && !args["over"].empty()) {
    const auto& over = args["over"];
    if (std::find(over.begin(), over.end(), Record(status)) == over.end()) {
      v.why_not = "the research is " + core::shown_form(status) + ", not " + core::shown_form(over.front().get<std::string>());
      return v;
    }
  }
  Record patch = args.value("patch", Record::object());
  // Takes the phase from the document being judged, replacing any in the patch: with currentPhase
  // 4 and phase 2, both are written as 4.
  if (args.value("keep_phase", false)) {
    const int phase = shown_phase(*doc);
    patch[research_field::phase] = phase;
    patch[research_field::currentPhase] = phase;
    v.result["phase"] = phase;
  }
  v.patch = std::move(patch);
  return v;
}

bool final_status(const std::string& status) {
  return status_in(kGateFinished, status) || status == research_status::archived;
}

int shown_phase(const Record& doc) {
  // A value that isn't an integer is passed over, so a currentPhase of "3" falls through to
  // `phase`.
  for (const char* key : {research_field::currentPhase, research_field::phase})
    if (doc.is_object() && doc.contains(key) && doc[key].is_number_integer()) return doc[key].get<int>();
  return 0;
}

outbox::Entry status_end_entry(const std::string& uid, const std::string& rid, const StatusEnd& end) {
  static std::once_flag registered;
  // Makes sure the rule is registered before the first entry of this kind is handed out.
  std::call_once(registered, _init_end_writes);
  outbox::Entry e;
  e.kind = kStatusEndKind;
  e.uid = uid;
  e.rid = rid;
  e.what = end.what;
  e.args = Record{{"patch", end.patch}};
  if (!end.over.empty()) e.args["over"] = end.over;
  if (end.over_final) e.args["over_final"] = true;
  if (end.keep_phase) e.args["keep_phase"] = true;
  if (end.over_hand_over) e.args["over_hand_over"] = true;
  return e;
}

void _init_end_writes() { outbox::add_rule(kStatusEndKind, status_end_rule); }

std::optional<outbox::Ended> end_write_blocking(outbox::Entry entry, std::chrono::steady_clock::duration bound) {
  const std::uint64_t seq = outbox::put(std::move(entry));
  return outbox::wait(seq, bound);
}

asio::awaitable<std::optional<outbox::Ended>> end_write(outbox::Entry entry, std::chrono::steady_clock::duration bound) {
  // The lambda is mutable so that the captured entry can be moved on into the outbox.
  auto job = [entry = std::move(entry), bound]() mutable { return end_write_blocking(std::move(entry), bound); };
  co_return co_await core::run_blocking(std::move(job));
}

}  // namespace zv::cloud
