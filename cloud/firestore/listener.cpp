// The listener's thread: one watch stream at a time, replaced after failures.
#include "cloud/firestore/listener.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "cloud/firestore/connection.hpp"
#include "cloud/firestore/watch.hpp"
#include "cloud/firestore/wire.hpp"
#include "core/console.hpp"

namespace zv::cloud {

namespace detail {

namespace {

// Failures after which a new stream cannot help.
bool fatal_status(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::NOT_FOUND:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::ALREADY_EXISTS:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::UNIMPLEMENTED:
    case grpc::StatusCode::DATA_LOSS: return true;
    // Codes not listed, UNAVAILABLE or an OK close by the server among them, lead to a new stream.
    default: return false;
  }
}

constexpr std::chrono::milliseconds kFirstPause{250};
constexpr std::chrono::milliseconds kLongestPause{30000};

}  // namespace

// Shared by the handles, through Owner, and by its own thread. `mu` guards `stopped` and `live`;
// once the thread runs, it alone touches `watch`.
struct ListenerState : std::enable_shared_from_this<ListenerState> {
  ListenerState(std::shared_ptr<Connection> c, v1::Target t, WatchState w, SnapshotCallback cb,
                ListenErrorCallback err)
      : conn(std::move(c)),
        target(std::move(t)),
        watch(std::move(w)),
        callback(std::move(cb)),
        on_error(std::move(err)) {}

  std::shared_ptr<Connection> conn;
  v1::Target target;
  WatchState watch;
  SnapshotCallback callback;
  ListenErrorCallback on_error;

  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  // Context of the open stream, null between streams; stop() cancels through it.
  grpc::ClientContext* live = nullptr;
  std::atomic<bool> active{true};
  std::thread thread;

  void start() {
    // The thread holds its own reference, so the state survives the last handle going inside a
    // callback. shared_from_this() needs an owning shared_ptr, so this cannot run in the
    // constructor.
    thread = std::thread([self = shared_from_this()] { self->run(); });
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      stopped = true;
      // Wakes a thread blocked on the stream, which the flag alone would not do.
      if (live) live->TryCancel();
    }
    cv.notify_all();
    active = false;
    // An earlier stop already joined or detached it, as when a handle goes after unsubscribe().
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();  // unsubscribed from its own callback: the thread ends when it returns
    else
      thread.join();
  }

  bool is_stopped() {
    std::lock_guard lock(mu);
    return stopped;
  }

  // Waits `pause`, or less when stopped; false when stopped.
  bool pause_for(std::chrono::milliseconds pause) {
    std::unique_lock lock(mu);
    // The predicate also covers a stop that came before the wait, and spurious wake-ups.
    return !cv.wait_for(lock, pause, [&] { return stopped; });
  }

  void deliver(const WatchSnapshot& snap) {
    // An exception leaving the thread's function would end the process, so it is logged and the
    // stream goes on.
    try {
      callback(snap);
    } catch (const std::exception& e) {
      core::log(std::string("[firestore] snapshot callback raised: ") + e.what(), "WARN");
    } catch (...) {
      core::log("[firestore] snapshot callback raised a non-standard exception", "WARN");
    }
  }

  void fail(const FirestoreError& e) {
    // Cleared first, so a handle asked from inside on_error already reports inactive.
    active = false;
    if (!on_error) return;
    try {
      on_error(e);
    } catch (...) {
    }
  }

