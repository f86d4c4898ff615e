#include "firebase/reference.hpp"

#include <random>
#include <stdexcept>

#include "firebase/connection.hpp"
#include "firebase/listener.hpp"
#include "firebase/wire.hpp"

namespace zv::firebase {

namespace {

std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto pos = path.find('/', start);
    if (pos == std::string::npos) pos = path.size();
    out.push_back(path.substr(start, pos - start));
    start = pos + 1;
  }
  return out;
}

std::string checked_path(const std::string& path, bool document) {
  auto segs = segments(path);
  for (const auto& s : segs)
    if (s.empty()) throw std::invalid_argument("empty segment in path '" + path + "'");
  if ((segs.size() % 2 == 0) != document)
    throw std::invalid_argument("'" + path + "' is not a " +
                                (document ? "document" : "collection") + " path");
  return path;
}

std::string last_segment(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string auto_id() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, 61);
  std::string id;
  for (int i = 0; i < 20; ++i) id += kChars[pick(rng)];
  return id;
}

}  // namespace

DocumentReference::DocumentReference(std::shared_ptr<detail::Connection> conn, std::string path)
    : conn_(std::move(conn)), path_(checked_path(path, true)), id_(last_segment(path_)) {}

std::string DocumentReference::name() const { return conn_->resource_name(path_); }

CollectionReference DocumentReference::parent() const {
  return CollectionReference(conn_, path_.substr(0, path_.rfind('/')));
}

CollectionReference DocumentReference::collection(const std::string& collection_id) const {
  return CollectionReference(conn_, path_ + "/" + collection_id);
}

DocumentSnapshot DocumentReference::get() const { return detail::batch_get(conn_, {name()}).at(0); }

WriteResult DocumentReference::set(const Record& data, bool merge) const {
  std::vector<detail::v1::Write> w;
  w.push_back(detail::set_write(name(), data, merge));
  return detail::commit(*conn_, std::move(w)).at(0);
}

WriteResult DocumentReference::update(const Record& fields,
                                      const Precondition& precondition) const {
  std::vector<detail::v1::Write> w;
  w.push_back(detail::update_write(name(), fields, precondition));
  return detail::commit(*conn_, std::move(w)).at(0);
}

WriteResult DocumentReference::create(const Record& data) const {
  std::vector<detail::v1::Write> w;
  w.push_back(detail::create_write(name(), data));
  return detail::commit(*conn_, std::move(w)).at(0);
}

WriteResult DocumentReference::delete_(const Precondition& precondition) const {
  std::vector<detail::v1::Write> w;
  w.push_back(detail::delete_write(name(), precondition));
  return detail::commit(*conn_, std::move(w)).at(0);
}

CollectionReference::CollectionReference(std::shared_ptr<detail::Connection> conn, std::string path)
    : Query(conn, "", ""), path_(checked_path(path, false)) {
  auto pos = path_.rfind('/');
  parent_path_ = pos == std::string::npos ? "" : path_.substr(0, pos);
  collection_id_ = last_segment(path_);
}

std::optional<DocumentReference> CollectionReference::parent() const {
  if (parent_path_.empty()) return std::nullopt;
  return DocumentReference(conn_, parent_path_);
}

DocumentReference CollectionReference::document(const std::string& document_id) const {
  return DocumentReference(conn_, path_ + "/" + (document_id.empty() ? auto_id() : document_id));
}

DocumentReference CollectionReference::add(const Record& data) const {
  DocumentReference ref = document();
  ref.create(data);
  return ref;
}

DocumentReference ReferenceAccess::document(std::shared_ptr<detail::Connection> conn,
                                            std::string path) {
  return DocumentReference(std::move(conn), std::move(path));
}

CollectionReference ReferenceAccess::collection(std::shared_ptr<detail::Connection> conn,
                                                std::string path) {
  return CollectionReference(std::move(conn), std::move(path));
}

}  // namespace zv::firebase
