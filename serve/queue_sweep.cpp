/*
 * Sets to "stopped" the research documents of one device that still show a stuck status, first
 * under the device's owner and then under the users it is shared with. Each document is judged on
 * the snapshot read, patched under a precondition on that version, and read and judged once more
 * when another write came first. A document that fails is counted and the sweep goes on; a user
 * whose sweep raises does not keep the next one from its turn. Both functions return the number
 * written and the number failed.
 */
#include "serve/queue_sweep.hpp"

#include <fmt/format.h>

#include "cloud/device_doc.hpp"
#include "cloud/heal.hpp"
#include "cloud/research_doc.hpp"
#include "run/hand_over.hpp"
#include "core/console.hpp"
#include "core/epoch_clock.hpp"
#include "core/record_fields.hpp"
#include "core/text.hpp"
#include "firebase/values.hpp"

namespace zv::serve {

namespace detail {
// When set, runs after a document was judged and before its first write, the gap in which a
// competing change makes the precondition fail.
std::function<void(const std::string& doc_id)> sweep_before_write;
}  // namespace detail

namespace {

namespace rf = cloud::research_field;

// The lower-cased status when it is one of the stuck ones, else none.
// A research handed over (or being handed over) to the web app is its, whatever it shows.
std::optional<std::string> stuck_status(const std::string& uid, const std::string& rid, const Record& data) {
  // `sweep_patch` compares the returned text with "queued" exactly and so relies on this
  // lower-casing.
  std::string status = core::to_lower_ascii(core::text_at(data, rf::status));
  if (!cloud::status_in(cloud::kSweepStuck, status)) return std::nullopt;
  // Only a literal true counts as done; a missing field reads as null and does not. `value` throws
  // on anything but an object, hence the check before it.
  if (data.is_object() && data.value(rf::beDone, Record()) == Record(true)) return std::nullopt;
  if (run::folder_handing_over(uid, rid)) return std::nullopt;
  return status;
}

Record sweep_patch(const std::string& status, std::int64_t now, const std::string& stopped_by,
                   const std::string& summary) {
  Record patch{{rf::status, "stopped"},
               {rf::updatedAt, now},
               {rf::stoppedAt, now},
               {rf::stoppedBy, stopped_by},
               {rf::summary, summary}};
  // Only a research stopped out of the queue gets this flag; for the other statuses the field is
  // not touched.
  if (status == "queued") patch[rf::cancelled] = true;
  for (const char* f : cloud::kQueueMarkers3) patch[f] = firebase::DELETE_FIELD;
  // No run of this device answers a card any more.
  patch[rf::pendingDecision] = firebase::DELETE_FIELD;
  return patch;
}

bool failed_precondition(const std::exception& e) {
  // The handler sees just the base class, so the cast finds the store's own error type; any other
  // exception gives null and false.
  const auto* fe = dynamic_cast<const firebase::FirestoreError*>(&e);
  return fe && fe->code() == firebase::StatusCode::FAILED_PRECONDITION;
}

}  // namespace

std::pair<int, int> _sweep_stuck_research_docs(const std::shared_ptr<firebase::FirestoreClient>& db,
                                               const std::string& paired_uid,
                                               const std::string& device_id,
                                               const std::string& stopped_by,
                                               const std::string& summary) {
  if (!db || paired_uid.empty() || device_id.empty()) return {0, 0};
  int swept = 0, failed = 0;
  // One time for the whole sweep, so all documents stopped by it carry the same `stoppedAt`.
  const std::int64_t now = core::epoch_now_ms();
  firebase::Query q =
      db->collection("users/" + paired_uid + "/researches").where(rf::deviceId, "==", device_id);
  q.stream([&](const firebase::DocumentSnapshot& snap) {
    auto status = stuck_status(paired_uid, snap.id(), snap.data());
    if (!status) return true;
    const std::string what = "sweep:" + stopped_by + " " + core::cut_chars(snap.id(), 8);
    // The write holds only on the version read: a research that finished in between keeps its
    // final status.
    auto write = [&](const firebase::DocumentSnapshot& version, const std::string& st) {
      Record patch = sweep_patch(st, now, stopped_by, summary);
      firebase::DocumentReference ref = version.reference();
      // Without an update time there is no version to tie the write to, and only the document's
      // existence is required.
      firebase::Precondition pre = version.update_time()
                                       ? firebase::Precondition::last_update_time(*version.update_time())
                                       : firebase::Precondition::document_exists();
      cloud::_grpc_write_with_heal([&] { ref.update(cloud::_be_payload(patch), pre); }, what);
    };
    if (detail::sweep_before_write) detail::sweep_before_write(snap.id());
    try {
      // The inner handler deals with a lost version once. Other errors, and any failure of the
      // second read or write, reach the outer handler and count as failed.
      try {
        write(snap, *status);
      } catch (const std::exception& e) {
        if (!failed_precondition(e)) throw;
        firebase::DocumentSnapshot again = snap.reference().get();
        // Rethrows the original precondition error, so a document deleted in the meantime counts
        // as failed.
        if (!again.exists()) throw;
        // The fresh status also decides the new patch: a research that moved from "queued" to
        // another stuck status is stopped without `cancelled`. One that is no longer stuck adds to
        // neither count.
        auto still = stuck_status(paired_uid, snap.id(), again.data());
        if (!still) return true;  // changed into a final status meanwhile: left alone
        write(again, *still);
      }
      ++swept;
    } catch (const std::exception& e) {
      ++failed;
      core::log("[sweep:" + stopped_by + "] update failed for " + core::cut_chars(snap.id(), 24) +
                    "…: " + e.what(),
                "DEBUG");
    }
    return true;
  });
  return {swept, failed};
}

std::pair<int, int> _sweep_stuck_research_docs_for_device(
    const std::shared_ptr<firebase::FirestoreClient>& db, const std::string& paired_uid,
    const std::string& device_id, const std::string& stopped_by, const std::string& summary) {
  if (!db || paired_uid.empty() || device_id.empty()) return {0, 0};
  const std::string tag = "[sweep:" + stopped_by + "] ";
  std::vector<std::string> sharers;
  try {
    firebase::DocumentSnapshot dev = db->document(cloud::device_doc::path(device_id)).get();
    if (dev.exists()) {
      const Record& data = dev.data();
      auto it = data.find(cloud::device_doc::sharedWith);
      if (it != data.end() && !it->is_null()) {
        // A missing or null field just means no sharers; any other type is treated like a failed
        // read and ends in the handler below.
        if (!it->is_array()) throw std::runtime_error("sharedWith is not a list");
        for (const Record& entry : *it) {
          std::string uid = entry.is_string() ? entry.get<std::string>() : std::string();
          // The owner already leads the list below, so an entry naming them must not cause a
          // second sweep.
          if (!uid.empty() && uid != paired_uid) sharers.push_back(uid);
        }
      }
    }
  } catch (const std::exception& e) {
    core::log(tag + "sharedWith read failed (" + e.what() + "); sweeping owner only", "DEBUG");
    // Entries gathered before the failure are dropped, so the sweep covers just the owner, as the
    // log line says.
    sharers.clear();
  }
  int swept = 0, failed = 0;
  // The owner has to stay first, since the label below is chosen by index 0.
  std::vector<std::string> uids{paired_uid};
  uids.insert(uids.end(), sharers.begin(), sharers.end());
  for (std::size_t k = 0; k < uids.size(); ++k) {
    const std::string& uid = uids[k];
    // Caught for each user separately. The counts arrive only with a normal return, so a sweep
    // that raises adds nothing to the totals, even for documents it had already written.
    try {
      auto [n, f] = _sweep_stuck_research_docs(db, uid, device_id, stopped_by, summary);
      swept += n;
      failed += f;
      if (n || f) {
        std::string label = k == 0 ? std::string("owner") : "sharer " + core::cut_chars(uid, 8);
        core::log(fmt::format("{}{}: swept={} failed={}", tag, label, n, f), "DEBUG");
      }
    } catch (const std::exception& e) {
      core::log(tag + "sweep raised for uid=" + core::cut_chars(uid, 8) + " (" + e.what() +
                    "); continuing",
                "DEBUG");
    }
  }
  return {swept, failed};
}

}  // namespace zv::serve
