#include "firebase/transaction.hpp"

#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "firebase/codec.hpp"
#include "firebase/connection.hpp"
#include "firebase/wire.hpp"

namespace zv::firebase {

Transaction::Transaction(std::shared_ptr<detail::Connection> conn, std::string id)
    : conn_(conn), id_(std::move(id)), writes_(conn) {}

void Transaction::check_read_allowed() const {
  if (writes_.size() > 0)
    throw std::logic_error("a transaction must do all its reads before its first write");
}

DocumentSnapshot Transaction::get(const DocumentReference& ref) {
  check_read_allowed();
  return detail::batch_get(conn_, {ref.name()}, id_).at(0);
}

std::vector<DocumentSnapshot> Transaction::get(const Query& query) {
  check_read_allowed();
  std::vector<DocumentSnapshot> out;
  query.run(id_, [&](const DocumentSnapshot& s) {
    out.push_back(s);
    return true;
  });
  return out;
}

Transaction& Transaction::set(const DocumentReference& ref, const Record& data, bool merge) {
  writes_.set(ref, data, merge);
  return *this;
}

Transaction& Transaction::update(const DocumentReference& ref, const Record& fields,
                                 const Precondition& precondition) {
  writes_.update(ref, fields, precondition);
  return *this;
}

Transaction& Transaction::create(const DocumentReference& ref, const Record& data) {
  writes_.create(ref, data);
  return *this;
}

Transaction& Transaction::delete_(const DocumentReference& ref, const Precondition& precondition) {
  writes_.delete_(ref, precondition);
  return *this;
}

struct TransactionRunner {
  static void commit(Transaction& tx) {
    std::vector<detail::v1::Write> writes;
    for (auto& w : tx.writes_.writes_) writes.push_back(std::move(*w));
    tx.writes_.writes_.clear();
    detail::commit(*tx.conn_, std::move(writes), tx.id_);
  }
};

namespace detail {

namespace {

std::string begin(Connection& conn, const std::string& retrying) {
  v1::BeginTransactionRequest req;
  req.set_database(conn.database_name());
  auto* rw = req.mutable_options()->mutable_read_write();
  if (!retrying.empty()) rw->set_retry_transaction(retrying);
  v1::BeginTransactionResponse resp;
  conn.unary(
      "BeginTransaction", [&](grpc::ClientContext& ctx) { return conn.stub().BeginTransaction(&ctx, req, &resp); });
  return resp.transaction();
}

// How long a rollback may take: one write's worth, however long the store's other calls may wait.
constexpr auto kRollbackBound = std::chrono::seconds(5);

// Sent without waiting for its answer (best effort: the transaction expires anyway), so a dead
// link holds the caller no longer than the failure it already met; the call ends within its bound.
// It runs on a thread of its own, as a plain call: its end may let the last hold on the connection
// go, and a channel must never be destroyed on one of gRPC's own callback threads (the last
// channel's end there frees the queue that thread still reads, and the process dies).
std::atomic<int>& rollbacks_in_flight() {
  static auto* n = new std::atomic<int>(0);
  return *n;
}

void rollback(const std::shared_ptr<Connection>& conn, const std::string& id) {
  ++rollbacks_in_flight();
  auto call = [conn = std::shared_ptr<Connection>(conn), id]() mutable {
    try {
      auto ctx = conn->context(false);
      ctx->set_deadline(std::chrono::system_clock::now() + kRollbackBound);
      v1::RollbackRequest req;
      req.set_database(conn->database_name());
      req.set_transaction(id);
      google::protobuf::Empty resp;
      (void)conn->stub().Rollback(ctx.get(), req, &resp);
    } catch (...) {
      // Best effort: the transaction expires on its own.
    }
    // The connection goes before the count, so a wait for the rollbacks covers its end too.
    conn.reset();
    --rollbacks_in_flight();
  };
  try {
    std::thread(std::move(call)).detach();
  } catch (const std::system_error&) {
    --rollbacks_in_flight();
  }
}

// Pause before the next attempt: 100 ms doubling per attempt, up to 2 s, with jitter.
void backoff(int attempt) {
  thread_local std::mt19937 rng{std::random_device{}()};
  int base = std::min(2000, 100 << std::min(attempt, 5));
  std::uniform_int_distribution<int> jitter(base / 2, base);
  std::this_thread::sleep_for(std::chrono::milliseconds(jitter(rng)));
}

}  // namespace

void run_transaction(const std::shared_ptr<Connection>& conn,
                     const std::function<void(Transaction&)>& body,
                     const TransactionOptions& options) {
  int attempts = std::max(1, options.max_attempts);
  std::string previous;
  for (int attempt = 1;; ++attempt) {
    Transaction tx(conn, begin(*conn, previous));
    try {
      body(tx);
      TransactionRunner::commit(tx);
      return;
    } catch (const FirestoreError& e) {
      // Rolled back whatever failed: a commit the store refused has ended the transaction already
      // (the rollback is then refused, harmlessly), but one that never reached it would hold the
      // locks of its reads until the transaction expires, and keep every other write of those
      // documents waiting.
      rollback(conn, tx.id());
      if (e.code() != StatusCode::ABORTED || attempt >= attempts) throw;
      previous = tx.id();
    } catch (...) {
      rollback(conn, tx.id());
      throw;
    }
    backoff(attempt);
  }
}

}  // namespace detail
bool wait_rollbacks(std::chrono::steady_clock::duration bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (detail::rollbacks_in_flight().load() > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zv::firebase
