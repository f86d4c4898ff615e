#include "testkit/writes.hpp"

#include <algorithm>
#include <string>

#include "cloud/ordered_writer.hpp"
#include "cloud/outbox.hpp"

namespace zv::testkit {

namespace {

using Clock = std::chrono::steady_clock;

// The entries kept now (of `rid` only, when given).
std::string kept_entries(const std::string& rid = "") {
  std::string out;
  for (const auto& e : cloud::outbox::entries())
    if (rid.empty() || e.rid == rid)
      out += "\n  " + (e.what.empty() ? e.kind : e.what) + " of research " + e.rid + " (entry " +
             std::to_string(e.seq) + ")";
  return out;
}

// Both writers have sent what was queued before the call, by `deadline`; empty when they have.
std::string writers_drained_by(Clock::time_point deadline) {
  if (!cloud::event_writer().drain_until(deadline))
    return std::to_string(cloud::event_writer().pending()) + " event write(s) not sent in time";
  if (!cloud::status_writer().drain_until(deadline))
    return std::to_string(cloud::status_writer().pending()) + " status write(s) not sent in time";
  return {};
}

std::string in_seconds(Clock::duration bound) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) + " s";
}

// The drain of every research's writes (`rid` empty) or of one research's.
::testing::AssertionResult drain(Clock::duration bound, const std::string& rid) {
  const auto deadline = Clock::now() + bound;
  // Every entry the outbox kept has ended and the file without it is saved (the outbox's own
  // "settled": no entry, no try in flight, the file as it is now on disk).
  auto settled_by_deadline = [&] {
    const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
    return rid.empty() ? cloud::outbox::wait_settled(left) : cloud::outbox::wait_settled(rid, left);
  };
  for (;;) {
    if (!settled_by_deadline())
      return ::testing::AssertionFailure()
             << "the outbox still keeps, after " << in_seconds(bound) << ":" << kept_entries(rid);
    // An entry's end may queue an event or a status write: the writers drain after it.
    if (auto late = writers_drained_by(deadline); !late.empty()) return ::testing::AssertionFailure() << late;
    // A queued write may have ended in the outbox (a refused end kept for its next try).
    if (rid.empty() ? cloud::outbox::settled() : cloud::outbox::settled(rid)) return ::testing::AssertionSuccess();
  }
}

}  // namespace

::testing::AssertionResult drain_writes(Clock::duration bound) { return drain(bound, ""); }

::testing::AssertionResult drain_writes_of(const std::string& rid, Clock::duration bound) { return drain(bound, rid); }

}  // namespace zv::testkit
