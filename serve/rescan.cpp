#include "serve/rescan.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include <pthread.h>

#include "cloud/connection.hpp"
#include "cloud/device_doc.hpp"
#include "cloud/research_doc.hpp"
#include "cloud/resting.hpp"
#include "core/console.hpp"
#include "core/device_config.hpp"
#include "core/epoch_clock.hpp"
#include "core/log_text.hpp"
#include "core/record_fields.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"
#include "cloud/heal.hpp"
#include "firebase/values.hpp"
#include "serve/enqueue.hpp"
#include "serve/intake.hpp"
#include "serve/offloop.hpp"
#include "serve/pending_enq.hpp"
#include "serve/queue_claim.hpp"
#include "serve/queue_scan.hpp"
#include "serve/run_folders.hpp"
#include "serve/server_exit.hpp"

namespace zv::serve {

namespace {

namespace qd = cloud::queue_doc;
namespace rf = cloud::research_field;
using Snap = firebase::DocumentSnapshot;

const std::string kPrefix = "[idle-rescan]";

std::string worker_prefix() { return "[idle-rescan] worker " + std::to_string(core::WORKER_ID); }
std::string worker_line(const std::string& rest) { return worker_prefix() + ": " + rest; }

Record fields_of(const Snap& s) {
  const Record& d = s.data();
  return d.is_object() ? d : Record::object();
}

// `claimedAt` as a positive whole number of epoch ms, else none.
std::optional<std::int64_t> claimed_at(const Record& f) {
  auto it = f.find(qd::claimedAt);
  if (it == f.end() || it->is_boolean() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!std::isfinite(v) || !(v > 0)) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

bool stale_claim(const Record& f, std::int64_t now_ms) {
  if (!qd::is_claimed(f)) return false;
  auto at = claimed_at(f);
  return at && now_ms - *at > kStaleClaimMs;
}

bool truthy_key(const char* key) {
  std::any v = core::_QUEUE_STATE.get(key);
  if (const bool* b = std::any_cast<bool>(&v)) return *b;
  if (const Record* r = std::any_cast<Record>(&v)) return core::truthy(*r);
  return v.has_value();
}

// Whether this worker must take nothing now: an exit, a run, a queued job, a gate wait, a rest.
asio::awaitable<bool> busy_or_resting(const JobQueue& queue) {
  // A start the listener claimed and is still handing over (the claim in flight) makes this
  // worker busy as its queued job will: a second claim here would line up behind it while a
  // sibling stays idle.
  if (_exit_scheduled.load() || truthy_key("running") || !queue.empty() || truthy_key("gate_pending_job") ||
      _pending_enq_read() > 0)
    co_return true;
  auto resting = [] { return cloud::_worker_is_resting(); };
  co_return co_await detail::offloop(std::move(resting));
}

// Text fields of a claimed request: absent, null or not text count as missing.
std::string text_or_empty(const Record& f, const char* key) {
  auto it = f.find(key);
  return it != f.end() && it->is_string() ? it->get<std::string>() : std::string();
}
Record list_or_empty(const Record& f, const char* key) {
  auto it = f.find(key);
  return it != f.end() && it->is_array() ? *it : Record::array();
}

std::string rid8(const Record& f) { return core::cut_chars(text_or_empty(f, qd::researchId), 8); }
std::string by8(const Record& f) {
  const std::string s = text_or_empty(f, qd::submittedBy);
  return s.empty() ? "?" : core::cut_chars(s, 8);
}
std::string topic40q(const Record& f) {
  return core::quoted_form(core::cut_chars(text_or_empty(f, qd::topic), 40));
}

// Deletes the queue document while it is still the version the claim wrote; failures ignored.
asio::awaitable<void> delete_on_version(firebase::DocumentReference ref, std::optional<firebase::Timestamp> version) {
  auto del = [ref, version] {
    try {
      ref.delete_(version ? firebase::Precondition::last_update_time(*version) : firebase::Precondition{});
    } catch (const std::exception&) {
    }
  };
  co_await detail::offloop(std::move(del));
}

// The device-wide recompute on a thread of its own, not awaited.
void launch_recompute() {
  std::any hook = core::_QUEUE_STATE.get("recompute_deferred_fn");
  const auto* fn = std::any_cast<std::function<void()>>(&hook);
  if (!fn || !*fn) return;
  try {
    std::thread t([f = *fn] {
      pthread_setname_np(pthread_self(), "rescan-recomp");
      try {
        f();
      } catch (const std::exception&) {
      }
    });
    t.detach();
  } catch (const std::exception& e) {
    core::log(std::string("[idle-rescan] deferred-recompute launch failed: ") + e.what(), "WARN");
  }
}

// One start claimed by this worker and still on its way to the job queue, counted with the
// listener's own (`_pending_enq_*`); taken back when the claim ends short of the job queue.
class ClaimInFlight {
 public:
  ClaimInFlight() { _pending_enq_inc(); }
  ~ClaimInFlight() {
    if (!kept_) _pending_enq_dec();
  }
  ClaimInFlight(const ClaimInFlight&) = delete;
  ClaimInFlight& operator=(const ClaimInFlight&) = delete;
  void keep() { kept_ = true; }

 private:
  bool kept_ = false;
};

}  // namespace

bool _is_open_start(const Record& fields, std::int64_t now_ms) {
  if (qd::is_processed(fields)) return false;
  if (qd::is_claimed(fields) && !stale_claim(fields, now_ms)) return false;
  return qd::action_of(fields) == qd::kStart;
}

asio::awaitable<void> _rescan_queue_for_unclaimed(std::shared_ptr<JobQueue> job_queue) {
  if (!job_queue) job_queue = registered_job_queue();
  auto db = cloud::_firebase_db.load();
  if (!db || !job_queue) co_return;
  if (_exit_scheduled.load()) {
    core::log(worker_line("skipping — exit scheduled"));
    co_return;
  }
  // Jobs the funnel could not check before go first: they were handed over already.
  co_await _retry_held_jobs(job_queue);
  if (truthy_key("running") || !job_queue->empty() || truthy_key("gate_pending_job")) co_return;
  {
    auto resting = [] { return cloud::_worker_is_resting(); };
    if (co_await detail::offloop(std::move(resting))) {
      auto keepalive = [] { cloud::_rest_keepalive_pass(); };
      co_await detail::offloop(std::move(keepalive));
      co_return;
    }
  }
  const std::string device_id = core::load_device_id().value_or("");
  if (device_id.empty()) co_return;

  std::vector<Snap> docs;
  try {
    auto read = [db, device_id] { return _scan_queue_docs(db->collection(qd::collection_path(device_id))); };
    docs = co_await detail::offloop(std::move(read));
  } catch (const std::exception& e) {
    core::rethrow_if_cancelled();
    core::log(worker_line(std::string("scan failed: ") + e.what()), "WARN");
    co_return;
  }

  if (_REST_DEFER_SEEN.load()) {
    const std::int64_t now = core::epoch_now_ms();
    const bool open = std::any_of(docs.begin(), docs.end(), [now](const Snap& s) { return _is_open_start(fields_of(s), now); });
    if (!open) {
      _REST_DEFER_SEEN = false;
      core::log(worker_line("rest episode drained — flag cleared"), "DEBUG");
    }
  }

  std::stable_sort(docs.begin(), docs.end(), [](const Snap& a, const Snap& b) {
    return qd::rescan_order_key(a.id(), fields_of(a)) < qd::rescan_order_key(b.id(), fields_of(b));
  });

  for (const Snap& doc : docs) {
    const Record f = fields_of(doc);
    if (!_is_open_start(f, core::epoch_now_ms())) continue;
    if (co_await busy_or_resting(*job_queue)) co_return;
    const std::string tail = rid8(f) + "… topic=" + topic40q(f) + " submittedBy=" + by8(f);

    // A claim its worker never acted on: released on the version read, then tried like any other.
    if (qd::is_claimed(f)) {
      core::log(worker_line("releasing stale claim of worker " + core::text_form(f[qd::assignedWorker]) + " on " +
                            tail + " (claimed " + std::to_string((core::epoch_now_ms() - *claimed_at(f)) / 1000) +
                            "s ago)"));
      if (!doc.update_time()) continue;
      auto release = [ref = doc.reference(), version = *doc.update_time()] {
        return _release_queue_claim(ref, version, kPrefix);
      };
      if (!co_await detail::offloop(std::move(release))) continue;
    }

    // From its claim until its job is on the job queue (or the request is let go), this claim
    // counts as one the listener is handing over: the listener defers a second start meanwhile,
    // for a sibling, as it does during its own hand-off.
    ClaimInFlight in_flight;
    auto claim_it = [ref = doc.reference()] { return _try_claim_queue_doc(ref, core::WORKER_ID, kPrefix); };
    const ClaimResult claim = co_await detail::offloop(std::move(claim_it));
    if (!claim.claimed) {
      core::log(worker_line("claim error — skipping " + tail), "WARN");
      continue;
    }
    if (!*claim.claimed) {
      core::log(worker_line("lost to sibling — skipping " + tail));
      continue;
    }
    if (detail::after_claim) {
      auto hook = [id = doc.id()] { detail::after_claim(id); };
      co_await detail::offloop(std::move(hook));
    }
    if (_exit_scheduled.load()) {
      core::log(worker_line("claimed " + rid8(f) + "… but exit scheduled — releasing claim"), "WARN");
      bool released = false;
      if (claim.update_time) {
        auto release = [ref = doc.reference(), version = *claim.update_time] {
          return _release_queue_claim(ref, version, kPrefix);
        };
        released = co_await detail::offloop(std::move(release));
      }
      if (!released)
        core::log("[idle-rescan] release-claim failed (non-fatal): the request changed since the claim", "WARN");
      co_return;
    }

    const std::string uid = core::strip(text_or_empty(f, qd::uid));
    const std::string rid = core::strip(text_or_empty(f, qd::researchId));
    const std::string topic = core::strip(text_or_empty(f, qd::topic));
    if (uid.empty() || rid.empty() || topic.empty()) {
      core::log("[idle-rescan] claimed doc missing required fields — deleting", "WARN");
      co_await delete_on_version(doc.reference(), claim.update_time);
      continue;
    }

    // The research as the intake screens it: a request for a run cancelled meanwhile goes, the
    // research untouched.
    auto screen_it = [db, uid, rid] { return _screen_start_research(*db, uid, rid); };
    const StartScreen screen = co_await detail::offloop(std::move(screen_it));
    if (!screen.go) {
      co_await delete_on_version(doc.reference(), claim.update_time);
      continue;
    }
    // A second start of a research already in line here goes; the run in line is its run.
    if (_in_line_here(*job_queue, rid, doc.reference().path())) {
      core::log(worker_line(core::cut_chars(rid, 8) + "… is already in line here — its second start request is dropped"));
      co_await delete_on_version(doc.reference(), claim.update_time);
      continue;
    }
    // The sender as the listener checks it: a request it cannot check yet stays open.
    std::string sender = core::strip(text_or_empty(f, qd::submittedBy));
    if (sender.empty()) sender = uid;
    auto sender_it = [db, sender, uid, rid, id = doc.id()] {
      return _screen_sender(*db, sender, uid, rid, id, worker_prefix());
    };
    const SenderVerdict verdict = co_await detail::offloop(std::move(sender_it));
    if (verdict == SenderVerdict::refused) {
      co_await delete_on_version(doc.reference(), claim.update_time);
      continue;
    }
    if (verdict == SenderVerdict::unknown) {
      if (claim.update_time) {
        auto release = [ref = doc.reference(), version = *claim.update_time] {
          return _release_queue_claim(ref, version, kPrefix);
        };
        co_await detail::offloop(std::move(release));
      }
      co_return;
    }

    // Its own folder name: none that a folder, a job of the device or another start has.
    ReservedRunName reserved_name(make_run_id(topic, core::epoch_now_ms()), rid);
    const std::string run_id = reserved_name.name();
    core::log(worker_line("picking up orphan " + core::cut_chars(rid, 8) + "… (" + core::cut_chars(topic, 40) +
                          ") submittedBy=" + by8(f)));
    Record payload{{rf::backendRunId, run_id},
                   {rf::status, cloud::research_status::ongoing},
                   {rf::assignedWorker, core::WORKER_ID}};
    for (const char* k : cloud::kQueueMarkers3) payload[k] = firebase::DELETE_FIELD;
    auto hand = [db, ref = doc.reference(), uid, rid, payload, version = claim.update_time, create = screen.denied] {
      if (detail::before_hand_off) detail::before_hand_off(ref.id());
      return _hand_off_request(*db, ref, uid, rid, payload, true, version, create, kPrefix, "rescan hand-off ");
    };
    const std::uint64_t cancels_at = _cancels_seen(rid);
    const HandOff handed = co_await detail::offloop(std::move(hand));
    if (handed == HandOff::stays || handed == HandOff::failed) continue;

    auto config = f.find(qd::config);
    Record job{{"topic", topic},
               {"email", text_or_empty(f, qd::email)},
               {"config", config != f.end() && config->is_object() ? *config : Record::object()},
               {"run_id", run_id},
               {"uid", uid},
               {"research_id", rid},
               {"brief_text", core::strip(text_or_empty(f, qd::briefText))},
               {"user_sources", list_or_empty(f, qd::userSources)},
               {"user_links", list_or_empty(f, qd::userLinks)}};
    job[kCancelsAt] = cancels_at;
    if (handed == HandOff::unsettled)
      job = _unsettled_hand_off(std::move(job), doc.reference(), payload, true, cancels_at);
    // Held in the snapshot from the hand-off until the funnel decides.
    _hold_jobs(std::vector<Record>(1, job), kDefaultAllowedStatuses);
    persist_queue_snapshot();
    std::string source = "idle-rescan";
    const EnqueueVerdict verdict_put = co_await _enqueue_or_hold(job_queue, std::move(job), std::move(source));
    // On the job queue, the job counts as busy by itself; the job worker takes the count back
    // when it takes the job up.
    if (verdict_put == EnqueueVerdict::put) in_flight.keep();
    // A job on the queue or held carries the name to its take-up; a refused one lets go of it.
    if (verdict_put != EnqueueVerdict::refused) reserved_name.keep();
    if (verdict_put == EnqueueVerdict::refused) {
      // Handed over but refused: the request goes back to the device queue, never left bare.
      HandedOff origin{doc.reference(), f, screen.read ? screen.status : std::string(cloud::research_status::queued)};
      auto back = [db, origin, uid, rid, run_id] {
        _return_request_to_queue(*db, origin, uid, rid, run_id, worker_prefix());
      };
      co_await detail::offloop(std::move(back));
    }
    launch_recompute();
    co_return;
  }
}

}  // namespace zv::serve
