#include "browser/sweep.hpp"

#include <algorithm>
#include <chrono>

#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"

namespace zv::browser {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::optional<double> g_own_start;

std::string slash_lower(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return core::to_lower_ascii(s);
}

bool name_has(const std::string& name, std::string_view part) {
  return !name.empty() && core::to_lower_ascii(name).find(part) != std::string::npos;
}

double own_start_time(const core::ProcessTable& table) {
  if (g_own_start) return *g_own_start;
  try {
    return table.process(table.current_pid()).create_time();
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

std::string _profile_key(const fs::path& profile_dir) {
  std::error_code ec;
  auto abs = fs::absolute(profile_dir, ec);
  if (ec) abs = profile_dir;
  auto resolved = fs::weakly_canonical(abs, ec);
  if (ec) resolved = abs;
  return slash_lower(resolved.string());
}

std::string _cmdline_key(const std::vector<std::string>& cmdline) {
  std::string joined;
  for (size_t i = 0; i < cmdline.size(); ++i) {
    if (i) joined += ' ';
    joined += cmdline[i];
  }
  return slash_lower(std::move(joined));
}

asio::awaitable<SweepResult> _sweep_orphan_chrome(std::string profile_key) {
  SweepResult result;
  std::shared_ptr<const core::ProcessTable> table;
  std::vector<core::Process> orphans;
  try {
    table = core::load_process_table();
    double own = own_start_time(*table);
    for (auto& info : table->processes()) {
      if (!name_has(info.name, "chrome")) continue;
      if (!core::_profile_matches_cmdline(profile_key, _cmdline_key(info.cmdline))) continue;
      try {
        core::Process proc = table->process(info.pid);
        double started = 0;
        try {
          started = proc.create_time();
        } catch (const core::ProcessError&) {
          started = 0;
        }
        if (own > 0 && started >= own) {
          core::_sweep_log("Sparing sibling Chrome PID " + std::to_string(info.pid) +
                           " (younger than --serve, our profile)");
          result.spared.push_back(proc);
          continue;
        }
        core::_sweep_log("Closing orphaned Chrome PID " + std::to_string(info.pid) +
                         " (our profile) — graceful, hard-kill fallback");
        try {
          proc.terminate();
        } catch (const std::exception&) {
        }
        orphans.push_back(proc);
      } catch (const core::ProcessError&) {
        // Ended meanwhile, or not ours to look at.
      }
    }
  } catch (const std::exception&) {
    co_return result;
  }
  try {
    if (!orphans.empty()) {
      auto wait = [table, orphans] { return table->wait_procs(orphans, 5000ms).second; };
      auto alive = co_await core::run_blocking(std::move(wait));
      for (auto& proc : alive) {
        core::_sweep_log("Killing orphaned Chrome PID " + std::to_string(proc.pid()) +
                         " (didn't exit within the graceful window)");
        try {
          proc.kill();
        } catch (const core::ProcessError&) {
        }
      }
    }
    co_await core::sleep_for(1s);
    result.swept = true;
  } catch (const std::exception&) {
  }
  co_return result;
}

void _kill_profile_chrome(const std::string& profile_key) {
  try {
    auto table = core::load_process_table();
    for (auto& info : table->processes()) {
      if (!name_has(info.name, "chrom")) continue;
      if (!core::_profile_matches_cmdline(profile_key, _cmdline_key(info.cmdline))) continue;
      try {
        table->process(info.pid).kill();
      } catch (const core::ProcessError&) {
      }
    }
  } catch (...) {
  }
}

void _clean_profile_dir(const fs::path& profile_dir, bool singletons) {
  std::error_code ec;
  if (singletons) {
    for (const char* name : {"SingletonLock", "SingletonSocket", "SingletonCookie"}) {
      auto p = profile_dir / name;
      // The entry itself: SingletonLock is a link to "host-pid", which never exists as a path.
      if (fs::symlink_status(p, ec).type() == fs::file_type::not_found) continue;
      if (fs::remove(p, ec) && !ec) {
        try {
          core::log(std::string("Removed stale Chrome lock: ") + name);
        } catch (...) {
        }
      }
    }
  }
  auto remove_folder = [&](const fs::path& p) {
    std::error_code e;
    if (fs::symlink_status(p, e).type() == fs::file_type::directory) fs::remove_all(p, e);
  };
  for (const char* name :
       {"ShaderCache", "GrShaderCache", "GraphiteDawnCache", "component_crx_cache",
        "extensions_crx_cache", "BrowserMetrics", "Crashpad"})
    remove_folder(profile_dir / name);
  std::vector<fs::path> doomed;
  for (auto it = fs::directory_iterator(profile_dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    auto name = it->path().filename().string();
    const std::string suffix = ".CHROME_DELETE";
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      doomed.push_back(it->path());
  }
  for (auto& p : doomed) remove_folder(p);
}

void _set_own_start_time_for_tests(std::optional<double> seconds) { g_own_start = seconds; }

}  // namespace zv::browser
