// Batched writes: all of a batch's writes land together or none does.
#pragma once

#include <memory>
#include <vector>

#include "firebase/reference.hpp"

namespace google::firestore::v1 {
class Write;
}

namespace zv::firebase {

class WriteBatch {
 public:
  explicit WriteBatch(std::shared_ptr<detail::Connection> conn);
  ~WriteBatch();
  WriteBatch(WriteBatch&&) noexcept;
  WriteBatch& operator=(WriteBatch&&) noexcept;

  // Same meaning as the DocumentReference operations.
  WriteBatch& set(const DocumentReference& ref, const Record& data, bool merge = false);
  WriteBatch& update(const DocumentReference& ref, const Record& fields,
                     const Precondition& precondition = {});
  WriteBatch& create(const DocumentReference& ref, const Record& data);
  WriteBatch& delete_(const DocumentReference& ref, const Precondition& precondition = {});

  std::size_t size() const;
  // Sends the writes in one commit; one result per write, in order.
  std::vector<WriteResult> commit();

 private:
  friend struct TransactionRunner;
  std::shared_ptr<detail::Connection> conn_;
  std::vector<std::unique_ptr<google::firestore::v1::Write>> writes_;
};

}  // namespace zv::firebase
