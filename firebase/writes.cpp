// Turning set / update / create / delete into write messages: field masks, transforms for
// the sentinels, and preconditions.
#include <stdexcept>

#include "firebase/codec.hpp"
#include "firebase/connection.hpp"
#include "firebase/wire.hpp"

namespace zv::firebase::detail {

namespace {

using FieldTransform = v1::DocumentTransform::FieldTransform;

struct Extracted {
  std::vector<FieldPath> leaves;   // paths of plain values (for a merge's mask)
  std::vector<FieldPath> deletes;  // paths set to DELETE_FIELD
  std::vector<FieldTransform> transforms;
};

void add_transform(Extracted& ex, const FieldPath& path, const Record& value) {
  const char* tag = tag_of(value);
  FieldTransform t;
  t.set_field_path(field_path_text(path));
  if (tag == kServerTimestampKey) {
    t.set_set_to_server_value(FieldTransform::REQUEST_TIME);
  } else if (tag == kArrayUnionKey) {
    for (const auto& el : value[kArrayUnionKey])
      encode_value(el, t.mutable_append_missing_elements()->add_values());
  } else if (tag == kArrayRemoveKey) {
    for (const auto& el : value[kArrayRemoveKey])
      encode_value(el, t.mutable_remove_all_from_array()->add_values());
  }
  ex.transforms.push_back(std::move(t));
}

bool is_plain_map(const Record& v) { return v.is_object() && !tag_of(v); }

// Encodes the fields of `obj` (at `prefix`) into `out`, taking the sentinels out.
void extract(const Record& obj, const FieldPath& prefix, ProtoFields* out, Extracted& ex) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    FieldPath path = prefix;
    path.push_back(it.key());
    const Record& v = it.value();
    if (is_sentinel(v)) {
      if (tag_of(v) == kDeleteKey)
        ex.deletes.push_back(path);
      else
        add_transform(ex, path, v);
    } else if (is_plain_map(v) && !v.empty()) {
      extract(v, path, (*out)[it.key()].mutable_map_value()->mutable_fields(), ex);
      // A map that held only sentinels is not a value of its own.
      if ((*out)[it.key()].map_value().fields().empty()) out->erase(it.key());
    } else {
      encode_value(v, &(*out)[it.key()]);
      ex.leaves.push_back(path);
    }
  }
}

void set_precondition(v1::Write& w, const Precondition& p) {
  if (p.update_time)
    *w.mutable_current_document()->mutable_update_time() = to_proto(*p.update_time);
  else if (p.exists)
    w.mutable_current_document()->set_exists(*p.exists);
}

void add_transforms(v1::Write& w, Extracted& ex) {
  for (auto& t : ex.transforms) *w.add_update_transforms() = std::move(t);
}

void require_object(const Record& data, const char* what) {
  if (!data.is_object()) throw std::invalid_argument(std::string(what) + " needs a map of fields");
}

// Walks the map at `prefix` into `fields`, creating nested maps on the way.
ProtoFields* fields_at(ProtoFields* root, const FieldPath& path) {
  ProtoFields* cur = root;
  for (std::size_t i = 0; i + 1 < path.size(); ++i)
    cur = (*cur)[path[i]].mutable_map_value()->mutable_fields();
  return cur;
}

}  // namespace

v1::Write set_write(const std::string& name, const Record& data, bool merge) {
  require_object(data, "set");
  v1::Write w;
  auto* doc = w.mutable_update();
  doc->set_name(name);
  Extracted ex;
  extract(data, {}, doc->mutable_fields(), ex);
  if (merge) {
    auto* mask = w.mutable_update_mask();
    for (const auto& p : ex.leaves) mask->add_field_paths(field_path_text(p));
    for (const auto& p : ex.deletes) mask->add_field_paths(field_path_text(p));
    // A merge that names an empty map sets that map; extract() records it as a leaf.
  } else if (!ex.deletes.empty()) {
    throw std::invalid_argument("DELETE_FIELD can only be used in an update or a merge");
  }
  add_transforms(w, ex);
  return w;
}

v1::Write update_write(const std::string& name, const Record& fields,
                       const Precondition& precondition) {
  require_object(fields, "update");
  if (fields.empty()) throw std::invalid_argument("update needs at least one field");
  v1::Write w;
  auto* doc = w.mutable_update();
  doc->set_name(name);
  auto* mask = w.mutable_update_mask();  // present even when empty: only these fields change
  Extracted ex;
  std::vector<FieldPath> paths;
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    FieldPath path = split_field_path(it.key());
    for (const auto& other : paths)
      if (field_path_starts_with(path, other) || field_path_starts_with(other, path))
        throw std::invalid_argument("update names the field '" + it.key() +
                                    "' twice (one is inside the other)");
    paths.push_back(path);
    const Record& v = it.value();
    if (is_sentinel(v)) {
      if (tag_of(v) == kDeleteKey)
        mask->add_field_paths(field_path_text(path));
      else
        add_transform(ex, path, v);
      continue;
    }
    ProtoFields* parent = fields_at(doc->mutable_fields(), path);
    const std::string& leaf = path.back();
    if (is_plain_map(v)) {
      Extracted inner;
      auto* map_fields = (*parent)[leaf].mutable_map_value()->mutable_fields();
      extract(v, path, map_fields, inner);
      if (!inner.deletes.empty())
        throw std::invalid_argument("DELETE_FIELD inside a map value of update '" + it.key() + "'");
      for (auto& t : inner.transforms) ex.transforms.push_back(std::move(t));
    } else {
      encode_value(v, &(*parent)[leaf]);
    }
    mask->add_field_paths(field_path_text(path));
  }
  add_transforms(w, ex);
  set_precondition(w, precondition.empty() ? Precondition::document_exists(true) : precondition);
  return w;
}

v1::Write create_write(const std::string& name, const Record& data) {
  v1::Write w = set_write(name, data, false);
  w.mutable_current_document()->set_exists(false);
  return w;
}

v1::Write delete_write(const std::string& name, const Precondition& precondition) {
  v1::Write w;
  w.set_delete_(name);
  set_precondition(w, precondition);
  return w;
}

std::vector<WriteResult> commit(Connection& conn, std::vector<v1::Write> writes,
                                const std::string& transaction) {
  v1::CommitRequest req;
  req.set_database(conn.database_name());
  for (auto& w : writes) *req.add_writes() = std::move(w);
  if (!transaction.empty()) req.set_transaction(transaction);
  v1::CommitResponse resp;
  conn.unary("Commit", [&](grpc::ClientContext& ctx) { return conn.stub().Commit(&ctx, req, &resp); });
  std::vector<WriteResult> out;
  for (const auto& r : resp.write_results()) {
    WriteResult wr;
    if (r.has_update_time()) wr.update_time = from_proto(r.update_time());
    out.push_back(wr);
  }
  return out;
}

}  // namespace zv::firebase::detail
