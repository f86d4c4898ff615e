/*
 * Keeps running totals of vision calls and derives a latency percentile and a cost estimate from
 * them on demand. `record` feeds the counters, and the two calculations only read them. Prices are
 * taken from the load that is current when the ledger is built and stay with it.
 */
#include "plugins/vision/metrics.hpp"

#include <algorithm>

namespace zv::vision {

// A linear search keeps keys in the order they were first added.
void CountMap::add(const std::string& key, std::int64_t n) {
  for (auto& [k, v] : items_) {
    if (k == key) {
      v += n;
      return;
    }
  }
  items_.emplace_back(key, n);
}

std::int64_t CountMap::operator[](const std::string& key) const {
  for (const auto& [k, v] : items_)
    if (k == key) return v;
  // Reading an absent key gives zero and adds no entry.
  return 0;
}

namespace {

std::shared_ptr<const Loaded> current_prices() {
  try {
    return loaded();
  } catch (const std::logic_error&) {
    // With no price tables the ledger still works, and the estimate uses its fallback rates.
    return nullptr;
  }
}

// The table's price of `model`, the later entry winning; `fallback` when it has none.
double price(const std::vector<std::pair<std::string, double>>* table, const std::string& model,
             double fallback) {
  double out = fallback;
  bool found = false;
  if (table)
    for (const auto& [id, p] : *table)
      if (id == model) {
        out = p;
        found = true;
      }
  return found ? out : fallback;
}

}  // namespace

VisionMetrics::VisionMetrics() : prices_(current_prices()) {}

VisionMetrics::VisionMetrics(std::shared_ptr<const Loaded> prices) : prices_(std::move(prices)) {}

void VisionMetrics::record(const ActionResult& r) {
  call_count += 1;
  total_input_tokens += r.input_tokens;
  total_output_tokens += r.output_tokens;
  latencies_ms.push_back(r.latency_ms);
  if (!r.model_used.empty()) by_model.add(r.model_used);
  // Reasons that agree in the part kept by `first_chars` share one counter.
  if (r.action == "declare_failure") failures_by_reason.add(first_chars(r.reason, 80));
}

double VisionMetrics::p95() const {
  if (latencies_ms.empty()) return 0.0;
  std::vector<double> sorted = latencies_ms;
  std::sort(sorted.begin(), sorted.end());
  double rank = 0.95 * static_cast<double>(sorted.size());
  // The rank is cut to a whole number and made zero-based: 10 samples give 9.5, then 9, then index
  // 8, the ninth smallest. A single sample gives -1, which is raised to 0.
  long long idx = static_cast<long long>(rank) - 1;
  if (idx < 0) idx = 0;
  return sorted[static_cast<size_t>(idx)];
}

double VisionMetrics::estimated_cost_usd() const {
  double cost = 0.0;
  const auto* in_table = prices_ ? &prices_->_COST_PER_MTOK_INPUT : nullptr;
  const auto* out_table = prices_ ? &prices_->_COST_PER_MTOK_OUTPUT : nullptr;
  const double calls = static_cast<double>(std::max<std::int64_t>(call_count, 1));
  // Tokens are not kept per model, so each model is charged its call count times the average over
  // all calls. Two calls to one unpriced model totalling 2,000,000 input and 200,000 output tokens
  // average 1,000,000 and 100,000, costing 5.0 + 2.5 each, or 15.0 together.
  for (const auto& [model, count] : by_model.items()) {
    double in_rate = price(in_table, model, 5.0) / 1000000.0;
    double out_rate = price(out_table, model, 25.0) / 1000000.0;
    double avg_in = static_cast<double>(total_input_tokens) / calls;
    double avg_out = static_cast<double>(total_output_tokens) / calls;
    cost += static_cast<double>(count) * (avg_in * in_rate + avg_out * out_rate);
  }
  return cost;
}

// The price tables are kept, so later estimates use the same rates.
void VisionMetrics::reset() {
  call_count = 0;
  total_input_tokens = 0;
  total_output_tokens = 0;
  latencies_ms.clear();
  failures_by_reason.clear();
  by_model.clear();
}

}  // namespace zv::vision
