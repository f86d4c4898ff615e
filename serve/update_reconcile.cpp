/*
 * Turns the files an update leaves on disk into one status record for the app.
 * `_consume_pending_update_result` looks for the outcome file first; without one it hands over to
 * `_update_intent_verdict`, which judges the launch record against the installed and serving
 * versions. An empty optional means "nothing to publish now", either because there is nothing to
 * report or because it is too early to judge. Deletion belongs to the order of calls: a returned
 * record leaves its files in place, so the caller has to discard them once it is published.
 */
#include "serve/update_reconcile.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/console.hpp"
#include "core/epoch_clock.hpp"
#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "serve/version_hooks.hpp"

namespace zv::serve {

namespace fs = std::filesystem;

// A replaceable function; when it is empty, `read_twice` skips the pause but still reads again.
std::function<void()> detail::reread_pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };

namespace {

// The application installer whose upgrade the waiter runs.
constexpr const char* kInstaller = "zv-apps";

// The `error_code` overload does not throw for a file system error; such an error reads as
// "absent".
bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// A field's text; a missing, null or non-text value reads as empty.
std::string text_of(const Record& rec, const char* key) {
  auto it = rec.find(key);
  return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string trimmed(const Record& rec, const char* key) { return core::strip(text_of(rec, key)); }

bool is_set(const Record& rec, const char* key) {
  auto it = rec.find(key);
  return it != rec.end() && core::truthy(*it);
}

// The file parsed, or none with the reason when it cannot be read or parsed.
std::optional<Record> parse_file(const fs::path& p, std::string& error) {
  auto text = core::read_file(p);
  if (!text) {
    error = "cannot read " + p.filename().string();
    return std::nullopt;
  }
  try {
    Record value = Record::parse(*text);
    // A value that `core::truthy` rejects becomes an empty object, so it passes an is-object test
    // and is caught later by the check of `action`.
    if (!core::truthy(value)) value = Record::object();
    return value;
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

// A launch record is usable when it is an object that names the upgrade.
bool usable_intent(const std::optional<Record>& v) {
  return v && v->is_object() && text_of(*v, "action") == "upgrade";
}

// Reads `p` once more after a short pause when the first read was unusable: a writer that
// rewrites the file in place may have been caught half-way.
template <class Usable>
std::optional<Record> read_twice(const fs::path& p, std::string& error, Usable usable) {
  auto first = parse_file(p, error);
  if (usable(first)) return first;
  if (detail::reread_pause) detail::reread_pause();
  // The file may have been removed during the pause; there is then nothing left to parse.
  if (!file_exists(p)) return std::nullopt;
  // Drops the first read's reason, so that a reported error belongs to the second read.
  error.clear();
  // The second result is returned unjudged, so callers must test it again.
  return parse_file(p, error);
}

std::string installed() {
  auto hooks = version_hooks();
  return hooks.installed_version ? hooks.installed_version() : std::string();
}
std::string serving() {
  auto hooks = version_hooks();
  return hooks.serving_version ? hooks.serving_version().value_or("") : std::string();
}

// An unknown version is published as null rather than as empty text.
Record or_null(const std::string& s) { return s.empty() ? Record() : Record(s); }

std::string restart_text(const std::string& wanted, const std::string& serving_v) {
  return "v" + wanted + " is installed but the backend is still running v" + serving_v + " — restart it to finish";
}

}  // namespace

// The fallback 0 makes a record look as old as the epoch: its age exceeds both the 8 h limit and
// the 30 s grace, so it is judged at once.
std::int64_t _rec_at(const Record& raw) {
  if (!raw.is_object()) return 0;
  auto it = raw.find("at");
  if (it == raw.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // Casting an infinity or NaN to an integer is undefined, hence the check before the
    // truncation.
    if (!std::isfinite(d)) return 0;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  return 0;
}

std::optional<Record> _read_update_intent() {
  const fs::path p = core::_UPDATE_INTENT_PATH;
  if (!file_exists(p)) return std::nullopt;
  std::string error;
  auto value = read_twice(p, error, usable_intent);
  if (usable_intent(value)) return value;
  if (file_exists(p)) remove_quietly(p);
  return std::nullopt;
}

// Each condition that fails reads as "not in flight", including an unset `pid_alive` hook.
std::optional<Record> _update_in_flight() {
  auto rec = _read_update_intent();
  if (!rec) return std::nullopt;
  auto pid = rec->find("waiter_pid");
  if (pid == rec->end() || !pid->is_number_integer() || pid->get<long long>() <= 0) return std::nullopt;
  auto hooks = version_hooks();
  if (!hooks.pid_alive || !hooks.pid_alive(pid->get<long long>())) return std::nullopt;
  const std::int64_t age = core::epoch_now_ms() - _rec_at(*rec);
  // Process ids get reused, so a live pid alone does not prove that the waiter still runs.
  if (age > _UPDATE_INTENT_MAX_AGE_MS) return std::nullopt;
  return rec;
}

std::optional<Record> _update_intent_verdict() {
  auto rec = _read_update_intent();
  if (!rec) return std::nullopt;
  if (_update_in_flight()) return std::nullopt;
  if (core::epoch_now_ms() - _rec_at(*rec) < _UPDATE_INTENT_GRACE_MS) return std::nullopt;
  const std::string inst = installed(), serv = serving();
  const std::string wanted = trimmed(*rec, "latest"), previous = trimmed(*rec, "current");
  // The version the app sees as current is the running one; the installed one stands in when that
  // is unknown.
  const std::string current = serv.empty() ? inst : serv;
  if (!wanted.empty() && inst == wanted) {
    // With 1.4 wanted and installed, a process serving 1.3 gives `needsRestart` true; an unknown
    // serving version gives false.
    const bool needs = !serv.empty() && serv != wanted;
    return Record{{"state", "installed"},
                  {"current", current},
                  {"latest", wanted},
                  {"needsRestart", needs},
                  {"reason", needs ? restart_text(wanted, serv) : std::string()}};
  }
  std::string reason = "the background upgrade stopped without reporting back";
  if (!previous.empty() && previous == inst) reason += " — still on v" + previous;
  return Record{{"state", "failed"}, {"current", current}, {"latest", or_null(wanted)}, {"reason", reason}};
}

std::optional<Record> _consume_pending_update_result() {
  const fs::path p = core::_UPDATE_RESULT_PATH;
  bool present = false;
  try {
    // The throwing overload is used here on purpose of the catch below: a folder that cannot be
    // examined gives no answer and deletes nothing.
    present = fs::exists(p);
    if (!present) return _update_intent_verdict();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::string error;
  // An outcome that parses to anything but an object is as unreadable as one that does not
  // parse: there is nothing to publish, and it must not be retried on every tick.
  auto value = read_twice(p, error, [](const std::optional<Record>& v) { return v && v->is_object(); });
  if (!value || !value->is_object()) {
    if (error.empty()) error = "not a JSON object";
    core::log("[update] unreadable update-result sentinel (" + error + ") — discarding", "WARN");
    // Removes the launch record too; otherwise the next call would derive a verdict from it.
    _discard_pending_update_result();
    return std::nullopt;
  }
  const Record& out = *value;
  if (out.empty() || text_of(out, "action") != "upgrade") {
    _discard_pending_update_result();
    return std::nullopt;
  }
  const std::string inst = installed();
  const std::string wanted = trimmed(out, "latest");
  auto rc = out.find("rc");
  const bool has_rc = rc != out.end() && !rc->is_null();
  // A missing, null or non-numeric `rc` falls through to the failure report below.
  if (has_rc && rc->is_number() && rc->get<double>() == 0) {
    const std::string serv = serving();
    if (!wanted.empty() && wanted == serv)
      return Record{{"state", "installed"}, {"current", serv}, {"latest", wanted}, {"needsRestart", false}, {"reason", ""}};
    const std::int64_t age = core::epoch_now_ms() - _rec_at(out);
    // No answer yet, and the file stays for a later call. An outcome 20 s old waits; at 95 s it is
    // reported as needing a restart. A stamp in the future does not wait.
    if (is_set(out, "restarting") && age >= 0 && age < _RESTART_SETTLE_MS) return std::nullopt;
    if (!wanted.empty() && !serv.empty())
      return Record{{"state", "installed"}, {"current", serv}, {"latest", wanted},
                    {"needsRestart", true}, {"reason", restart_text(wanted, serv)}};
    // Reached when the wanted or the serving version is unknown, so no mismatch can be claimed;
    // the installed version fills the gaps.
    return Record{{"state", "installed"},
                  {"current", serv.empty() ? inst : serv},
                  {"latest", wanted.empty() ? inst : wanted},
                  {"needsRestart", false},
                  {"reason", ""}};
  }
  std::string reason = std::string(kInstaller) + " upgrade failed (exit " + (has_rc ? rc->dump() : "unknown") + ")";
  const std::string tail = core::strip(text_of(out, "log_tail"));
  if (!tail.empty()) {
    std::string collapsed;
    // Line breaks and runs of blanks become single spaces before the cut to 400 characters.
    for (const auto& word : core::split_whitespace(tail)) collapsed += (collapsed.empty() ? "" : " ") + word;
    reason += ": " + core::cut_chars(collapsed, 400);
  }
  return Record{{"state", "failed"}, {"current", inst}, {"latest", or_null(wanted)}, {"reason", reason}};
}

// Looks at existence only, so a file that will turn out unreadable counts as well.
bool _update_report_pending() {
  return file_exists(core::_UPDATE_RESULT_PATH) || file_exists(core::_UPDATE_INTENT_PATH);
}

void _discard_update_intent() { remove_quietly(core::_UPDATE_INTENT_PATH); }

void _discard_pending_update_result() {
  remove_quietly(core::_UPDATE_RESULT_PATH);
  _discard_update_intent();
}

}  // namespace zv::serve
