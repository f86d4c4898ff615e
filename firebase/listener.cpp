// The listener's thread: one watch stream at a time, replaced after failures.
#include "firebase/listener.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "firebase/connection.hpp"
#include "firebase/watch.hpp"
#include "firebase/wire.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"

namespace zv::firebase {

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
    default: return false;
  }
}

constexpr std::chrono::milliseconds kFirstPause{250};
constexpr std::chrono::milliseconds kLongestPause{30000};
// How long an unsubscribe waits for the store to end the stream it closed.
constexpr std::chrono::milliseconds kCloseGrace{2000};

}  // namespace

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

  using Stream = grpc::ClientReaderWriter<v1::ListenRequest, v1::ListenResponse>;

  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool finished = false;  // run() has returned
  grpc::ClientContext* live = nullptr;
  Stream* live_stream = nullptr;  // set once the stream's only request is written
  bool half_closed = false;
  std::atomic<bool> active{true};

  std::mutex thread_mu;  // guards the two below: a stop may come from any thread
  std::thread thread;
  std::thread::id worker_id;

  void start() {
    std::lock_guard lock(thread_mu);
    start_locked(false);
  }

  // Opens the stream again once the listener has ended by an error: the same target, its watch
  // resumed where it was. False while it runs, and once it is stopped.
  bool reopen() {
    std::lock_guard tl(thread_mu);
    {
      std::lock_guard lock(mu);
      if (stopped || !finished) return false;
      finished = false;
    }
    if (std::this_thread::get_id() == worker_id) return false;  // never from its own callback
    if (thread.joinable()) thread.join();  // its run has returned
    active = true;
    start_locked(true);
    return true;
  }

  // Called with `thread_mu` held.
  void start_locked(bool reopening) {
    thread = std::thread([self = shared_from_this(), reopening] {
      {
        std::lock_guard lock(self->thread_mu);
        self->worker_id = std::this_thread::get_id();
      }
      if (reopening) self->watch.on_reconnect();
      self->run();
      self->active = false;
      {
        std::lock_guard lock(self->mu);
        self->finished = true;
      }
      self->cv.notify_all();
    });
  }

  // Ends the open stream by closing our side, so the store drops the target before the stream
  // goes (a cancelled stream can still be sent a change: the emulator then fails the write
  // that caused it with CANCELLED). Called with `mu` held; true when a stream was open.
  bool half_close_locked() {
    if (!live_stream) return false;
    if (!half_closed) {
      half_closed = true;
      live_stream->WritesDone();
    }
    return true;
  }

  void stop() {
    bool closing = false;
    {
      std::lock_guard lock(mu);
      stopped = true;
      closing = half_close_locked();
      if (live && !closing) live->TryCancel();
    }
    cv.notify_all();
    std::thread worker;
    {
      std::lock_guard lock(thread_mu);
      if (std::this_thread::get_id() == worker_id) {
        // Unsubscribed from its own callback: the thread ends after it returns, and a helper
        // cancels the stream if the store does not end it in time.
        if (thread.joinable()) {
          thread.detach();
          if (closing)
            std::thread([self = shared_from_this()] { self->cancel_unless_closed(); }).detach();
        }
        return;
      }
      worker = std::move(thread);
    }
    if (closing) cancel_unless_closed();
    if (worker.joinable()) {
      worker.join();
    } else {
      // Another call took the thread (or it unsubscribed itself): wait for its end all the same.
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return finished; });
    }
  }

  // Waits a little for the store to end a half-closed stream, then cancels it.
  void cancel_unless_closed() {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kCloseGrace, [&] { return finished || !live_stream; }) && live)
      live->TryCancel();
  }

  bool is_stopped() {
    std::lock_guard lock(mu);
    return stopped;
  }

  // Waits `pause`, or less when stopped; false when stopped.
  bool pause_for(std::chrono::milliseconds pause) {
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, pause, [&] { return stopped; });
  }

  void deliver(const WatchSnapshot& snap) {
    try {
      callback(snap);
    } catch (const std::exception& e) {
      core::log(std::string("[firestore] snapshot callback raised: ") + e.what(), "WARN");
    } catch (...) {
      core::log("[firestore] snapshot callback raised a non-standard exception", "WARN");
    }
  }

  void fail(const FirestoreError& e) {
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
      // The stream waits for the store to be reachable instead of failing at once: it opens
      // the moment the channel connects again (its reconnect back-off is short), where a
      // failed try would pause and the pauses grow with the outage.
      ctx->set_wait_for_ready(true);
      {
        std::lock_guard lock(mu);
        if (stopped) return;
        live = ctx.get();
      }
      auto stream = conn->stub().Listen(ctx.get());
      v1::ListenRequest req;
      req.set_database(conn->database_name());
      auto* add = req.mutable_add_target();
      *add = target;
      add->set_target_id(kWatchTargetId);
      if (!watch.resume_token().empty()) add->set_resume_token(watch.resume_token());

      bool heard = false, restart = false;
      std::optional<FirestoreError> removed;
      bool writable = stream->Write(req);
      if (writable) {
        std::lock_guard lock(mu);
        live_stream = stream.get();
        if (stopped) half_close_locked();
      }
      if (writable) {
        v1::ListenResponse resp;
        while (stream->Read(&resp)) {
          if (is_stopped()) continue;  // closed by us: read on until the store ends the stream
          heard = true;
          WatchState::Step step = watch.on_response(resp);
          if (step.snapshot) deliver(*step.snapshot);
          if (is_stopped()) {
            std::lock_guard lock(mu);
            half_close_locked();
            continue;
          }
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
      ctx->TryCancel();
      grpc::Status st = stream->Finish();
      {
        std::lock_guard lock(mu);
        live = nullptr;
        live_stream = nullptr;
        half_closed = false;
      }
      cv.notify_all();
      if (is_stopped()) return;
      if (removed) {
        fail(*removed);
        return;
      }
      if (!restart) {
        if (fatal_status(st.error_code())) {
          fail(Connection::error_from(st));
          return;
        }
        if (heard) pause = kFirstPause;
        conn->refresh_for(st);  // a fresh token when the old one expired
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
  ~Owner() { state->stop(); }
  std::shared_ptr<detail::ListenerState> state;
};

ListenerRegistration::ListenerRegistration(std::shared_ptr<detail::ListenerState> state)
    : owner_(std::make_shared<Owner>(std::move(state))) {}

void ListenerRegistration::unsubscribe() {
  if (owner_) owner_->state->stop();
}

bool ListenerRegistration::active() const { return owner_ && owner_->state->active; }

ListenerReopener ListenerRegistration::reopener() const {
  return owner_ ? ListenerReopener(owner_->state) : ListenerReopener();
}

bool ListenerReopener::reopen() const {
  auto s = state_.lock();
  return s && s->reopen();
}

namespace {
constexpr std::chrono::seconds kFirstReopenPause{1};
constexpr std::chrono::seconds kLongestReopenPause{30};
}  // namespace

Reopening::Reopening(std::string name, asio::any_io_executor loop, std::function<void()> on_reopen)
    : name_(std::move(name)), loop_(std::move(loop)), on_reopen_(std::move(on_reopen)) {}

std::function<void(const FirestoreError&)> Reopening::on_error() {
  return [w = weak_from_this()](const FirestoreError& e) {
    if (auto self = w.lock()) self->ended(e);
  };
}

void Reopening::heard() {
  std::lock_guard lock(mu_);
  ends_ = 0;
}

void Reopening::attach(const ListenerRegistration& reg) {
  std::lock_guard lock(mu_);
  reopener_ = reg.reopener();
}

void Reopening::ended(const FirestoreError& e) {
  std::chrono::seconds pause;
  {
    std::lock_guard lock(mu_);
    pause = std::min<std::chrono::seconds>(kLongestReopenPause, kFirstReopenPause * (1 << std::min(ends_, 5)));
    ++ends_;
  }
  std::string why = e.message();  // one line, whatever the store's message holds
  std::replace(why.begin(), why.end(), '\n', ' ');
  core::log(name_ + ": its stream ended (" + std::string(e.status()) + ": " + why + ") — opened again in " +
                std::to_string(pause.count()) + "s",
            "WARN");
  // Heard on the listener's own thread, which ends after this: the reopening runs on the loop.
  auto timer = std::make_shared<asio::steady_timer>(loop_, pause);
  timer->async_wait([w = weak_from_this(), timer](const std::error_code& ec) {
    if (ec) return;
    if (auto self = w.lock()) self->reopen_now();
  });
}

void Reopening::reopen_now() {
  ListenerReopener reopener;
  {
    std::lock_guard lock(mu_);
    reopener = reopener_;
  }
  if (on_reopen_) on_reopen_();
  reopener.reopen();
}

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
  Query self = *this;
  detail::WatchState watch(conn_, [self](const DocumentSnapshot& a, const DocumentSnapshot& b) {
    return self.result_less(a, b);
  });
  return detail::listen(conn_, std::move(target), std::move(watch), std::move(callback),
                        std::move(on_error));
}

}  // namespace zv::firebase
