#include "phases/extraction/cua_download.hpp"

#include <algorithm>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "browser/copy_gate.hpp"
#include "browser/cua/agent_loop.hpp"
#include "browser/page_script.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "outside/models.hpp"

namespace zv::phases {

namespace fs = std::filesystem;

namespace {

// What one call holds; shared with its two tasks, which may outlive a cancelled call.
struct CallState {
  cdp::DownloadPtr download;                 // the first download of the call
  std::vector<cdp::DownloadPtr> extra;       // every later one, never read
  core::Event dl_event;                      // the first download has landed
  core::Event wake;                          // a download landed or the run ended
};

enum class RunEnd { running, returned, cancelled, timed_out, raised };

struct RunOutcome {
  RunEnd end = RunEnd::running;
  std::string error;
};

struct RunArgs {
  core::llm::AnthropicClient client;  // a copy: the task never reaches into the caller
  browser::BrowserPtr browser;
  cdp::PagePtr page;
  std::string system, user;
  int max_iterations = 12;
  bool verbose = false;
  std::chrono::steady_clock::duration cap{};
  browser::CopyGuardPtr copy_guard;
};

asio::awaitable<void> run_cua(std::shared_ptr<RunArgs> args, std::shared_ptr<CallState> state,
                              std::shared_ptr<RunOutcome> out) {
  browser::AgentLoopOptions opts;
  opts.model = outside::models::CUA_MODEL;
  opts.max_iterations = args->max_iterations;
  opts.verbose = args->verbose;
  opts.target_page = args->page;
  opts.abort_event = &state->dl_event;
  opts.copy_guard = args->copy_guard;
  std::exception_ptr passing;
  try {
    auto loop = browser::agent_loop(args->client, args->browser, args->system, args->user, opts);
    co_await core::with_timeout(std::move(loop), args->cap);
    out->end = RunEnd::returned;
  } catch (const core::TimeoutError&) {
    out->end = RunEnd::timed_out;
  } catch (...) {
    try {
      out->error = browser::ordinary_failure_text();
      out->end = RunEnd::raised;
    } catch (...) {
      // a cancellation, an interrupt: the task ends with it
      out->end = RunEnd::cancelled;
      passing = std::current_exception();
    }
  }
  state->wake.set();
  if (passing) std::rethrow_exception(passing);
}

asio::awaitable<void> wait_download(std::shared_ptr<CallState> state) {
  co_await state->dl_event.wait();
  state->wake.set();
}

const char* flag(bool b) { return b ? "True" : "False"; }

std::chrono::steady_clock::duration seconds_of(double s) {
  if (!(s > 0)) return std::chrono::steady_clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(s));
}

// The clean-up's end of one download: a finished file is deleted, an unfinished download is
// cancelled in the browser (never waited for); errors are ignored.
asio::awaitable<void> discard(const cdp::DownloadPtr& d) {
  if (!d) co_return;
  try {
    if (d->finished())
      co_await d->delete_();
    else
      d->cancel();
  } catch (const std::exception&) {
    // a file already gone
  }
}

}  // namespace

std::string _read_md(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + p.string());
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (!ec && size > kCuaDownloadReadCap)
    throw std::runtime_error("the file holds " + std::to_string(size) + " bytes, more than " +
                             std::to_string(kCuaDownloadReadCap));
  // The cap holds also for a file that grows while it is read.
  std::string bytes;
  char chunk[1 << 16];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.append(chunk, static_cast<size_t>(in.gcount()));
    if (bytes.size() > kCuaDownloadReadCap)
      throw std::runtime_error("the file holds more than " + std::to_string(kCuaDownloadReadCap) +
                               " bytes");
  }
  if (in.bad()) throw std::runtime_error("cannot read " + p.string());
  return core::valid_utf8(bytes);
}

