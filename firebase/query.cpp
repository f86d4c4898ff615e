/*
 * Builds Firestore queries step by step, turns them into the wire form and reads their results
 * over a blocking gRPC stream. The builder methods leave their query as it is and return a changed
 * copy, so a base query can be extended in several ways. Operators are brought to one spelling
 * when a filter is added, and the later steps compare against that spelling only. The same stored
 * filters and orders feed both the request and a local comparison, which snapshot listeners use to
 * sort documents, so the two must agree.
 */
#include "firebase/query.hpp"

#include <cmath>
#include <map>
#include <stdexcept>

#include "firebase/codec.hpp"
#include "firebase/connection.hpp"
#include "firebase/listener.hpp"
#include "firebase/wire.hpp"

namespace zv::firebase {

namespace {

using SQ = detail::v1::StructuredQuery;

// Maps each accepted spelling to the one stored in a filter: "array-contains" and "array_contains"
// both become "array_contains". A new operator needs an entry here and a line in field_op.
const std::map<std::string, std::string>& op_spellings() {
  static const std::map<std::string, std::string> kOps = {
      {"==", "=="},
      {"!=", "!="},
      {"<", "<"},
      {"<=", "<="},
      {">", ">"},
      {">=", ">="},
      {"array_contains", "array_contains"},
      {"array-contains", "array_contains"},
      {"in", "in"},
      {"not-in", "not_in"},
      {"not_in", "not_in"},
      {"array_contains_any", "array_contains_any"},
      {"array-contains-any", "array_contains_any"}};
  return kOps;
}

// Expects a spelling from op_spellings. Whatever matches no line above the last return becomes
// ARRAY_CONTAINS_ANY, so an operator added only to the table would be sent as that one.
SQ::FieldFilter::Operator field_op(const std::string& op) {
  if (op == "==") return SQ::FieldFilter::EQUAL;
  if (op == "!=") return SQ::FieldFilter::NOT_EQUAL;
  if (op == "<") return SQ::FieldFilter::LESS_THAN;
  if (op == "<=") return SQ::FieldFilter::LESS_THAN_OR_EQUAL;
  if (op == ">") return SQ::FieldFilter::GREATER_THAN;
  if (op == ">=") return SQ::FieldFilter::GREATER_THAN_OR_EQUAL;
  if (op == "array_contains") return SQ::FieldFilter::ARRAY_CONTAINS;
  if (op == "in") return SQ::FieldFilter::IN;
  if (op == "not_in") return SQ::FieldFilter::NOT_IN;
  return SQ::FieldFilter::ARRAY_CONTAINS_ANY;
}

bool is_nan(const Record& v) { return v.is_number_float() && std::isnan(v.get<double>()); }

bool is_name_path(const FieldPath& p) { return p.size() == 1 && p[0] == "__name__"; }

// The value a field has in a snapshot for ordering; document name for "__name__".
std::optional<Record> order_value(const DocumentSnapshot& s, const FieldPath& path) {
  if (is_name_path(path)) return reference_value(s.reference().name());
  return s.get(path);
}

}  // namespace

Query::Query(std::shared_ptr<detail::Connection> conn, std::string parent_path,
             std::string collection_id)
    : conn_(std::move(conn)),
      parent_path_(std::move(parent_path)),
      collection_id_(std::move(collection_id)) {}

Query Query::where(const std::string& field, const std::string& op, Record value) const {
  auto it = op_spellings().find(op);
  if (it == op_spellings().end())
    throw std::invalid_argument("unknown query operator '" + op + "'");
  const std::string& norm = it->second;
  // Checked on the normalised spelling, so "not-in" and "not_in" follow the same rule, while the
  // message quotes what the caller wrote.
  if ((norm == "in" || norm == "not_in" || norm == "array_contains_any") && !value.is_array())
    throw std::invalid_argument("operator '" + op + "' needs an array value");
  FieldPath path = split_field_path(field);
  if (is_name_path(path)) {
    // Document names are compared as references, so plain ids are completed here: "abc" becomes
    // the parent name, the collection id and "abc" joined by slashes. Text that already holds a
    // "/" is used unchanged, and values other than text are left alone.
    std::string parent = QueryAccess::parent_name(*this) + "/" + collection_id_;
    auto to_ref = [&](Record& v) {
      if (v.is_string()) {
        std::string s = v.get<std::string>();
        v = reference_value(s.find('/') == std::string::npos ? parent + "/" + s : s);
      }
    };
    if (value.is_array())
      for (auto& el : value) to_ref(el);
    else
      to_ref(value);
  }
  Query q = *this;
  q.filters_.push_back(Filter{std::move(path), norm, std::move(value)});
  return q;
}

Query Query::order_by(const std::string& field, Direction direction) const {
  Query q = *this;
  q.orders_.push_back(Order{split_field_path(field), direction});
  return q;
}

Query Query::limit(int count) const {
  // Zero passes this check and is sent as a limit of 0; a query without a limit sends none.
  if (count < 0) throw std::invalid_argument("query limit must not be negative");
  Query q = *this;
  q.limit_ = count;
  return q;
}

std::string QueryAccess::parent_name(const Query& q) {
  return q.conn_->resource_name(q.parent_path_);
}

SQ QueryAccess::to_proto(const Query& q) {
  SQ sq;
  sq.add_from()->set_collection_id(q.collection_id_);
  std::vector<SQ::Filter> filters;
  for (const auto& f : q.filters_) {
    SQ::Filter pf;
    // Equality with null or NaN has its own unary operators in the API. Other operators keep a
    // null or NaN operand in an ordinary field filter.
    bool unary = (f.op == "==" || f.op == "!=") && (f.value.is_null() || is_nan(f.value));
    if (unary) {
      auto* u = pf.mutable_unary_filter();
      u->mutable_field()->set_field_path(field_path_text(f.field));
      bool eq = f.op == "==";
      if (f.value.is_null())
        u->set_op(eq ? SQ::UnaryFilter::IS_NULL : SQ::UnaryFilter::IS_NOT_NULL);
      else
        u->set_op(eq ? SQ::UnaryFilter::IS_NAN : SQ::UnaryFilter::IS_NOT_NAN);
    } else {
      auto* ff = pf.mutable_field_filter();
      ff->mutable_field()->set_field_path(field_path_text(f.field));
      ff->set_op(field_op(f.op));
      detail::encode_value(f.value, ff->mutable_value());
    }
    filters.push_back(std::move(pf));
  }
  // A lone filter is sent bare; two or more are joined under one AND, and with none the where
  // clause stays unset.
  if (filters.size() == 1) {
    *sq.mutable_where() = std::move(filters[0]);
  } else if (filters.size() > 1) {
    auto* cf = sq.mutable_where()->mutable_composite_filter();
    cf->set_op(SQ::CompositeFilter::AND);
    for (auto& f : filters) *cf->add_filters() = std::move(f);
  }
  for (const auto& o : q.orders_) {
    auto* po = sq.add_order_by();
    po->mutable_field()->set_field_path(field_path_text(o.field));
    po->set_direction(o.direction == Query::ASCENDING ? SQ::ASCENDING : SQ::DESCENDING);
  }
  if (q.limit_) sq.mutable_limit()->set_value(*q.limit_);
  return sq;
}

// Orders by each field in turn, then by document name. With orders a ascending and b descending,
// two documents equal in both fields come out by name descending.
bool Query::result_less(const DocumentSnapshot& a, const DocumentSnapshot& b) const {
  std::vector<Order> orders = orders_;
  if (orders.empty()) {
    // Without an explicit order the store orders by the first inequality field.
    for (const auto& f : filters_)
      if (f.op == "<" || f.op == "<=" || f.op == ">" || f.op == ">=" || f.op == "!=" ||
          f.op == "not_in") {
        orders.push_back(Order{f.field, ASCENDING});
        break;
      }
  }
  // The name tie-break follows the direction of the last order, or ascending when there is none.
  Direction last = orders.empty() ? ASCENDING : orders.back().direction;
  for (const auto& o : orders) {
    if (is_name_path(o.field)) break;
    auto va = order_value(a, o.field), vb = order_value(b, o.field);
    // A field the document lacks is compared as null.
    int c = detail::compare_values(va.value_or(Record()), vb.value_or(Record()));
    if (c != 0) return o.direction == ASCENDING ? c < 0 : c > 0;
  }
  int c = detail::compare_values(reference_value(a.reference().name()),
                                 reference_value(b.reference().name()));
  return last == ASCENDING ? c < 0 : c > 0;
}

// Calls `fn` on the calling thread for each document until it returns false or the stream ends. An
// empty `transaction` means the read belongs to none.
void Query::run(const std::string& transaction,
                const std::function<bool(const DocumentSnapshot&)>& fn) const {
  detail::v1::RunQueryRequest req;
  req.set_parent(QueryAccess::parent_name(*this));
  *req.mutable_structured_query() = QueryAccess::to_proto(*this);
  if (!transaction.empty()) req.set_transaction(transaction);
  detail::check_fault("RunQuery", FaultWhen::before_send);
  for (int attempt = 0;; ++attempt) {
    auto ctx = conn_->context();
    auto reader = conn_->stub().RunQuery(ctx.get(), req);
    detail::v1::RunQueryResponse resp;
    bool any = false, stopped = false;
    while (!stopped && reader->Read(&resp)) {
      // Set for responses without a document too: once anything has arrived, a retry is ruled out,
      // since it could hand `fn` the same documents twice.
      any = true;
      if (!resp.has_document()) continue;
      std::optional<Timestamp> read_time;
      if (resp.has_read_time()) read_time = detail::from_proto(resp.read_time());
      if (!fn(detail::snapshot_from_document(conn_, resp.document(), read_time))) {
        stopped = true;
        ctx->TryCancel();
      }
    }
    grpc::Status st = reader->Finish();
    // `stopped` is tested first because our own cancel can make the status CANCELLED, which is no
    // failure here.
    if (stopped || st.ok()) {
      detail::check_fault("RunQuery", FaultWhen::after_reply);
      return;
    }
    // At most one retry, and only if nothing was received and refresh_for reports true for this
    // status; otherwise the status is thrown as an error.
    if (attempt == 0 && !any && conn_->refresh_for(st)) continue;
    throw detail::Connection::error_from(st);
  }
}

void Query::stream(const std::function<bool(const DocumentSnapshot&)>& fn) const { run({}, fn); }

std::vector<DocumentSnapshot> Query::get() const {
  std::vector<DocumentSnapshot> out;
  run({}, [&](const DocumentSnapshot& s) {
    out.push_back(s);
    return true;
  });
  return out;
}

}  // namespace zv::firebase
