#include "cli/profile_close.hpp"

#include <cmath>

#include "cli/chrome_profile.hpp"
#include "core/loop.hpp"
#include "core/process_table.hpp"

namespace zv::cli {

using namespace std::chrono_literals;

namespace {

// The handles of `procs` still alive after at most `bound`; the ones that report themselves
// running when the wait itself fails.
asio::awaitable<std::vector<core::Process>> still_alive(
    std::shared_ptr<const core::ProcessTable> table, std::vector<core::Process> procs,
    std::chrono::milliseconds bound) {
  std::vector<core::Process> alive;
  bool waited = false;
  try {
    auto wait = [table, procs, bound] { return table->wait_procs(procs, bound).second; };
    alive = co_await core::run_blocking(std::move(wait));
    waited = true;
  } catch (...) {
    core::rethrow_if_cancelled();
  }
  if (!waited) {
    alive.clear();
    for (auto& p : procs)
      if (p.is_running()) alive.push_back(p);
  }
  co_return alive;
}

}  // namespace

asio::awaitable<Record> _close_profile_browser_neatly(std::string profile_dir,
                                                      NeatCloseTimes times) {
  const auto start = std::chrono::steady_clock::now();
  Record rec = {{"procs", 0}, {"elapsed_sec", 0.0}, {"hard_killed", 0}};
  std::shared_ptr<const core::ProcessTable> table;
  try {
    table = core::load_process_table();
  } catch (...) {
    co_return rec;
  }
  if (!table) co_return rec;
  auto scan = [profile_dir] { return _chrome_procs_for_profile(profile_dir); };
  auto procs = co_await core::run_blocking(std::move(scan));
  rec["procs"] = static_cast<long long>(procs.size());
  if (procs.empty()) co_return rec;

  auto alive = co_await still_alive(table, procs, times.settle);
  if (!alive.empty()) {
    auto signal = [alive] { _graceful_signal_all(alive); };
    co_await core::run_blocking(std::move(signal));
    alive = co_await still_alive(table, alive, times.after_request);
  }
  if (!alive.empty()) {
    rec["hard_killed"] = static_cast<long long>(alive.size());
    for (auto& p : alive) {
      try {
        p.kill();
      } catch (...) {
      }
    }
    co_await core::sleep_for(500ms);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rec["elapsed_sec"] = std::round(secs * 10.0) / 10.0;
  co_return rec;
}

}  // namespace zv::cli
