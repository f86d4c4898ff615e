/*
 * Runs one Chrome on a persistent profile folder and screens its requests against a host
 * deny-list. start() sweeps leftover Chrome processes, cleans the folder, launches, then hooks up
 * the first page, later pages and the deny route; close() shuts the context and falls back to
 * killing the profile's Chrome when that throws. The context member links them: its connection
 * state decides whether start() launches at all. Both methods call shared_from_this(), so the
 * object must be owned by a shared_ptr.
 */
#include "browser/browser.hpp"

#include <algorithm>

#include "browser/hooks.hpp"
#include "browser/launch_options.hpp"
#include "browser/sweep.hpp"
#include "cloud/events.hpp"
#include "core/console.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "core/worker.hpp"

namespace zv::browser {

namespace fs = std::filesystem;

namespace {

const char* py_bool(bool b) { return b ? "True" : "False"; }

// For the log line: the error_code overloads report failure without a filesystem exception, and
// the path is then shown as given. weakly_canonical also accepts a folder that does not exist yet.
std::string resolved_profile(const std::string& profile_dir) {
  std::error_code ec;
  auto abs = fs::absolute(profile_dir, ec);
  if (ec) return profile_dir;
  auto resolved = fs::weakly_canonical(abs, ec);
  return ec ? profile_dir : resolved.string();
}

// Hosts absent from the built-in defaults count as added: with defaults a and b and a list of a,
// b, c, the line says 3 host(s) and ends with +1.
std::string deny_summary() {
  const auto& hosts = core::_SECURITY_DENY_HOSTS;
  std::string joined;
  size_t added = 0;
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (i) joined += ", ";
    joined += hosts[i];
    if (std::find(core::_SECURITY_DENY_HOSTS_DEFAULT.begin(),
                  core::_SECURITY_DENY_HOSTS_DEFAULT.end(),
                  hosts[i]) == core::_SECURITY_DENY_HOSTS_DEFAULT.end())
      ++added;
  }
  std::string line =
      "[security] route deny-list active — " + std::to_string(hosts.size()) + " host(s): " + joined;
  if (added > 0) line += "  (+" + std::to_string(added) + " from VX_SECURITY_DENY_HOSTS)";
  return line;
}

}  // namespace

// A second stop without a start in between throws instead of doing nothing.
void Driver::stop() {
  if (!running_) throw cdp::Error("Driver is not running");
  running_ = false;
}

Browser::Browser(fs::path profile_dir_, bool headless_)
    : profile_dir(profile_dir_.string()), headless(headless_) {}

asio::awaitable<void> Browser::start() {
  // A browser still running keeps its Chrome: a second launch would sweep the profile and
  // start another Chrome on a profile in use. A closed or crashed one launches again.
  if (context && context->is_connected()) co_return;
  // Holds the object alive across the suspensions below, even if the caller drops its pointer.
  auto keep = shared_from_this();
  ex_ = co_await asio::this_coro::executor;
  const fs::path dir(profile_dir);

  // Leftover Chrome of this profile, then what such a Chrome leaves in the folder. A spared
  // Chrome of this process still holds the profile: its singleton entries are live.
  auto sweep = co_await _sweep_orphan_chrome(_profile_key(dir));
  // A spared process that has since exited does not count, and an empty list gives false, so the
  // cleaning then gets true.
  bool spared_alive = std::any_of(sweep.spared.begin(), sweep.spared.end(),
                                  [](const core::Process& p) { return p.is_running(); });
  _clean_profile_dir(dir, !spared_alive);

  playwright = std::make_shared<Driver>();
  playwright->start();
  auto platform = current_platform();
  auto table =
      _browser_launch_options(profile_dir, headless, core::API_WIDTH, core::API_HEIGHT, platform);
  // Used only in the log line; it stays empty when the home folder cannot be determined.
  std::string home;
  try {
    home = core::_home_dir().string();
  } catch (const std::exception&) {
  }
  core::log("[browser] launch profile_dir=" + resolved_profile(profile_dir) + " home=" + home +
            " worker=" + std::to_string(core::WORKER_ID) + " channel=chrome headless=" +
            py_bool(headless) + " real_keychain=" + py_bool(platform == Platform::MacOS));
  const auto& over = launch_override();
  std::string exe = over ? over->executable : find_chrome_channel_executable();
  if (exe.empty())
    throw cdp::BrowserNotFoundError("Chrome (channel \"chrome\") is not installed: no Google Chrome found");
  auto opts = layer_launch_options(table, exe);
  // An override replaces the argument list from the table as a whole; nothing is merged.
  if (over) {
    opts.args = over->args;
    opts.stderr_path = over->stderr_path;
  }
  context = co_await cdp::launch_persistent_context(std::move(opts));

  auto pages = context->pages();
  if (!pages.empty()) {
    page = pages.front();
  } else {
    auto timeout = cdp::kDefaultTimeout;
    page = co_await context->new_page(timeout);
  }
  // The first page is registered and given its file handler directly here; pages opened later get
  // theirs from the callback set in hook_context().
  _known_pages.insert(page);

  hook_context();
  _attach_file_handler(page);

  bool granted = co_await _grant_clipboard_permission(page);
  if (granted)
    core::log("[browser] clipboard read/write permission granted browser-wide");
  else
    core::log("[browser] clipboard permission grant failed — paste/extraction may degrade", "WARN");

  if (!core::VX_SECURITY_DENY_LIST_ENABLED) {
    core::log(
        "[security] route deny-list DISABLED via VX_SECURITY_DENY_LIST_ENABLED=0 — M4 F4 "
        "defense is OFF",
        "WARN");
  } else {
    bool installed = false;
    std::string error;
    try {
      // The pattern takes in allowed hosts too, so the handler has to continue those requests
      // itself.
      std::string glob = "**/*";
      cdp::RouteHandler handler = &Browser::_security_deny_route;
      co_await context->route(glob, handler);
      installed = true;
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!installed) {
      core::log("[security] failed to install route deny-list: " + error, "WARN");
    } else {
      // Only the summary is at stake here: the route is already installed, so a logging failure
      // must not fail the start.
      try {
        core::log(deny_summary());
      } catch (...) {
      }
    }
  }
  core::log("Browser started (stealth: " + std::string(Driver::kName) + " + channel=chrome)");
}

