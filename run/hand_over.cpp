#include "run/hand_over.hpp"

#include <chrono>

#include "cloud/end_writes.hpp"
#include "cloud/fe_trigger.hpp"
#include "cloud/outbox.hpp"
#include "cloud/research_doc.hpp"
#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/log_text.hpp"
#include "core/paths.hpp"
#include "core/record_fields.hpp"
#include "run/checkpoint.hpp"
#include "run/run_files.hpp"
#include "run/stage_util.hpp"
#include "core/loop.hpp"

namespace zv::run {

namespace fs = std::filesystem;
namespace rf = cloud::research_field;

namespace {

std::string first8(const std::string& id) { return id.substr(0, std::min<size_t>(8, id.size())); }

// The folder's research as its owner.json names it.
std::pair<std::string, std::string> owner_of(const fs::path& folder) {
  try {
    auto rec = core::parse_record(core::read_file(folder / "owner.json").value_or(""));
    if (rec && rec->is_object()) return {core::text_at(*rec, "uid"), core::text_at(*rec, "researchId")};
  } catch (const std::exception&) {
  }
  return {};
}

std::int64_t epoch_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

cloud::outbox::Verdict hand_over_rule(const std::optional<Record>& doc, const cloud::outbox::Entry& e) {
  cloud::outbox::Verdict v;
  if (!doc || !doc->is_object()) {
    v.why_not = "the research is gone";
    return v;
  }
  if (doc->value(rf::beDone, Record()) == Record(true)) {
    v.why_not = "it was handed over already";
    return v;
  }
  const std::string status = core::text_at(*doc, rf::status);
  if (cloud::status_in(cloud::kGateFinished, status) || status == cloud::research_status::archived) {
    v.why_not = "the research is " + core::shown_form(status);
    return v;
  }
  Record patch = e.args.value("fields", Record::object());
  patch[rf::needsFeTrigger] = true;
  patch[rf::needsFeTriggerAt] = epoch_ms();
  v.patch = std::move(patch);
  return v;
}

// On the outbox's thread, once the hand-over ended.
void hand_over_ended(const cloud::outbox::Entry& e, const cloud::outbox::Ended& ended) {
  using cloud::outbox::Outcome;
  if (ended.outcome == Outcome::refused) return;  // the folder stays "handing over": the next start tries again
  if (ended.outcome == Outcome::landed) {
    core::log("FE trigger: needsFeTrigger marker written rid=" + first8(e.rid) + "…");
    try {
      cloud::_dispatch_fe_p4p5(e.uid, e.rid);
    } catch (const std::exception& err) {
      core::log(std::string("FE trigger dispatch failed (non-fatal): ") + err.what(), "WARN");
    }
  }
  const fs::path folder = core::text_at(e.args, "folder");
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return;
  try {
    update_delivery(folder, core::text_at(e.args, "topic"), Record{{"status", "completed"}});
  } catch (const std::exception& err) {
    core::log("[hand-over] " + folder.filename().string() + ": delivery.json not marked completed: " + err.what(),
              "WARN");
  }
}

cloud::outbox::Entry hand_over_entry(const fs::path& folder, const std::string& topic, const std::string& uid,
                                     const std::string& rid, Record fields) {
  cloud::outbox::Entry e;
  e.kind = kHandOverKind;
  e.uid = uid;
  e.rid = rid;
  e.what = "hand-over";
  e.args = Record{{"folder", folder.string()}, {"topic", topic}, {"fields", std::move(fields)}};
  return e;
}

}  // namespace

bool delivered_or_handing_over(const std::string& status) { return status == "completed" || status == kHandingOver; }

void _init_hand_over() {
  cloud::outbox::add_rule(kHandOverKind, hand_over_rule, hand_over_ended, /*exempt_from_common_rule=*/true);
  cloud::outbox::set_handing_over_check(folder_handing_over);
}

asio::awaitable<bool> hand_over(fs::path folder, std::string topic, std::string uid, std::string rid, Record fields) {
  _init_hand_over();
  update_delivery(folder, topic, Record{{"status", kHandingOver}});
  auto write = [entry = hand_over_entry(folder, topic, uid, rid, std::move(fields))]() mutable {
    return cloud::end_write_blocking(std::move(entry), cloud::kEndWriteWait);
  };
  // Counted as the stages' off-loop work is: a simulated clock holds still meanwhile.
  ++stage::off_loop_in_flight;
  std::optional<cloud::outbox::Ended> ended;
  try {
    ended = co_await core::run_blocking(std::move(write));
  } catch (...) {
    --stage::off_loop_in_flight;
    throw;
  }
  --stage::off_loop_in_flight;
  if (!ended) {
    core::log("[hand-over] research " + first8(rid) + "…: beDone is not written yet — the outbox keeps trying it",
              "WARN");
    co_return false;
  }
  co_return ended->outcome == cloud::outbox::Outcome::landed;
}

bool folder_handing_over(const std::string& uid, const std::string& rid) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(core::_queues_dir(), ec)) {
    if (!entry.is_directory(ec)) continue;
    if (delivery_status(entry.path()) != kHandingOver) continue;
    const auto [u, r] = owner_of(entry.path());
    if (u == uid && r == rid) return true;
  }
  return false;
}

bool finish_split_hand_over(const fs::path& folder) {
  if (delivery_status(folder) != kHandingOver) return false;
  const auto [uid, rid] = owner_of(folder);
  if (uid.empty() || rid.empty()) {
    core::log("[hand-over] " + folder.filename().string() + " says it is handing over, but names no research", "WARN");
    return false;
  }
  if (cloud::outbox::holds(rid, kHandOverKind)) return false;
  _init_hand_over();
  core::log("[hand-over] " + folder.filename().string() + ": its hand-over was cut short — handing research " +
            first8(rid) + "… over again");
  std::string topic;
  try {
    auto rec = core::parse_record(core::read_file(folder / "delivery.json").value_or(""));
    if (rec && rec->is_object()) topic = core::text_at(*rec, "topic");
  } catch (const std::exception&) {
  }
  cloud::outbox::put(hand_over_entry(folder, topic, uid, rid, Record{{rf::beDone, true}, {rf::beDoneAt, epoch_ms()}}));
  return true;
}

int finish_split_hand_overs() {
  int put = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(core::_queues_dir(), ec))
    if (entry.is_directory(ec) && finish_split_hand_over(entry.path())) ++put;
  return put;
}

}  // namespace zv::run
