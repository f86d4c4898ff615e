// The client side of a watch stream: folds the store's ListenResponse messages for one
// target into consistent snapshots (internal; the listener feeds it).
//
// Changes to documents are collected until the store says the target is CURRENT and then
// sends a global NO_CHANGE with a read time: that marks a consistent point, where the
// collected changes are applied and a snapshot is delivered. RESET drops what the client
// believed (every known document is presumed gone unless sent again); a count filter that
// disagrees with the client's count does the same and asks for a new stream. The resume token
// of the last delivered snapshot lets a new stream continue from there.
#pragma once

#include <google/firestore/v1/firestore.pb.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "firebase/listener.hpp"
#include "firebase/status.hpp"

namespace zv::firebase::detail {

namespace v1 = google::firestore::v1;
class Connection;

// The one target of each listener's stream.
inline constexpr std::int32_t kWatchTargetId = 0x5a56;

class WatchState {
 public:
  using Less = std::function<bool(const DocumentSnapshot&, const DocumentSnapshot&)>;

  // `less` orders the results; `document_name` is set for a listener on one document, whose
  // snapshots then always hold that document (missing or not).
  WatchState(std::shared_ptr<Connection> conn, Less less,
             std::optional<std::string> document_name = std::nullopt);

  struct Step {
    std::optional<WatchSnapshot> snapshot;  // to deliver now
    bool restart = false;                   // the stream must be replaced
    std::optional<FirestoreError> error;    // the target was removed: the listener ends
  };
  Step on_response(const v1::ListenResponse& response);

  // A new stream is about to be opened after the previous one ended.
  void on_reconnect();
  // Where a new stream resumes; empty before the first snapshot and after a reset.
  const std::string& resume_token() const { return resume_token_; }
  bool current() const { return current_; }
  std::size_t size() const { return tree_.size(); }

 private:
  Step push(const Timestamp& read_time, const std::string& token);
  void reset_docs();
  std::size_t size_after_changes() const;

  std::shared_ptr<Connection> conn_;
  Less less_;
  std::optional<std::string> document_name_;
  std::vector<DocumentSnapshot> tree_;  // sorted by less_
  std::map<std::string, std::optional<v1::Document>>
      change_map_;  // name -> new version, or none: removed
  std::string resume_token_, pending_token_;
  bool current_ = false;
  bool has_pushed_ = false;
};

}  // namespace zv::firebase::detail
