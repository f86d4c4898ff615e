#include "firebase/watch.hpp"

#include <algorithm>

#include "firebase/codec.hpp"
#include "firebase/connection.hpp"
#include "firebase/wire.hpp"

namespace zv::firebase::detail {

namespace {

bool has_target(const google::protobuf::RepeatedField<std::int32_t>& ids) {
  return std::find(ids.begin(), ids.end(), kWatchTargetId) != ids.end();
}

// A target change with no target ids concerns every target.
bool affects_target(const google::protobuf::RepeatedField<std::int32_t>& ids) {
  return ids.empty() || has_target(ids);
}

}  // namespace

WatchState::WatchState(std::shared_ptr<Connection> conn, Less less,
                       std::optional<std::string> document_name)
    : conn_(std::move(conn)), less_(std::move(less)), document_name_(std::move(document_name)) {}

WatchState::Step WatchState::on_response(const v1::ListenResponse& response) {
  Step step;
  switch (response.response_type_case()) {
    case v1::ListenResponse::kTargetChange: {
      const auto& tc = response.target_change();
      switch (tc.target_change_type()) {
        case v1::TargetChange::NO_CHANGE:
          if (tc.target_ids().empty() && tc.has_read_time() && current_)
            return push(from_proto(tc.read_time()), tc.resume_token());
          break;
        case v1::TargetChange::ADD:
          if (!has_target(tc.target_ids())) {
            step.error = FirestoreError(StatusCode::INTERNAL,
                                        "the store added a target this listener did not ask for");
            return step;
          }
          break;
        case v1::TargetChange::REMOVE: {
          StatusCode code =
              tc.has_cause() ? status_code_from_int(tc.cause().code()) : StatusCode::INTERNAL;
          if (code == StatusCode::OK) code = StatusCode::INTERNAL;
          std::string msg =
              tc.has_cause() ? tc.cause().message() : "the store removed the listener's target";
          step.error = FirestoreError(code, msg);
          return step;
        }
        case v1::TargetChange::CURRENT:
          if (affects_target(tc.target_ids())) current_ = true;
          break;
        case v1::TargetChange::RESET:
          if (affects_target(tc.target_ids())) reset_docs();
          break;
        default: break;
      }
      if (!tc.resume_token().empty() && affects_target(tc.target_ids()))
        pending_token_ = tc.resume_token();
      break;
    }
    case v1::ListenResponse::kDocumentChange: {
      const auto& dc = response.document_change();
      if (has_target(dc.target_ids()))
        change_map_.insert_or_assign(dc.document().name(), dc.document());
      else if (has_target(dc.removed_target_ids()))
        change_map_.insert_or_assign(dc.document().name(), std::nullopt);
      break;
    }
    case v1::ListenResponse::kDocumentDelete:
      change_map_.insert_or_assign(response.document_delete().document(), std::nullopt);
      break;
    case v1::ListenResponse::kDocumentRemove:
      change_map_.insert_or_assign(response.document_remove().document(), std::nullopt);
      break;
    case v1::ListenResponse::kFilter:
      if (response.filter().target_id() == kWatchTargetId &&
          static_cast<std::size_t>(response.filter().count()) != size_after_changes()) {
        reset_docs();
        step.restart = true;
      }
      break;
    default: break;
  }
  return step;
}

void WatchState::on_reconnect() {
  change_map_.clear();
  pending_token_.clear();
  current_ = false;
  // Without a token the store sends the whole current state again, and nothing about the
  // documents that left meanwhile: presume every known one gone until it is sent again.
  if (resume_token_.empty()) reset_docs();
}

void WatchState::reset_docs() {
  change_map_.clear();
  for (const auto& s : tree_) change_map_.insert_or_assign(s.reference().name(), std::nullopt);
  resume_token_.clear();
  pending_token_.clear();
  current_ = false;
}

std::size_t WatchState::size_after_changes() const {
  std::size_t n = tree_.size();
  for (const auto& [name, doc] : change_map_) {
    bool known = std::any_of(tree_.begin(), tree_.end(), [&](const DocumentSnapshot& s) {
      return s.reference().name() == name;
    });
    if (known && !doc) --n;
    if (!known && doc) ++n;
  }
  return n;
}

WatchState::Step WatchState::push(const Timestamp& read_time, const std::string& token) {
  auto find = [&](const std::string& name) {
    return std::find_if(tree_.begin(), tree_.end(),
                        [&](const DocumentSnapshot& s) { return s.reference().name() == name; });
  };
  auto insert_pos = [&](const DocumentSnapshot& s) {
    return std::lower_bound(tree_.begin(), tree_.end(), s, less_);
  };

  std::vector<DocumentSnapshot> deleted, added, updated;
  for (auto& [name, doc] : change_map_) {
    auto it = find(name);
    if (!doc) {
      if (it != tree_.end()) deleted.push_back(*it);
      continue;
    }
    DocumentSnapshot snap = snapshot_from_document(conn_, *doc, read_time);
    if (it == tree_.end())
      added.push_back(std::move(snap));
    else if (snap.update_time() != it->update_time() || snap.data() != it->data())
      updated.push_back(std::move(snap));
  }
  std::sort(deleted.begin(), deleted.end(), less_);
  std::sort(added.begin(), added.end(), less_);
  std::sort(updated.begin(), updated.end(), less_);

  std::vector<DocumentChange> changes;
  for (auto& s : deleted) {
    auto it = find(s.reference().name());
    int old_index = static_cast<int>(it - tree_.begin());
    tree_.erase(it);
    changes.push_back(DocumentChange{DocumentChange::REMOVED, std::move(s), old_index, -1});
  }
  for (auto& s : added) {
    auto pos = insert_pos(s);
    int new_index = static_cast<int>(pos - tree_.begin());
    tree_.insert(pos, s);
    changes.push_back(DocumentChange{DocumentChange::ADDED, std::move(s), -1, new_index});
  }
  for (auto& s : updated) {
    auto it = find(s.reference().name());
    int old_index = static_cast<int>(it - tree_.begin());
    tree_.erase(it);
    auto pos = insert_pos(s);
    int new_index = static_cast<int>(pos - tree_.begin());
    tree_.insert(pos, s);
    changes.push_back(DocumentChange{DocumentChange::MODIFIED, std::move(s), old_index, new_index});
  }
  change_map_.clear();
  if (!token.empty())
    resume_token_ = token;
  else if (!pending_token_.empty())
    resume_token_ = pending_token_;
  pending_token_.clear();

  Step step;
  if (has_pushed_ && changes.empty()) return step;
  has_pushed_ = true;
  WatchSnapshot snap;
  snap.read_time = read_time;
  if (document_name_) {
    if (tree_.empty())
      snap.docs.push_back(missing_snapshot(conn_, *document_name_, read_time));
    else
      snap.docs.push_back(tree_.front());
  } else {
    snap.docs = tree_;
  }
  snap.changes = std::move(changes);
  step.snapshot = std::move(snap);
  return step;
}

}  // namespace zv::firebase::detail
