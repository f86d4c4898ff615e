#include "cdp/download.hpp"

#include "cdp/browser_context.hpp"
#include "cdp/page.hpp"
#include "core/loop.hpp"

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

asio::awaitable<void> Download::save_as(fs::path dest) {
  co_await wait_done();
  if (failure_) throw Error("Download failed: " + *failure_);
  // Copied on the blocking pool; the result comes back to the loop. (run_blocking is not
  // used: with g++ 12 its coroutine lambda destroys captured paths twice.)
  auto ex = co_await asio::this_coro::executor;
  Deferred<bool> copied(ex);
  auto error = std::make_shared<std::string>();
  asio::post(core::blocking_pool(), [src = file_, dest, copied, error, ex]() mutable {
    std::error_code ec;
    if (dest.has_parent_path()) fs::create_directories(dest.parent_path(), ec);
    fs::copy_file(src, dest, fs::copy_options::overwrite_existing, ec);
    if (ec) *error = ec.message();
    asio::post(ex, [copied]() mutable { copied.resolve(true); });
  });
  co_await copied.wait(Clock::time_point::max(), "save_as");
  if (!error->empty()) throw Error("save_as " + dest.string() + ": " + *error);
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
