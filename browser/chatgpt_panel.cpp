/*
 * Keeps the record of a failed panel open and turns it into one log sentence. `_keep` folds the
 * result of each context into a single miss, letting the stronger reason win, and
 * `_panel_miss_reason` later reads that record's reason and counters. Both work on loosely typed
 * records, so the helpers check presence and type before reading and fall back to empty text or
 * "?". No state is held here between calls: the caller owns the miss and passes it in.
 */
#include "browser/chatgpt_panel.hpp"

#include "browser/chatgpt_merge.hpp"

namespace zv::browser {
namespace {

std::string text_at(const Record& r, const char* key) {
  if (!r.is_object()) return "";
  auto it = r.find(key);
  if (it == r.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// A count as decimal; "?" when the record does not carry it.
std::string count_at(const Record& r, const char* key) {
  if (!r.is_object()) return "?";
  auto it = r.find(key);
  if (it == r.end() || !it->is_number()) return "?";
  return std::to_string(chatgpt::as_int(*it));
}

int reason_rank(const std::string& reason) {
  if (reason == "node_cap") return 3;
  if (reason == "node_cap_partial") return 2;
  if (reason == "no_match") return 1;
  return 0;
}

}  // namespace

void _keep(Record& miss, const Record& cand, std::string_view ctx_label) {
  // Read before the copy below can overwrite `miss`, so the tally survives a replacement. Offers
  // of "no_match", "node_cap", "no_match" to a "no_result" miss end as "node_cap" with `contexts`
  // 3.
  auto seen =
      (miss.is_object() && miss.contains("contexts") ? chatgpt::as_int(miss["contexts"]) : 0) + 1;
  if (!cand.is_object()) {
    miss["contexts"] = seen;
    return;
  }
  std::string current = text_at(miss, "reason");
  // The placeholder needs its own test: it ranks 0, so a "no_roots" or error result, also 0, could
  // never beat it on rank. On equal ranks the earlier record stays.
  if (current == "no_result" || reason_rank(text_at(cand, "reason")) > reason_rank(current)) {
    Record copy = cand;
    copy["found"] = false;
    copy["context"] = std::string(ctx_label);
    miss = std::move(copy);
  }
  miss["contexts"] = seen;
}

std::string _panel_miss_reason(const Record& miss) {
  std::string reason = text_at(miss, "reason");
  if (reason.empty()) reason = "no_result";
  const std::string cap = count_at(miss, "nodeCap");
  const std::string biggest = count_at(miss, "maxNodes");
  if (reason == "node_cap")
    return "the page was too large to scan \u2014 every root exceeded the " + cap +
           "-node ceiling (largest " + biggest +
           "), so NOTHING was examined; the strip may well be there";
  if (reason == "node_cap_partial") {
    std::string s = "partially scanned \u2014 " + count_at(miss, "cappedRoots") +
                    " root(s) exceeded the " + cap + "-node ceiling (largest " + biggest +
                    ") and were skipped, " + count_at(miss, "walked") +
                    " nodes examined elsewhere with no match";
    if (miss.is_object() && miss.contains("structuralCapped") &&
        chatgpt::as_bool(miss["structuralCapped"]))
      s += " (including the structural pass)";
    return s;
  }
  if (reason == "no_match")
    return "scanned " + count_at(miss, "walked") + " nodes across " + count_at(miss, "roots") +
           " root(s) in " + count_at(miss, "contexts") +
           " context(s) and nothing matched \u2014 strip not yet rendered or wording changed";
  if (reason == "no_roots")
    return "found no roots to scan at all \u2014 the thread DOM may not have mounted";
  // Reached only by reasons without a sentence above, so the error text is the best detail left.
  const std::string error = text_at(miss, "error");
  if (!error.empty()) {
    std::string where = "?";
    if (miss.is_object() && miss.contains("context")) {
      const Record& c = miss["context"];
      where = c.is_string() ? c.get<std::string>() : c.dump();
    }
    return "the DOM walk raised in the " + where + " context: " + error;
  }
  return "no result came back from the DOM walk";
}

}  // namespace zv::browser
