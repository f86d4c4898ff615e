/*
 * Collects document writes in call order and sends them in one commit. Each adding method converts
 * its data to a protobuf write at once and returns the batch, so calls can be chained; nothing
 * reaches the server before commit().
 */
#include "firebase/batch.hpp"

#include "firebase/connection.hpp"
#include "firebase/wire.hpp"

namespace zv::firebase {

WriteBatch::WriteBatch(std::shared_ptr<detail::Connection> conn) : conn_(std::move(conn)) {}
// Defined here because the header only forward-declares Write, and destroying the unique_ptr
// elements needs the complete type.
WriteBatch::~WriteBatch() = default;
WriteBatch::WriteBatch(WriteBatch&&) noexcept = default;
WriteBatch& WriteBatch::operator=(WriteBatch&&) noexcept = default;

WriteBatch& WriteBatch::set(const DocumentReference& ref, const Record& data, bool merge) {
  writes_.push_back(
      std::make_unique<detail::v1::Write>(detail::set_write(ref.name(), data, merge)));
  return *this;
}

WriteBatch& WriteBatch::update(const DocumentReference& ref, const Record& fields,
                               const Precondition& precondition) {
  writes_.push_back(
      std::make_unique<detail::v1::Write>(detail::update_write(ref.name(), fields, precondition)));
  return *this;
}

WriteBatch& WriteBatch::create(const DocumentReference& ref, const Record& data) {
  writes_.push_back(std::make_unique<detail::v1::Write>(detail::create_write(ref.name(), data)));
  return *this;
}

WriteBatch& WriteBatch::delete_(const DocumentReference& ref, const Precondition& precondition) {
  writes_.push_back(
      std::make_unique<detail::v1::Write>(detail::delete_write(ref.name(), precondition)));
  return *this;
}

std::size_t WriteBatch::size() const { return writes_.size(); }

std::vector<WriteResult> WriteBatch::commit() {
  std::vector<detail::v1::Write> writes;
  for (auto& w : writes_) writes.push_back(std::move(*w));
  // The batch is emptied before sending, so it is empty even when the commit throws; trying again
  // means adding the writes anew.
  writes_.clear();
  return detail::commit(*conn_, std::move(writes));
}

}  // namespace zv::firebase
