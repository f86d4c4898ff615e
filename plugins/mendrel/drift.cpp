#include "plugins/mendrel/drift.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "plugins/mendrel/text.hpp"

namespace zv::mendrel {

namespace {

struct Aggregate {
  std::string intent;
  long long n = 0;
  long long found = 0;
  std::vector<double> conf;
  std::vector<Record> fps;
  std::vector<std::pair<Record, long long>> reasons;  // first-counted order
};

// Neumaier's compensated sum.
double neumaier(const std::vector<double>& xs) {
  double sum = 0.0, c = 0.0;
  for (double x : xs) {
    double t = sum + x;
    if (std::fabs(sum) >= std::fabs(x))
      c += (sum - t) + x;
    else
      c += (x - t) + sum;
    sum = t;
  }
  return sum + c;
}

std::string intent_of(const Record& r) {
  auto it = r.find("intent");
  if (it == r.end() || !core::truthy(*it)) return "?";
  if (it->is_string()) return it->get<std::string>();
  return core::dumps(*it);
}

}  // namespace

Record drift_canary(const Record& records, const Record& baseline) {
  std::vector<Aggregate> aggs;
  if (records.is_array()) {
    for (const auto& r : records) {
      if (!r.is_object() || !r.contains("heal_match_found")) continue;
      std::string intent = intent_of(r);
      auto agg = std::find_if(aggs.begin(), aggs.end(), [&](const Aggregate& a) { return a.intent == intent; });
      if (agg == aggs.end()) {
        aggs.push_back({});
        aggs.back().intent = intent;
        agg = aggs.end() - 1;
      }
      agg->n += 1;
      if (core::truthy(r["heal_match_found"])) agg->found += 1;
      if (auto c = r.find("heal_confidence"); c != r.end()) {
        if (c->is_boolean()) agg->conf.push_back(c->get<bool>() ? 1.0 : 0.0);
        else if (c->is_number()) agg->conf.push_back(c->get<double>());
      }
      if (auto fp = r.find("ui_fingerprint"); fp != r.end() && core::truthy(*fp))
        if (std::find(agg->fps.begin(), agg->fps.end(), *fp) == agg->fps.end()) agg->fps.push_back(*fp);
      if (auto why = r.find("heal_reason"); why != r.end() && core::truthy(*why)) {
        auto hit = std::find_if(agg->reasons.begin(), agg->reasons.end(),
                                [&](const auto& p) { return p.first == *why; });
        if (hit == agg->reasons.end()) agg->reasons.emplace_back(*why, 1);
        else hit->second += 1;
      }
    }
  }
  const Record base = (baseline.is_object() && !baseline.empty()) ? baseline : Record::object();
  Record out = Record::object();
  for (const auto& a : aggs) {
    double rate = static_cast<double>(a.found) / static_cast<double>(a.n);
    double mean = a.conf.empty() ? 0.0 : neumaier(a.conf) / static_cast<double>(a.conf.size());
    std::string verdict = "stable";
    auto b = base.find(a.intent);
    if (rate < 1.0) verdict = "drift";
    else if (b != base.end() && b->is_number() && mean < b->get<double>() - _DRIFT_DROP_MARGIN) verdict = "drift";
    else if (mean < _DRIFT_CONF_FLOOR) verdict = "weak";
    Record top;
    long long best = 0;
    for (const auto& [reason, count] : a.reasons)
      if (count > best) best = count, top = reason;
    out[a.intent] = {{"n", a.n},
                     {"found_rate", round_places(rate, 3)},
                     {"mean_confidence", round_places(mean, 3)},
                     {"fingerprints", static_cast<long long>(a.fps.size())},
                     {"top_reason", top},
                     {"verdict", verdict}};
  }
  return out;
}

Record drift_baseline(const Record& records) {
  Record out = Record::object();
  Record canary = drift_canary(records);
  for (auto it = canary.begin(); it != canary.end(); ++it) out[it.key()] = it.value()["mean_confidence"];
  return out;
}

Record promotion_candidates(const Record& selectors) {
  struct Row {
    Record rec;
    double count;
  };
  std::vector<Row> rows;
  if (selectors.is_object()) {
    for (auto it = selectors.begin(); it != selectors.end(); ++it) {
      const Record& e = it.value();
      if (!e.is_object() || !e.contains("trusted") || !core::truthy(e["trusted"])) continue;
      Record rank = (e.contains("strategy_rank") && core::truthy(e["strategy_rank"])) ? e["strategy_rank"] : Record::array();
      Record first = (rank.is_array() && !rank.empty()) ? rank[0] : Record();
      Record count = e.contains("success_count") ? e["success_count"] : Record(0);
      double key = count.is_boolean() ? (count.get<bool>() ? 1.0 : 0.0) : count.is_number() ? count.get<double>() : 0.0;
      rows.push_back({{{"key", it.key()},
                       {"strategy", first},
                       {"success_count", count},
                       {"promoted_ts", e.contains("promoted_ts") ? e["promoted_ts"] : Record()}},
                      key});
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.count > b.count; });
  Record out = Record::array();
  for (auto& r : rows) out.push_back(std::move(r.rec));
  return out;
}

}  // namespace zv::mendrel