asio::awaitable<void> Browser::close() {
  auto keep = shared_from_this();
  std::string error;
  bool failed = false;
  try {
    if (context) co_await context->close();
    if (playwright) playwright->stop();
    core::log("Browser closed");
  } catch (const std::exception& e) {
    failed = true;
    error = e.what();
  }
  if (!failed) co_return;
  // Logging may throw as well; swallowing that ensures the kill below is still reached.
  try {
    core::log("Browser close error: " + error, "WARN");
  } catch (...) {
  }
  // The same key the sweep in start() uses, so both address the Chrome of this profile.
  _kill_profile_chrome(_profile_key(profile_dir));
}

asio::awaitable<void> Browser::_security_deny_route(cdp::Route route, cdp::Request request) {
  std::string error;
  try {
    auto url = request.url();
    // A URL without a host is looked up as an empty string.
    auto host = core::url_hostname(url).value_or("");
    auto pattern = core::_matches_security_deny_host(host);
    if (!pattern) {
      // A failed continue is swallowed here; otherwise the outer handler would catch it and try to
      // continue the same route again.
      try {
        co_await route.continue_();
      } catch (const std::exception&) {
      }
      co_return;
    }
    // Only for the report: if the headers cannot be read it stays empty and the request is still
    // blocked. An empty "referer" falls through to "referrer".
    std::string referrer;
    try {
      auto headers = co_await request.all_headers();
      auto it = headers.find("referer");
      if (it != headers.end() && !it->second.empty()) {
        referrer = it->second;
      } else if (auto r = headers.find("referrer"); r != headers.end()) {
        referrer = r->second;
      }
    } catch (const std::exception&) {
      referrer.clear();
    }
    // A query or fragment may carry tokens: neither reaches the log or the event.
    auto shown_url = core::url_without_query(url);
    auto shown_ref = core::url_without_query(referrer);
    core::log("[security] BLOCKED agent navigation to " + host + " (matches deny-list pattern=" +
                  *pattern + ", url=" + core::cut_chars(shown_url, 200) +
                  ", referrer=" + core::cut_chars(shown_ref, 120) + ")",
              "WARN");
    // Reporting must not prevent the block, so whatever the event throws is dropped before the
    // abort below.
    try {
      Record data = Record::object();
      data["host"] = host;
      data["pattern"] = *pattern;
      data["url"] = core::cut_chars(shown_url, 300);
      data["resourceType"] = request.resource_type();
      data["referrer"] = core::cut_chars(shown_ref, 300);
      cloud::emit_event("security_blocked_navigation", std::nullopt, {}, std::move(data));
    } catch (...) {
    }
    std::string code = "blockedbyclient";
    co_await route.abort(code);
    co_return;
  } catch (const std::exception& e) {
    // co_await is not allowed inside a catch handler, so the text is kept and the route is
    // answered after the block.
    error = e.what();
  }
  core::log("[security] route handler error (continuing): " + error, "DEBUG");
  try {
    co_await route.continue_();
  } catch (const std::exception&) {
  }
}

void Browser::hook_context() {
  // The browser holds the context, which holds this callback; a shared pointer here would form a
  // cycle and keep both alive.
  std::weak_ptr<Browser> weak = weak_from_this();
  auto ex = ex_;
  context->on_page([weak, ex](cdp::PagePtr p) {
    auto self = weak.lock();
    if (!self) return;
    try {
      self->_attach_file_handler(p);
    } catch (const std::exception&) {
    }
    // The callback cannot co_await, so the popup guard runs as its own coroutine, and it is
    // started even when attaching the file handler failed.
    asio::co_spawn(ex, guard_popup(weak, p), asio::detached);
  });
}

}  // namespace zv::browser
