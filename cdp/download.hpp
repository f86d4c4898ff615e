// A file the browser downloads for a page.
#pragma once

#include <asio.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cdp/connection.hpp"

namespace zv::cdp {

class Page;

class Download : public std::enable_shared_from_this<Download> {
 public:
  Download(asio::any_io_executor ex, std::weak_ptr<Page> page, std::string guid, std::string url,
           std::string suggested_filename, std::filesystem::path file);

  std::string url() const { return url_; }
  std::string suggested_filename() const { return suggested_filename_; }
  std::shared_ptr<Page> page() const { return page_.lock(); }

  // Waits until the browser has finished writing and gives the file's path; none when the
  // download failed or was cancelled.
  asio::awaitable<std::optional<std::filesystem::path>> path();
  // Copies the finished file to `dest`; throws when the download failed or the copy did. The
  // file appears at `dest` whole or not at all: a wait for it that is cancelled leaves nothing
  // there, even when the copy itself runs later.
  asio::awaitable<void> save_as(std::filesystem::path dest);
  // Deletes the downloaded file.
  asio::awaitable<void> delete_();  // `delete` is a keyword
  // True once the browser has finished the download, or it failed or was cancelled.
  bool finished() const { return done_.done(); }
  // Ends an unfinished download in the browser and removes what it wrote, without waiting for
  // the download's end (the browser's answer is not awaited); a finished one only loses its
  // file. Never throws; `path()` then gives none.
  void cancel();
  // Why the download failed; none while running or after success.
  asio::awaitable<std::optional<std::string>> failure();

  // Internal: the browser's progress reports.
  void progress(const std::string& state);
  void fail(const std::string& why);

 private:
  asio::awaitable<void> wait_done();
  std::weak_ptr<Page> page_;
  std::string guid_, url_, suggested_filename_;
  std::filesystem::path file_;
  Deferred<bool> done_;
  std::optional<std::string> failure_;
};

using DownloadPtr = std::shared_ptr<Download>;

}  // namespace zv::cdp
