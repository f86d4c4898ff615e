/*
 * Loads the queue collection page by page, sorts it in memory by a single key and finds one
 * document's place among those still waiting. Both position functions take this same path of scan,
 * sort, filter and search, so on the same data they agree on the place and on the request ahead;
 * the enrichment adds the split by submitter. Filtering happens here and not in the query, so
 * documents lacking a field are still seen. The filtered line points into the scanned vector,
 * which must outlive it unchanged.
 */
#include "serve/queue_scan.hpp"

#include <algorithm>

#include "core/console.hpp"
#include "core/record.hpp"
#include "core/record_fields.hpp"
#include "core/text.hpp"
#include "firebase/reference.hpp"

namespace zv::serve {

namespace qd = cloud::queue_doc;

std::vector<firebase::DocumentSnapshot> _scan_queue_docs(const firebase::CollectionReference& col) {
  std::vector<firebase::DocumentSnapshot> out;
  std::optional<std::string> after;
  for (;;) {
    firebase::Query q = col.order_by("__name__").limit(detail::scan_page_size);
    // Continues strictly after the last name read instead of at an offset, so deletions between
    // two pages neither repeat nor skip a document.
    if (after) q = q.where("__name__", ">", *after);
    std::vector<firebase::DocumentSnapshot> page = q.get();
    for (auto& snap : page) out.push_back(std::move(snap));
    // A short page is the last one. With pages of 300 and 600 documents, a third, empty read ends
    // the loop. The check also keeps `out.back()` from running on an empty vector, for which the
    // page size must be at least 1.
    if (static_cast<int>(page.size()) < detail::scan_page_size) break;
    after = out.back().reference().name();
  }
  return out;
}

std::optional<std::int64_t> _queue_doc_fifo_ms(const Record& data) {
  return qd::order_key(std::string(), data).ms;
}

qd::OrderKey _fifo_key(const firebase::DocumentSnapshot& snap) {
  return qd::order_key(snap.id(), snap.data());
}

// Documents with equal keys keep their scan order, which is by name, so workers that read the same
// documents arrive at the same line.
void sort_fifo(std::vector<firebase::DocumentSnapshot>& docs) {
  std::stable_sort(docs.begin(), docs.end(),
                   [](const firebase::DocumentSnapshot& a, const firebase::DocumentSnapshot& b) {
                     return _fifo_key(a) < _fifo_key(b);
                   });
}

bool is_start_action(const Record& data) {
  if (!core::truthy(data, qd::action)) return true;
  const Record& a = data[qd::action];
  return a.is_string() && a.get_ref<const std::string&>() == qd::kStart;
}

namespace {

struct Candidate {
  const firebase::DocumentSnapshot* snap;
  bool me;
};

// The waiting start requests in order; `my_doc_id` stays one whatever its claim.
std::vector<Candidate> waiting(const std::vector<firebase::DocumentSnapshot>& sorted,
                               const std::string& my_doc_id) {
  std::vector<Candidate> out;
  for (const auto& snap : sorted) {
    const Record& data = snap.data();
    bool me = snap.id() == my_doc_id;
    // Tested before the exception for the own document, so a processed one drops out even when it
    // is `my_doc_id`, and the callers then answer with their defaults.
    if (qd::is_processed(data)) continue;
    if (qd::is_claimed(data) && !me) continue;
    if (!is_start_action(data)) continue;
    out.push_back({&snap, me});
  }
  return out;
}

// The position of the first candidate that is the document itself, with the one ahead.
std::optional<std::size_t> my_index(const std::vector<Candidate>& line) {
  for (std::size_t i = 0; i < line.size(); ++i)
    if (line[i].me) return i;
  return std::nullopt;
}

std::string field_text(const Record& data, const char* key) {
  return core::truthy(data, key) ? core::text_at(data, key) : std::string();
}

}  // namespace

GlobalPosition _compute_global_queue_position(const firebase::CollectionReference& col_ref,
                                              const std::string& my_doc_id) {
  std::vector<firebase::DocumentSnapshot> docs;
  try {
    docs = _scan_queue_docs(col_ref);
  } catch (const std::exception& e) {
    core::log(std::string("[queue-position] global-scan failed (best-effort): ") + e.what(),
              "DEBUG");
    return {};
  }
  sort_fifo(docs);
  auto line = waiting(docs, my_doc_id);
  auto i = my_index(line);
  if (!i) return {};
  GlobalPosition out;
  out.position = static_cast<std::int64_t>(*i) + 1;
  // The index is unsigned: without this guard the head would look up `*i - 1` far beyond the end.
  if (*i > 0) {
    const Record& ahead = line[*i - 1].snap->data();
    out.behind_rid = field_text(ahead, qd::researchId);
    out.behind_title = core::cut_chars(field_text(ahead, qd::topic), 60);
  }
  return out;
}

// Carries all six keys, so a failed scan or an absent document yields a record of the same shape
// as a successful one.
Record default_enrichment() {
  return Record{{"position", 1},          {"total_ahead", 0}, {"ahead_from_self", 0},
                {"ahead_from_others", 0}, {"behind_rid", ""}, {"behind_title", ""}};
}

Record _compute_queue_enrichment(const firebase::CollectionReference& col_ref,
                                 const std::string& my_doc_id, const std::string& my_uid) {
  Record out = default_enrichment();
  std::vector<firebase::DocumentSnapshot> docs;
  try {
    docs = _scan_queue_docs(col_ref);
  } catch (const std::exception& e) {
    core::log(std::string("[queue-enrich] global-scan failed (best-effort): ") + e.what(), "DEBUG");
    return out;
  }
  sort_fifo(docs);
  auto line = waiting(docs, my_doc_id);
  auto i = my_index(line);
  if (!i) return out;
  std::int64_t self = 0, others = 0;
  for (std::size_t k = 0; k < *i; ++k) {
    std::string by = field_text(line[k].snap->data(), qd::submittedBy);
    // An empty `my_uid` must not match requests without a submitter, which count as others. With
    // submitters A, B, A ahead and `my_uid` A, the result is position 4, 3 ahead, 2 from self and
    // 1 from others.
    if (!my_uid.empty() && by == my_uid)
      ++self;
    else
      ++others;
  }
  out["position"] = static_cast<std::int64_t>(*i) + 1;
  out["total_ahead"] = static_cast<std::int64_t>(*i);
  out["ahead_from_self"] = self;
  out["ahead_from_others"] = others;
  if (*i > 0) {
    const Record& ahead = line[*i - 1].snap->data();
    out["behind_rid"] = field_text(ahead, qd::researchId);
    out["behind_title"] = core::cut_chars(field_text(ahead, qd::topic), 60);
  }
  return out;
}

}  // namespace zv::serve
