// References to documents and collections. They are cheap values that name a place in the
// database; every operation on them is one blocking request.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "firebase/query.hpp"
#include "firebase/writes.hpp"

namespace zv::firebase {

class CollectionReference;

class DocumentReference {
 public:
  // The document's id (last path segment) and path ("users/u1/researches/r1").
  const std::string& id() const { return id_; }
  const std::string& path() const { return path_; }
  // "projects/P/databases/D/documents/<path>"
  std::string name() const;
  CollectionReference parent() const;
  CollectionReference collection(const std::string& collection_id) const;
  // This reference as a field value.
  Record as_value() const { return reference_value(name()); }

  // The document as it is now (exists() false when there is none).
  DocumentSnapshot get() const;
  // Writes the whole document; with `merge`, only the fields in `data` (nested maps key by
  // key), creating the document when it is missing. Sentinels may stand for field values.
  WriteResult set(const Record& data, bool merge = false) const;
  // Changes the named fields of an existing document (NOT_FOUND when it is missing). Keys are
  // dotted field paths ("workers.3"); values may be sentinels. With an update-time
  // precondition the existence test is left to it.
  WriteResult update(const Record& fields, const Precondition& precondition = {}) const;
  // Creates the document; ALREADY_EXISTS when it is there.
  WriteResult create(const Record& data) const;
  // Deletes the document (a missing one is no error unless the precondition says so).
  // (`delete` is a C++ keyword.)
  WriteResult delete_(const Precondition& precondition = {}) const;

  // Watches the document; each snapshot holds it as its one doc (exists() false while it is
  // missing). See listener.hpp.
  ListenerRegistration on_snapshot(SnapshotCallback callback,
                                   ListenErrorCallback on_error = {}) const;

  bool operator==(const DocumentReference& other) const { return path_ == other.path_; }

 private:
  friend class CollectionReference;
  friend struct ReferenceAccess;
  DocumentReference(std::shared_ptr<detail::Connection> conn, std::string path);
  std::shared_ptr<detail::Connection> conn_;
  std::string path_, id_;
};

class CollectionReference : public Query {
 public:
  const std::string& id() const { return collection_id_; }
  const std::string& path() const { return path_; }
  // The document the collection belongs to; none for a top-level collection.
  std::optional<DocumentReference> parent() const;
  // The document with that id; an empty id picks a new random one.
  DocumentReference document(const std::string& document_id = {}) const;
  // Creates a document with a new random id.
  DocumentReference add(const Record& data) const;

 private:
  friend class DocumentReference;
  friend struct ReferenceAccess;
  CollectionReference(std::shared_ptr<detail::Connection> conn, std::string path);
  std::string path_;
};

}  // namespace zv::firebase
