// What a read returns: one document at one time.
#pragma once

#include <optional>
#include <vector>

#include "firebase/reference.hpp"

namespace zv::firebase {

class DocumentSnapshot {
 public:
  DocumentSnapshot(DocumentReference reference, std::optional<Record> data,
                   std::optional<Timestamp> create_time, std::optional<Timestamp> update_time,
                   std::optional<Timestamp> read_time);

  const DocumentReference& reference() const { return reference_; }
  const std::string& id() const { return reference_.id(); }
  bool exists() const { return data_.has_value(); }
  // The fields; none when the document does not exist.
  const std::optional<Record>& to_dict() const { return data_; }
  // The fields, or an empty map when the document does not exist.
  const Record& data() const;
  // The value at a dotted field path; none when the document or the field is missing.
  std::optional<Record> get(const std::string& field_path) const;
  std::optional<Record> get(const FieldPath& field_path) const;
  const std::optional<Timestamp>& create_time() const { return create_time_; }
  // The store's last-update time of this version (the value an update-time precondition takes).
  const std::optional<Timestamp>& update_time() const { return update_time_; }
  const std::optional<Timestamp>& read_time() const { return read_time_; }

 private:
  DocumentReference reference_;
  std::optional<Record> data_;
  std::optional<Timestamp> create_time_, update_time_, read_time_;
};

}  // namespace zv::firebase
