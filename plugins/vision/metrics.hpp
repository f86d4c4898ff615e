// The per-run ledger of one vision client: calls, tokens, latencies, failures by reason and
// answers by model. Its call count is the client's budget gate; the process-wide client's
// ledger is emptied at every run's start. Touched on the host's loop only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugins/vision/records.hpp"

namespace zv::vision {

// A counting map that keeps its keys in the order they were first counted; absent keys read 0.
class CountMap {
 public:
  void add(const std::string& key, std::int64_t n = 1);
  std::int64_t operator[](const std::string& key) const;
  const std::vector<std::pair<std::string, std::int64_t>>& items() const { return items_; }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }

 private:
  std::vector<std::pair<std::string, std::int64_t>> items_;
};

class VisionMetrics {
 public:
  // Prices from the plug-in's load at the time of construction (none before a load: every
  // model is then priced as an unknown one).
  VisionMetrics();
  explicit VisionMetrics(std::shared_ptr<const Loaded> prices);

  std::int64_t call_count = 0;
  std::int64_t total_input_tokens = 0;
  std::int64_t total_output_tokens = 0;
  std::vector<double> latencies_ms;
  CountMap failures_by_reason;  // a failure's reason, cut to its first 80 characters
  CountMap by_model;

  void record(const ActionResult& result);
  // The 95th-percentile latency (ms): the sorted latency at index trunc(0.95 n) - 1, at least 0.
  double p95() const;
  // Each model's calls priced at the average tokens of all recorded calls, unrounded.
  double estimated_cost_usd() const;
  // Empties the ledger in place: the containers stay the same objects.
  void reset();

 private:
  std::shared_ptr<const Loaded> prices_;
};

}  // namespace zv::vision
