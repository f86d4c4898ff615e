// The final-state checker on what runs leave: each open end it refuses, beside the ends it takes.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "testkit/run_final.hpp"

namespace zv::testkit {
namespace {

Record research(const char* status, Record more = Record::object()) {
  Record d{{"status", status}, {"phase", 2}};
  for (auto& [k, v] : more.items()) d[k] = v;
  return d;
}
Record stopped_event(int phase) { return Record{{"type", "pipeline_stopped"}, {"phase", phase}, {"data", {{"reason", "stop"}}}}; }
Record crash_card() { return Record{{"alert_id", "phase2_crash_loop"}, {"kind", "error"}}; }

TEST(ExpectFinal, RefusesEveryOpenEnd) {
  struct Row {
    const char* name;
    RunLeft left;
    const char* says;  // a part of the failure's text
  };
  const Row rows[] = {
      {"a paused research with no run behind it", {.research = research("paused")}, "\"paused\" with no run behind it"},
      {"a queued research with no worker to take it", {.research = research("queued")}, "\"queued\" with no run behind it"},
      {"nothing to check at all", {}, "nothing to check"},
      {"an ongoing research never handed over", {.research = research("ongoing")}, "\"ongoing\" with no run behind it"},
      {"a stopped research whose folder still runs",
       {.research = research("stopped"), .meta = Record{{"status", "ongoing"}}, .events = {stopped_event(2)}},
       "meta.json says \"ongoing\""},
      {"a research waiting for its Resume whose folder still runs",
       {.research = research("paused_backend_restart"), .delivery = Record{{"status", "ongoing"}}},
       "delivery.json says \"ongoing\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_NONFATAL_FAILURE(expect_final(row.left), row.says);
  }
}

TEST(ExpectFinal, TakesTheEndsThatAreFinal) {
  const RunLeft rows[] = {
      {.research = research("stopped"), .meta = Record{{"status", "stopped"}}, .delivery = Record{{"status", "stopped"}},
       .events = {stopped_event(2)}},
      {.research = research("ongoing", Record{{"beDone", true}}), .delivery = Record{{"status", "completed"}}},
      // The crash card's Retry starts a resume from the web app.
      {.research = research("ongoing", Record{{"pendingDecision", crash_card()}})},
      // A research waiting for its Resume: its folder paused until then.
      {.research = research("paused_backend_restart"), .meta = Record{{"status", "paused"}},
       .delivery = Record{{"status", "paused"}}},
      // A run at the terminal: its records are the end.
      {.meta = Record{{"status", "stopped"}}, .events = {stopped_event(1)}},
  };
  for (const RunLeft& left : rows) {
    SCOPED_TRACE(left.research.dump() + " " + left.meta.dump());
    expect_final(left);
  }
}

}  // namespace
}  // namespace zv::testkit
