#include "testkit/writes.hpp"

#include <string>

#include "cloud/ordered_writer.hpp"
#include "cloud/outbox.hpp"
#include "testkit/testkit.hpp"

namespace zv::testkit {

namespace {

using Clock = std::chrono::steady_clock;

std::string kept_entries() {
  std::string out;
  for (const auto& e : cloud::outbox::entries())
    out += "\n  " + (e.what.empty() ? e.kind : e.what) + " of research " + e.rid + " (entry " + std::to_string(e.seq) + ")";
  return out;
}

// Every entry the outbox kept has ended (an entry leaves the list once its try and its end hook
// are done).
bool outbox_done_by(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return wait_until([] { return cloud::outbox::entries().empty(); }, std::max(left, std::chrono::milliseconds(0)));
}

}  // namespace

::testing::AssertionResult drain_writes(Clock::duration bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    if (!outbox_done_by(deadline))
      return ::testing::AssertionFailure()
             << "the outbox still keeps, after " << std::chrono::duration_cast<std::chrono::seconds>(bound).count()
             << " s:" << kept_entries();
    // An entry's end may queue an event or a status write: the writers drain after it.
    if (!cloud::event_writer().drain_until(deadline))
      return ::testing::AssertionFailure() << cloud::event_writer().pending() << " event write(s) not sent in time";
    if (!cloud::status_writer().drain_until(deadline))
      return ::testing::AssertionFailure() << cloud::status_writer().pending() << " status write(s) not sent in time";
    // A queued write may have ended in the outbox (a refused end kept for its next try).
    if (cloud::outbox::entries().empty()) return ::testing::AssertionSuccess();
  }
}

}  // namespace zv::testkit