asio::awaitable<std::string> _extract_via_cua_download(
    cdp::PagePtr page, browser::BrowserPtr browser, const core::llm::AnthropicClient* cua_client,
    std::string label, std::string cua_prompt, std::string cua_user_msg,
    CuaDownloadOptions options) {
  // 1. Nothing to run with.
  if (!browser || !cua_client) co_return std::string();
  const std::string tag = "[" + label + "] CUA download";

  // 2. Computer use acts on the session's current tab.
  try {
    co_await browser->switch_to_page(page);
  } catch (...) {
    const std::string text = browser::ordinary_failure_text();
    core::log(tag + ": switch_to_page failed: " + text, "WARN");
    co_return std::string();
  }
  if (!page) {
    core::log(tag + ": switch_to_page failed: no tab", "WARN");
    co_return std::string();
  }

  // 3. Armed: from here on the clean-up runs on every way out.
  auto state = std::make_shared<CallState>();
  const cdp::ListenerId listener = page->on_download([state](cdp::DownloadPtr dl) {
    if (!state->download) {
      state->download = std::move(dl);
      state->dl_event.set();
    } else {
      state->extra.push_back(std::move(dl));
    }
  });
  core::Task loop_task, dl_task;
  std::string result;
  std::exception_ptr failure;
  try {
    // 4. The run under its cap, and the wait for the first download.
    auto args = std::make_shared<RunArgs>(RunArgs{*cua_client, browser, page, std::move(cua_prompt),
                                                  std::move(cua_user_msg), options.max_iterations,
                                                  options.verbose, seconds_of(options.cua_timeout_s)});
    if (options.beside_copy_control)
      args->copy_guard = std::make_shared<browser::CopyGuard>("[" + label + "] The download mission",
                                                              options.clipboard_waits, false);
    auto outcome = std::make_shared<RunOutcome>();
    auto ex = co_await asio::this_coro::executor;
    loop_task = core::Task::start(ex, run_cua(args, state, outcome));
    dl_task = core::Task::start(ex, wait_download(state));

    // 5. Whichever comes first: a download, the run's end, the download wait.
    try {
      (void)co_await state->wake.wait(std::chrono::milliseconds(std::max(0LL, options.download_timeout_ms)));
    } catch (...) {
      core::rethrow_if_cancelled();
    }
    // 6. A download has landed: the run takes no further action (its abort flag) and ends.
    if (state->dl_event.is_set() && !loop_task.done()) loop_task.cancel();

    // 7. The run's end; it is bounded by its cap.
    co_await loop_task.wait();
    bool cua_completed = false;
    switch (outcome->end) {
      case RunEnd::returned:
        cua_completed = true;
        break;
      case RunEnd::timed_out:
        core::log(tag + ": CUA timed out after " + core::float_text(options.cua_timeout_s) + "s",
                  "WARN");
        break;
      case RunEnd::raised:
        core::log(tag + ": CUA raised: " + outcome->error, "WARN");
        break;
      case RunEnd::cancelled:
      case RunEnd::running:
        if (auto e = loop_task.error(); e && !core::is_cancellation(e)) std::rethrow_exception(e);
        break;
    }

    // 8. The run's last click may start a download that lands a little later.
    if (!state->download) (void)co_await state->dl_event.wait(kCuaDownloadGrace);

    cdp::DownloadPtr dl = state->download;
    if (!dl) {
      // 9.
      core::log(tag + ": no download event within " + std::to_string(options.download_timeout_ms) +
                    "ms (cua_completed=" + flag(cua_completed) + ")",
                "WARN");
    } else {
      // 10. The finished file's path, within a bound of its own.
      std::string read_error;
      std::optional<fs::path> path;
      std::optional<std::string> text;
      try {
        path = co_await core::with_timeout(dl->path(), core::io_bound(kCuaDownloadFinishBound));
      } catch (const core::TimeoutError&) {
        read_error = "the download did not finish within " +
                     std::to_string(kCuaDownloadFinishBound.count()) + "s";
      } catch (...) {
        read_error = browser::ordinary_failure_text();
      }
      if (read_error.empty() && (!path || path->empty())) {
        core::log(tag + ": download.path() returned None", "WARN");
      } else {
        // 11. Read off the loop.
        if (read_error.empty()) {
          try {
            auto job = [p = *path] { return _read_md(p); };
            text = co_await core::run_blocking(std::move(job));
          } catch (...) {
            read_error = browser::ordinary_failure_text();
          }
        }
        if (!read_error.empty()) {
          core::log(tag + ": file read failed: " + read_error, "WARN");
        } else {
          const size_t n = core::char_count(*text);
          if (text->empty() || static_cast<long long>(n) < options.min_chars) {
            // 12.
            core::log(tag + ": captured " + std::to_string(n) + " chars < min " +
                          std::to_string(options.min_chars) + " (cua_completed=" +
                          flag(cua_completed) + ")",
                      "WARN");
          } else {
            // 13.
            core::log(tag + " captured " + std::to_string(n) + " chars (cua_completed=" +
                      flag(cua_completed) + ")");
            result = std::move(*text);
          }
        }
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }

  // 14. Clean-up, a cancellation of the call included: nothing of the call stays behind.
  const bool cancelled =
      core::is_cancellation(failure) ||
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  if (cancelled) co_await asio::this_coro::reset_cancellation_state();
  try {
    page->remove_listener(listener);
  } catch (const std::exception&) {
    // a closed tab keeps no listeners
  }
  if (dl_task && !dl_task.done()) dl_task.cancel();
  if (loop_task && !loop_task.done()) loop_task.cancel();
  const std::vector<cdp::DownloadPtr> extra = state->extra;
  for (const auto& d : extra) co_await discard(d);
  if (state->download) co_await discard(state->download);
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace zv::phases