  void run() {
    std::mt19937 rng{std::random_device{}()};
    std::chrono::milliseconds pause = kFirstPause;
    while (!is_stopped()) {
      auto ctx = conn->context(false);
      {
        std::lock_guard lock(mu);
        // Checked under the lock that publishes `live`: a stop() since the loop test found no
        // context to cancel, and the read below could then block for good.
        if (stopped) return;
        live = ctx.get();
      }
      auto stream = conn->stub().Listen(ctx.get());
      v1::ListenRequest req;
      req.set_database(conn->database_name());
      auto* add = req.mutable_add_target();
      *add = target;
      // Set after the copy, which overwrites the whole message.
      add->set_target_id(kWatchTargetId);
      // The token lets the server resume from that point instead of sending the whole result
      // again.
      if (!watch.resume_token().empty()) add->set_resume_token(watch.resume_token());

      bool heard = false, restart = false;
      std::optional<FirestoreError> removed;
      // A failed write skips the reads and gets its reason from Finish below.
      if (stream->Write(req)) {
        v1::ListenResponse resp;
        while (stream->Read(&resp)) {
          heard = true;
          WatchState::Step step = watch.on_response(resp);
          if (step.snapshot && !is_stopped()) deliver(*step.snapshot);
          // Asked again because the callback may just have unsubscribed.
          if (is_stopped()) break;
          if (step.error) {
            removed = std::move(step.error);
            break;
          }
          if (step.restart) {
            restart = true;
            break;
          }
        }
      }
      // After a break the server still holds the stream open, and Finish would wait for its end.
      ctx->TryCancel();
      grpc::Status st = stream->Finish();
      {
        std::lock_guard lock(mu);
        // `ctx` goes at the end of this pass, so stop() must no longer find it.
        live = nullptr;
      }
      if (is_stopped()) return;
      // Tested before `st`: when this side broke off, the status need not tell the cause.
      if (removed) {
        fail(*removed);
        return;
      }
      // A restart skips both the status and the pause and reconnects at once.
      if (!restart) {
        if (fatal_status(st.error_code())) {
          fail(Connection::error_from(st));
          return;
        }
        if (heard) pause = kFirstPause;
        conn->refresh_for(st);  // a fresh token when the old one expired
        // Waits a random time in the upper half of the pause, so listeners that failed together
        // spread out: 125 to 250 ms at first, then 187 to 375.
        std::uniform_int_distribution<long> jitter(pause.count() / 2, pause.count());
        if (!pause_for(std::chrono::milliseconds(jitter(rng)))) return;
        pause = std::min(kLongestPause, pause * 3 / 2);
      }
      watch.on_reconnect();
    }
  }
};

ListenerRegistration listen(const std::shared_ptr<Connection>& conn, v1::Target target,
                            WatchState watch, SnapshotCallback callback,
                            ListenErrorCallback on_error) {
  // Thrown before the thread exists, so the caller gets it.
  if (!callback) throw std::invalid_argument("on_snapshot needs a callback");
  auto state = std::make_shared<ListenerState>(conn, std::move(target), std::move(watch),
                                               std::move(callback), std::move(on_error));
  state->start();
  return ListenerRegistration(state);
}

}  // namespace detail

// Stops the listener when the last handle goes.
struct ListenerRegistration::Owner {
  explicit Owner(std::shared_ptr<detail::ListenerState> s) : state(std::move(s)) {}
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  // This cannot be the state's own destructor: the running thread keeps the state alive.
  ~Owner() { state->stop(); }
  std::shared_ptr<detail::ListenerState> state;
};

ListenerRegistration::ListenerRegistration(std::shared_ptr<detail::ListenerState> state)
    : owner_(std::make_shared<Owner>(std::move(state))) {}

void ListenerRegistration::unsubscribe() {
  if (owner_) owner_->state->stop();
}

// A listener pausing before its next stream still counts as active.
bool ListenerRegistration::active() const { return owner_ && owner_->state->active; }

ListenerRegistration DocumentReference::on_snapshot(SnapshotCallback callback,
                                                    ListenErrorCallback on_error) const {
  detail::v1::Target target;
  target.mutable_documents()->add_documents(name());
  detail::WatchState watch(
      conn_,
      [](const DocumentSnapshot& a, const DocumentSnapshot& b) {
        return a.reference().name() < b.reference().name();
      },
      name());
  return detail::listen(conn_, std::move(target), std::move(watch), std::move(callback),
                        std::move(on_error));
}

ListenerRegistration Query::on_snapshot(SnapshotCallback callback,
                                        ListenErrorCallback on_error) const {
  detail::v1::Target target;
  auto* q = target.mutable_query();
  q->set_parent(QueryAccess::parent_name(*this));
  *q->mutable_structured_query() = QueryAccess::to_proto(*this);
  // The comparator lives on in the listener, possibly longer than this Query, so it holds a copy.
  Query self = *this;
  detail::WatchState watch(conn_, [self](const DocumentSnapshot& a, const DocumentSnapshot& b) {
    return self.result_less(a, b);
  });
  return detail::listen(conn_, std::move(target), std::move(watch), std::move(callback),
                        std::move(on_error));
}

}  // namespace zv::cloud
