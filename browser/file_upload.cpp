// The upload queue and the file-chooser handler that hands one queued file to each native
// file dialog of the session's pages.
#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "browser/browser.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"

namespace zv::browser {

namespace fs = std::filesystem;

namespace {

// Entries are lower case and keep their dot, because they are compared with extension_of() and
// searched for in the lower-cased accept text.
constexpr std::array<std::string_view, 5> IMAGE_EXTS = {".jpeg", ".jpg", ".png", ".webp", ".gif"};
constexpr std::array<std::string_view, 6> VIDEO_EXTS = {".mp4", ".m4v", ".mov",
                                                        ".avi", ".mkv", ".webm"};

template <size_t N>
bool mentions(const std::string& accept_lower, std::string_view kind,
              const std::array<std::string_view, N>& exts) {
  if (accept_lower.find(kind) != std::string::npos) return true;
  return std::any_of(exts.begin(), exts.end(),
                     [&](std::string_view e) { return accept_lower.find(e) != std::string::npos; });
}

// The end of the file name from its last dot, lower-cased.
std::string extension_of(const std::string& path) {
  auto name = fs::path(path).filename().string();
  auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : core::to_lower_ascii(name.substr(dot));
}

// Index of the earliest entry with a listed extension. Index 0 doubles as the no-match answer, so
// the caller falls back to the head and must make sure the queue is not empty before using it.
template <size_t N>
size_t first_with(const std::vector<std::string>& queue,
                  const std::array<std::string_view, N>& exts) {
  for (size_t i = 0; i < queue.size(); ++i) {
    auto ext = extension_of(queue[i]);
    if (std::find(exts.begin(), exts.end(), ext) != exts.end()) return i;
  }
  return 0;
}

// "TargetClosedError" for zv::cdp::TargetClosedError.
std::string type_name(const std::exception& e) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so the pointer is released with std::free;
  // when demangling fails the raw name is used.
  std::unique_ptr<char, void (*)(void*)> d(
      abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && d ? d.get() : typeid(e).name();
  if (auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

}  // namespace

void Browser::set_upload_file(const fs::path& path) { _upload_queue = {path.string()}; }
void Browser::queue_upload_file(const fs::path& path) { _upload_queue.push_back(path.string()); }
void Browser::clear_upload_file() { _upload_queue.clear(); }

void Browser::_attach_file_handler(const cdp::PagePtr& p) {
  if (!p) return;
  // Expired entries go first so the set does not grow with closed pages. A page already in the set
  // is skipped, since a second handler would answer each dialog twice and could use up two queued
  // files.
  std::erase_if(file_hooked_, [](const std::weak_ptr<cdp::Page>& w) { return w.expired(); });
  std::weak_ptr<cdp::Page> key = p;
  if (file_hooked_.count(key)) return;
  // The handler holds only a weak reference, so a page's callback does not keep the Browser alive.
  std::weak_ptr<Browser> weak = weak_from_this();
  auto ex = ex_ ? ex_ : asio::any_io_executor(core::loop().get_executor());
  p->on_filechooser([weak, ex](cdp::FileChooser chooser) {
    asio::co_spawn(ex, answer_file_chooser(weak, std::move(chooser)), asio::detached);
  });
  file_hooked_.insert(key);
}

asio::awaitable<void> Browser::_on_file_chooser(cdp::FileChooser chooser) {
  return answer_file_chooser(weak_from_this(), std::move(chooser));
}

asio::awaitable<void> Browser::answer_file_chooser(std::weak_ptr<Browser> weak,
                                                   cdp::FileChooser chooser) {
  {
    // The strong reference ends with this block, so the Browser is not kept alive from here while
    // the attribute is read.
    auto self = weak.lock();
    if (!self) co_return;
    if (self->_upload_queue.empty()) {
      core::log("File dialog opened but upload queue is empty", "WARN");
      co_return;
    }
    // Only pages the session opened or admitted get the user's files.
    if (!self->is_known(chooser.page())) {
      core::log("File dialog on a page the session did not open or admit — not answered", "WARN");
      co_return;
    }
  }
  std::string accept;
  try {
    auto element = co_await chooser.element();
    if (element) {
      std::string attr = "accept";
      auto value = co_await element->get_attribute(attr);
      if (value && !value->empty()) accept = *value;
    }
  } catch (const std::exception&) {
    // An unreadable attribute counts as no accept text, which leads to the head of the queue.
    accept.clear();
  }
  auto accept_lower = core::to_lower_ascii(accept);
  bool wants_image = mentions(accept_lower, "image", IMAGE_EXTS);
  bool wants_video = mentions(accept_lower, "video", VIDEO_EXTS);

  auto self = weak.lock();
  if (!self) co_return;
  auto& queue = self->_upload_queue;
  // A dialog beside this one may have taken the last entry while the attribute was read.
  if (queue.empty()) {
    core::log("File dialog opened but upload queue is empty", "WARN");
    co_return;
  }
  size_t chosen = 0;
  if (wants_image && !wants_video)
    chosen = first_with(queue, IMAGE_EXTS);
  else if (wants_video && !wants_image)
    chosen = first_with(queue, VIDEO_EXTS);
  std::string path = queue[chosen];
  // With an error code the status call reports failure in its result instead of throwing, and a
  // status that could not be determined also counts as not found here.
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (!fs::exists(status)) {
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(chosen));
    core::log("File dialog — queued file not found: " + path, "WARN");
    co_return;
  }
  if (!fs::is_regular_file(status)) {
    // Left at the head, a folder would be picked again by every later dialog.
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(chosen));
    core::log("File dialog — queued path is not a regular file, dropped: " + path, "WARN");
    co_return;
  }
  // The entry leaves the queue before the await below, so another dialog cannot take the same
  // entry; a failed set_files does not put it back.
  queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(chosen));
  // The queue reference points into the Browser, so it must not be used after this release.
  self.reset();
  core::log("File dialog intercepted — uploading: " + fs::path(path).filename().string() +
            " (accept=" + (accept.empty() ? std::string("unset") : core::cut_chars(accept, 60)) +
            ")");
  std::string error, kind;
  try {
    std::vector<std::string> files = {path};
    co_await chooser.set_files(files);
  } catch (const std::exception& e) {
    error = e.what();
    kind = type_name(e);
  }
  if (kind.empty()) {
    // Counts only uploads that finished without an exception, and only if the Browser still
    // exists.
    if (auto back = weak.lock()) ++back->_chooser_files_set;
  }
  if (!kind.empty())
    core::log("File dialog set_files failed (" + kind + "): " + error +
                  " — page may have closed mid-upload; swallowing to keep BE alive",
              "WARN");
}

}  // namespace zv::browser
