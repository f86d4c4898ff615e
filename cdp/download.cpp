#include "cdp/download.hpp"

#include "cdp/browser_context.hpp"
#include "cdp/partial_saves.hpp"
#include "cdp/page.hpp"
#include "core/loop.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string_view>

namespace zv::cdp {

namespace fs = std::filesystem;

Download::Download(asio::any_io_executor ex, std::weak_ptr<Page> page, std::string guid,
                   std::string url, std::string suggested_filename, fs::path file)
    : page_(std::move(page)),
      guid_(std::move(guid)),
      url_(std::move(url)),
      suggested_filename_(std::move(suggested_filename)),
      file_(std::move(file)),
      done_(ex) {}

void Download::progress(const std::string& state) {
  if (state == "completed")
    done_.resolve(true);
  else if (state == "canceled")
    fail("canceled");
}

void Download::fail(const std::string& why) {
  if (done_.done()) return;
  failure_ = why;
  done_.resolve(false);
}

asio::awaitable<void> Download::wait_done() {
  co_await done_.wait(Clock::time_point::max(), "download");
}

asio::awaitable<std::optional<fs::path>> Download::path() {
  co_await wait_done();
  if (failure_) co_return std::nullopt;
  co_return file_;
}

namespace {

// What the copy of one `save_as` and its awaiting coroutine share. The copy lands on `dest`
// only under `mu` and only while the wait for it has not been abandoned; an abandoning wait
// takes `mu` too, so a copy either landed before it (and is taken back) or never lands.
struct SaveState {
  std::mutex mu;
  bool abandoned = false;
  bool landed = false;
  std::string error;
};

// A name beside `dest` for the copy in progress: no extension, which every reader of a folder
// of results passes over, and unique within the process.
fs::path partial_beside(const fs::path& dest) {
  static std::atomic<unsigned long> next{0};
  return dest.parent_path() / ("saving-" + std::to_string(::getpid()) + "-" + std::to_string(++next));
}

// The pid of a `saving-<pid>-<n>` name, or none.
std::optional<long> partial_owner(const std::string& name) {
  static const std::string prefix = "saving-";
  if (name.rfind(prefix, 0) != 0) return std::nullopt;
  const size_t dash = name.find('-', prefix.size());
  if (dash == std::string::npos || dash == prefix.size() || dash + 1 == name.size()) return std::nullopt;
  const auto digits = [](std::string_view v) {
    return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::string_view pid(name.data() + prefix.size(), dash - prefix.size());
  const std::string_view n(name.data() + dash + 1, name.size() - dash - 1);
  if (!digits(pid) || !digits(n) || pid.size() > 9) return std::nullopt;
  return std::stol(std::string(pid));
}

bool process_lives(long pid) {
  if (pid == static_cast<long>(::getpid())) return true;
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

int remove_left_partial_saves(const fs::path& dir) {
  int removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (const auto& entry : it) {
    std::error_code kind;
    if (!entry.is_regular_file(kind)) continue;
    const auto owner = partial_owner(entry.path().filename().string());
    if (!owner || process_lives(*owner)) continue;
    std::error_code gone;
    if (fs::remove(entry.path(), gone)) ++removed;
  }
  return removed;
}

asio::awaitable<void> Download::save_as(fs::path dest) {
  co_await wait_done();
  if (failure_) throw Error("Download failed: " + *failure_);
  // Copied on the blocking pool; the result comes back to the loop. (run_blocking is not
  // used: with g++ 12 its coroutine lambda destroys captured paths twice.) The copy goes to a
  // file beside `dest` and is renamed onto it at the end: a wait that ends before (its task
  // cancelled while the copy waits behind a busy pool) leaves nothing at `dest`, however late
  // the copy runs.
  auto ex = co_await asio::this_coro::executor;
  Deferred<bool> copied(ex);
  auto state = std::make_shared<SaveState>();
  struct AbandonUnlessAnswered {
    std::shared_ptr<SaveState> state;
    fs::path dest;
    bool answered = false;
    ~AbandonUnlessAnswered() {
      if (answered) return;
      std::lock_guard lock(state->mu);
      state->abandoned = true;
      std::error_code ec;
      if (state->landed) fs::remove(dest, ec);
    }
  } abandon{state, dest};
  asio::post(core::blocking_pool(), [src = file_, dest, copied, state, ex]() mutable {
    std::error_code ec;
    if (dest.has_parent_path()) fs::create_directories(dest.parent_path(), ec);
    const fs::path partial = partial_beside(dest);
    std::error_code ignored;
    bool abandoned = false;
    {
      std::lock_guard lock(state->mu);
      abandoned = state->abandoned;
    }
    if (!abandoned) fs::copy_file(src, partial, fs::copy_options::overwrite_existing, ec);
    {
      std::lock_guard lock(state->mu);
      if (!ec && !state->abandoned) {
        fs::rename(partial, dest, ec);
        state->landed = !ec;
      }
      if (ec) state->error = ec.message();
    }
    if (!state->landed) fs::remove(partial, ignored);
    asio::post(ex, [copied]() mutable { copied.resolve(true); });
  });
  co_await copied.wait(Clock::time_point::max(), "save_as");
  abandon.answered = true;
  if (!state->error.empty()) throw Error("save_as " + dest.string() + ": " + state->error);
}

asio::awaitable<void> Download::delete_() {
  co_await wait_done();
  std::error_code ec;
  fs::remove(file_, ec);
}

void Download::cancel() {
  if (!done_.done()) {
    if (auto page = page_.lock()) {
      if (auto context = page->context()) {
        if (auto conn = context->connection()) {
          try {
            conn->root()->post("Browser.cancelDownload", Record{{"guid", guid_}});
          } catch (const std::exception&) {
            // a browser that has gone writes nothing more
          }
        }
      }
    }
    fail("canceled");
  }
  std::error_code ec;
  fs::remove(file_, ec);
  fs::remove(fs::path(file_.string() + ".crdownload"), ec);
}

asio::awaitable<std::optional<std::string>> Download::failure() {
  co_await wait_done();
  co_return failure_;
}

}  // namespace zv::cdp
