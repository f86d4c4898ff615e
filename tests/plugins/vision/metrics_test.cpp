// The per-run ledger: what one recorded result adds, the percentile, the cost estimate and the
// reset in place.
#include <gtest/gtest.h>

#include <numeric>

#include "harness.hpp"
#include "plugins/vision/metrics.hpp"

namespace zv::vision {
namespace {

ActionResult result(std::string model, std::int64_t in, std::int64_t out,
                    std::string action = "click", std::string reason = "", double latency = 10) {
  ActionResult r;
  r.action = std::move(action);
  r.reason = std::move(reason);
  r.model_used = std::move(model);
  r.input_tokens = in;
  r.output_tokens = out;
  r.latency_ms = latency;
  return r;
}

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override { host.load(); }
  test::TestHost host;
};

TEST_F(MetricsTest, Percentile) {
  auto range = [](int n) {
    std::vector<double> v(n);
    std::iota(v.begin(), v.end(), 1.0);
    return v;
  };
  struct Case {
    std::vector<double> latencies;
    double want;
  } cases[] = {
      {{}, 0.0}, {{42}, 42}, {{30, 10, 20}, 20}, {range(10), 9}, {range(20), 19}, {range(100), 95},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latencies.size());
    VisionMetrics m;
    for (double l : c.latencies) m.record(result("m", 0, 0, "click", "", l));
    EXPECT_EQ(m.p95(), c.want);
    EXPECT_EQ(m.latencies_ms, c.latencies) << "the list keeps its recording order";
  }
}

TEST_F(MetricsTest, EstimatedCost) {
  struct Case {
    const char* name;
    std::vector<ActionResult> results;
    double want;
  } cases[] = {
      {"nothing recorded", {}, 0.0},
      {"two light calls",
       {result(test::kLight, 1000, 100), result(test::kLight, 1000, 100)},
       0.009},
      {"light, heavy and one without a model: each priced at the average",
       {result(test::kLight, 2500, 250), result(test::kHeavy, 500, 50), result("", 0, 0)},
       0.012},
      {"a model in neither table", {result("claude-other", 1000000, 0)}, 5.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VisionMetrics m;
    for (const auto& r : c.results) m.record(r);
    EXPECT_NEAR(m.estimated_cost_usd(), c.want, 1e-12);
  }
  // One identifier for both: the heavy prices win.
  host.fns[ZV_HOST_VISION_HEAVY_MODEL] = host.fns[ZV_HOST_VISION_LIGHT_MODEL];
  host.load();
  VisionMetrics same;
  same.record(result(test::kLight, 1000000, 1000000));
  EXPECT_NEAR(same.estimated_cost_usd(), 30.0, 1e-9);
}

TEST_F(MetricsTest, RecordCountsFailuresByReasonAndAnswersByModel) {
  VisionMetrics m;
  const std::string long_reason = std::string(80, 'a') + std::string(120, 'b');
  m.record(result("m1", 5, 1, "declare_failure", long_reason));
  m.record(result("m1", 5, 1, "declare_failure", std::string(80, 'a') + "c"));
  m.record(result("m2", 5, 1, "escalate_to_cua", "captcha"));
  m.record(result("", 5, 1, "declare_failure", "vision timeout after 20.0s"));
  EXPECT_EQ(m.call_count, 4);
  EXPECT_EQ(m.total_input_tokens, 20);
  EXPECT_EQ(m.total_output_tokens, 4);
  EXPECT_EQ(m.latencies_ms.size(), 4u);
  using Items = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(m.failures_by_reason.items(),
            (Items{{std::string(80, 'a'), 2}, {"vision timeout after 20.0s", 1}}));
  EXPECT_EQ(m.by_model.items(), (Items{{"m1", 2}, {"m2", 1}}));
  EXPECT_EQ(m.by_model["absent"], 0);
  // Cut by characters, not bytes.
  VisionMetrics u;
  u.record(result("m", 0, 0, "declare_failure", std::string(79, 'x') + "\u00e9\u00e9"));
  EXPECT_EQ(u.failures_by_reason.items().front().first, std::string(79, 'x') + "\u00e9");
}

TEST_F(MetricsTest, ResetEmptiesTheSameContainers) {
  VisionMetrics m;
  m.record(result("m1", 5, 1, "declare_failure", "x"));
  const std::vector<double>* kept = &m.latencies_ms;
  const CountMap* failures = &m.failures_by_reason;
  m.reset();
  EXPECT_EQ(m.call_count, 0);
  EXPECT_EQ(m.total_input_tokens, 0);
  EXPECT_EQ(m.total_output_tokens, 0);
  EXPECT_EQ(kept, &m.latencies_ms);
  EXPECT_TRUE(kept->empty());
  EXPECT_EQ(failures, &m.failures_by_reason);
  EXPECT_TRUE(m.failures_by_reason.empty());
  EXPECT_TRUE(m.by_model.empty());
  EXPECT_EQ(m.p95(), 0.0);
  EXPECT_EQ(m.estimated_cost_usd(), 0.0);
}

}  // namespace
}  // namespace zv::vision
