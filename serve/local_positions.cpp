/*
 * Turns the waiting line into research-document patches, each with a place and the job ahead, and
 * commits them in batches on a strand. The client check, the snapshot and the running job are read
 * in the caller, so the strand task owns a finished list and reads no queue state itself. The
 * device-wide recompute follows as a separate pool task.
 */
#include "serve/local_positions.hpp"

#include <asio.hpp>

#include <future>
#include <string>
#include <vector>

#include "cloud/connection.hpp"
#include "cloud/research_doc.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/record_fields.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "serve/job_queue.hpp"
#include "serve/offloop.hpp"
#include "serve/queue_recompute.hpp"

namespace zv::serve {

namespace rf = cloud::research_field;

namespace {

// Tasks may land on different pool threads, but the strand runs one at a time in posting order.
asio::strand<asio::thread_pool::executor_type>& lane() {
  static asio::strand<asio::thread_pool::executor_type> s =
      asio::make_strand(core::blocking_pool().get_executor());
  return s;
}

// Goes to the pool and not the lane, so a slow recompute does not hold up the next batches. The
// inner catch covers the pool thread, the outer one a failing post.
void kick_owner_publish() {
  try {
    asio::post(core::blocking_pool(), [] {
      try {
        _recompute_deferred_queue_positions();
      } catch (const std::exception& e) {
        core::log(std::string("[queue-pos] owner-publish failed (best-effort): ") + e.what(), "DEBUG");
      }
    });
  } catch (const std::exception& e) {
    core::log(std::string("[queue-pos] owner-publish kick failed (best-effort): ") + e.what(), "DEBUG");
  }
}

}  // namespace

void _recompute_queue_positions() {
  try {
    if (!cloud::_firebase_db.load()) return;
    auto q = registered_job_queue();
    if (!q) return;
    std::vector<Record> line;
    try {
      line = q->snapshot();
    } catch (const std::exception&) {
      return;
    }

    // The running job, when there is one and it is not the head itself.
    std::optional<Record> running;
    // The pointer form of any_cast yields null for an unset value or another type, which then
    // counts as no running job.
    std::any cur = core::_QUEUE_STATE.get("current_job");
    if (const Record* job = std::any_cast<Record>(&cur);
        job && core::truthy(*job) && core::_QUEUE_STATE.get_or<bool>("running", false))
      running = *job;

    std::vector<ResearchPatch> work;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const std::string uid = core::text_at(line[i], "uid");
      const std::string rid = core::text_at(line[i], "research_id");
      // A job without ids gets no patch but keeps its place: if the second of three lacks them,
      // the third is still 3.
      if (uid.empty() || rid.empty()) continue;
      Record patch{{rf::queuePosition, static_cast<long long>(i + 1)}};
      const Record* ahead = nullptr;
      // With R running and A, B waiting, A is 1 behind R and B is 2 behind A. If R is still at the
      // head of the line, it has nothing ahead.
      if (i > 0)
        ahead = &line[i - 1];
      else if (running && core::text_at(*running, "research_id") != rid)
        ahead = &*running;
      if (ahead) {
        patch[rf::queuedBehindRunId] = core::text_at(*ahead, "research_id");
        patch[rf::queuedBehindTitle] = core::cut_chars(core::text_at(*ahead, "topic"), 60);
      } else {
        // Clears what an earlier recompute wrote when this job still had one ahead.
        patch[rf::queuedBehindRunId] = firebase::DELETE_FIELD;
        patch[rf::queuedBehindTitle] = firebase::DELETE_FIELD;
      }
      work.push_back({uid, rid, std::move(patch)});
    }

    // Counted before the post, so the count cannot read 0 while the task waits. Inside, the guard
    // adds its own first: 1, 2, 1, then 0 when it is destroyed, even on a throw.
    ++detail::offloop_in_flight;
    asio::post(lane(), [work = std::move(work)] {
      detail::InFlight guard;
      --detail::offloop_in_flight;  // the guard holds the count from here
      for (std::size_t start = 0; start < work.size(); start += kQueuePositionChunk) {
        // 1000 patches make batches of 450, 450 and 100.
        const std::size_t end = std::min(work.size(), start + kQueuePositionChunk);
        const std::string bounds =
            "[" + std::to_string(start) + ":" + std::to_string(start + kQueuePositionChunk) + "]";
        std::vector<ResearchPatch> chunk(work.begin() + static_cast<long>(start),
                                         work.begin() + static_cast<long>(end));
        _commit_research_patches(chunk, "queue-pos batch " + bounds,
                                 "Failed to commit queue-position batch " + bounds + ": ", "[queue-pos]");
      }
      kick_owner_publish();
    });
  } catch (const std::exception& e) {
    core::log(std::string("[queue-pos] recompute failed: ") + e.what(), "WARN");
  }
}

namespace detail {
// Posts a marker behind the earlier tasks and waits for it, so calling this from a lane task would
// deadlock. The recompute started afterwards is not waited for.
void wait_local_positions() {
  std::promise<void> done;
  auto f = done.get_future();
  asio::post(lane(), [&done] { done.set_value(); });
  f.wait();
}
}  // namespace detail

}  // namespace zv::serve
