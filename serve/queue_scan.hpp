// The device queue `devices/{deviceId}/queue` as every worker reads it: the whole collection,
// the one first-in-first-out order, the global position of one request among the waiting start
// requests of every submitter, and that position with the requests ahead split by submitter
// (the queue banner of a waiting research).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cloud/device_doc.hpp"
#include "firebase/client.hpp"

namespace zv::serve {

// Every document of the queue collection, read in pages ordered by document id (documents the
// back end never deletes, such as processed ones, do not crowd out the rest). Throws what the
// store throws.
std::vector<firebase::DocumentSnapshot> _scan_queue_docs(const firebase::CollectionReference& col);

// The ordering time of a queue document's fields: a usable `submittedAt` in ms, else a
// `timestamp` number above 0 (truncated); none otherwise, a non-finite number included.
std::optional<std::int64_t> _queue_doc_fifo_ms(const Record& data);
// The first-in-first-out key of one scanned document (missing fields count as empty).
cloud::queue_doc::OrderKey _fifo_key(const firebase::DocumentSnapshot& snap);
// Sorts scanned documents by `_fifo_key`.
void sort_fifo(std::vector<firebase::DocumentSnapshot>& docs);

// The request kind as the queue's scans read it: the `action` field when set, else "start".
// A set value that is not text is no start request.
bool is_start_action(const Record& data);

// The place of one request: 1 is the head; the request directly ahead by research id and
// topic (its first 60 characters), empty when there is none or it lacks them.
struct GlobalPosition {
  std::int64_t position = 1;
  std::string behind_rid;
  std::string behind_title;
  bool operator==(const GlobalPosition&) const = default;
};
// The place of `my_doc_id` among the waiting start requests (neither processed nor claimed,
// the document itself counted whatever its claim). A failed scan logs its DEBUG line and
// answers the head; so does a document that is not among them.
GlobalPosition _compute_global_queue_position(const firebase::CollectionReference& col_ref,
                                              const std::string& my_doc_id);

// The queue banner's figures: `position`, `total_ahead`, `ahead_from_self`,
// `ahead_from_others`, `behind_rid`, `behind_title`. The requests ahead count as from self
// when their `submittedBy` equals `my_uid` (not empty), else from others.
Record default_enrichment();
Record _compute_queue_enrichment(const firebase::CollectionReference& col_ref,
                                 const std::string& my_doc_id, const std::string& my_uid);

namespace detail {
// Documents per page of `_scan_queue_docs`.
inline int scan_page_size = 300;
}  // namespace detail

}  // namespace zv::serve
