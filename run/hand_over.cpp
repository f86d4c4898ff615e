/*
 * Marks a run folder's delivery and queues an outbox entry that changes the research document,
 * then records in the folder how that entry ended. hand_over does both under g_handing_mu on a
 * blocking thread; the outbox later puts the document before hand_over_rule, which gives a patch
 * or a reason not to write, and hand_over_ended turns the outcome into the folder's final status.
 * finish_split_hand_over takes the same mutex and puts a new entry for a folder left between the
 * two steps. _init_hand_over has to run before an entry is put, so both ways in call it first.
 */
#include "run/hand_over.hpp"

#include <chrono>
#include <mutex>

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

using cloud::detail::short8;

// Held from a folder's "handing over" to its entry in the outbox, so that the finishing of
// split hand-overs never takes a hand-over under way for a cut one.
std::mutex g_handing_mu;

// The folder's research as its owner.json names it.
std::pair<std::string, std::string> owner_of(const fs::path& folder) {
  // A missing, unreadable or malformed owner.json gives two empty texts, which
  // finish_split_hand_over takes as a folder that names no research.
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

// Each early return gives why_not and no patch. Where a result is set, its "delivery" is the
// status hand_over_ended writes into the folder.
cloud::outbox::Verdict hand_over_rule(const std::optional<Record>& doc, const cloud::outbox::Entry& e) {
  cloud::outbox::Verdict v;
  if (!doc || !doc->is_object()) {
    v.why_not = "the research is gone";
    return v;
  }
  // An absent beDone reads as null, which differs from true, so the checks go on.
  if (doc->value(rf::beDone, Record()) == Record(true)) {
    v.why_not = "it was handed over already";
    v.result = Record{{"delivery", "completed"}};
    return v;
  }
  const std::string status = core::text_at(*doc, rf::status);
  if (cloud::final_status(status)) {
    v.why_not = "the research is " + core::shown_form(status);
    v.result = Record{{"delivery", status}};
    return v;
  }
  // The caller's fields and the marker go into one patch. The marker's time is taken when the rule
  // runs, so an entry that waited in the outbox carries the time of the attempt, not of its
  // queueing.
  Record patch = e.args.value("fields", Record::object());
  patch[rf::needsFeTrigger] = true;
  patch[rf::needsFeTriggerAt] = epoch_ms();
  v.patch = std::move(patch);
  return v;
}

// On the outbox's thread, once the hand-over ended.
void hand_over_ended(const cloud::outbox::Entry& e, const cloud::outbox::Ended& ended) {
  using cloud::outbox::Outcome;
  // What the folder says from now on: handed over, the research's own final status when it was
  // final before the hand-over, or refused (nothing hands it over again).
  std::string delivery = "completed";
  // A dropped hand-over whose result names no delivery stays "completed", so the folder no longer
  // says "handing over" and is not picked up again.
  if (ended.outcome == Outcome::refused) delivery = kHandOverRefused;
  if (ended.outcome == Outcome::dropped && ended.result.is_object() && !core::text_at(ended.result, "delivery").empty())
    delivery = core::text_at(ended.result, "delivery");
  // The trigger goes out only once the marker is written, and its failure must not stop the
  // delivery update below.
  if (ended.outcome == Outcome::landed) {
    core::log("FE trigger: needsFeTrigger marker written rid=" + short8(e.rid) + "…");
    try {
      cloud::_dispatch_fe_p4p5(e.uid, e.rid);
    } catch (const std::exception& err) {
      core::log(std::string("FE trigger dispatch failed (non-fatal): ") + err.what(), "WARN");
    }
  }
  // The entry can end long after hand_over stopped waiting, so the folder comes from its args and
  // may be gone by now.
  const fs::path folder = core::text_at(e.args, "folder");
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return;
  try {
    update_delivery(folder, core::text_at(e.args, "topic"), Record{{"status", delivery}});
  } catch (const std::exception& err) {
    core::log("[hand-over] " + folder.filename().string() + ": delivery.json not marked " + delivery + ": " +
                  err.what(),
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
  // hand_over_rule reads "fields"; hand_over_ended reads "folder" and "topic".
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
  // The closure owns copies of all it uses because it runs off the loop; it is mutable so that the
  // entry can be moved into the outbox.
  auto write = [folder, topic, entry = hand_over_entry(folder, topic, uid, rid, std::move(fields))]() mutable {
    std::uint64_t seq = 0;
    {
      // The mutex covers only the mark and the put. Holding it through the wait would block
      // finish_split_hand_over for as long as the write takes.
      std::lock_guard lock(g_handing_mu);
      update_delivery(folder, topic, Record{{"status", kHandingOver}});
      seq = cloud::outbox::put(std::move(entry));
    }
    return cloud::outbox::wait(seq, cloud::kEndWriteWait);
  };
  // Counted as the stages' off-loop work is: a simulated clock holds still meanwhile.
  ++stage::off_loop_in_flight;
  std::optional<cloud::outbox::Ended> ended;
  try {
    ended = co_await core::run_blocking(std::move(write));
  } catch (...) {
    // Lowered on both ways out; a count left raised would keep a simulated clock standing still.
    --stage::off_loop_in_flight;
    throw;
  }
  --stage::off_loop_in_flight;
  if (!ended) {
    core::log("[hand-over] research " + short8(rid) + "…: beDone is not written yet — the outbox keeps trying it",
              "WARN");
    co_return false;
  }
  // A hand-over that was dropped because beDone was already true also gives false.
  co_return ended->outcome == cloud::outbox::Outcome::landed;
}

bool folder_handing_over(const std::string& uid, const std::string& rid) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(core::_queues_dir(), ec)) {
    if (!entry.is_directory(ec)) continue;
    // The status is checked first, so owner.json is read only for folders that are handing over.
    if (delivery_status(entry.path()) != kHandingOver) continue;
    const auto [u, r] = owner_of(entry.path());
    if (u == uid && r == rid) return true;
  }
  return false;
}

// Status check, outbox check and put happen under one lock, so a hand_over in this process cannot
// slip in between them.
bool finish_split_hand_over(const fs::path& folder, std::chrono::seconds at_least) {
  std::lock_guard lock(g_handing_mu);
  if (delivery_status(folder) != kHandingOver) return false;
  // A sibling worker's hand-over under way: its own outbox holds it, and its delivery is new.
  if (at_least.count() > 0) {
    // Age is counted from the last write of delivery.json: with at_least at 60 seconds, a file
    // written 20 seconds ago is left alone, as is one whose time cannot be read.
    std::error_code ec;
    const auto written = fs::last_write_time(folder / "delivery.json", ec);
    if (ec || fs::file_time_type::clock::now() - written < at_least) return false;
  }
  const auto [uid, rid] = owner_of(folder);
  if (uid.empty() || rid.empty()) {
    core::log("[hand-over] " + folder.filename().string() + " says it is handing over, but names no research", "WARN");
    return false;
  }
  // An entry still kept on the device will finish by itself; a second one would hand the same
  // research over twice.
  if (cloud::outbox::holds_on_device(rid, kHandOverKind)) return false;
  _init_hand_over();
  core::log("[hand-over] " + folder.filename().string() + ": its hand-over was cut short — handing research " +
            short8(rid) + "… over again");
  std::string topic;
  try {
    auto rec = core::parse_record(core::read_file(folder / "delivery.json").value_or(""));
    if (rec && rec->is_object()) topic = core::text_at(*rec, "topic");
  } catch (const std::exception&) {
  }
  // Only queued here, without waiting: true means an entry was put, not that it landed.
  cloud::outbox::put(hand_over_entry(folder, topic, uid, rid, Record{{rf::beDone, true}, {rf::beDoneAt, epoch_ms()}}));
  return true;
}

int finish_split_hand_overs(std::chrono::seconds at_least) {
  int put = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(core::_queues_dir(), ec))
    if (entry.is_directory(ec) && finish_split_hand_over(entry.path(), at_least)) ++put;
  return put;
}

}  // namespace zv::run
