/*
 * Gathers facts about the host: battery state as display text, whether this is WSL, a short tag
 * for the home folder, and the health of the local API on a port. For the battery, a cached entry
 * point picks a probe by system name; the probe fetches raw text or files, and a parser per
 * platform turns them into the same small set of display texts. An empty text means there is
 * nothing to show. Probe failures end up as an empty text or a not-ok answer with a reason, so
 * callers need no error handling for them.
 */
#include "core/hostfacts.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <openssl/evp.h>

#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/http.hpp"
#include "core/paths.hpp"
#include "core/proc.hpp"
#include "core/record.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace zv::core {

namespace {

namespace fs = std::filesystem;

// The last probe: (time stored, seconds since the epoch; display text). Replaced whole.
std::mutex cache_mu;
std::optional<std::pair<double, std::string>> battery_cache;

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool all_digits(std::string_view s) {
  // Empty text does not count as digits. digits_value checks no characters itself, so its input
  // has to pass this test or come from a digit pattern.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string suffix(std::string_view charge) { return " (" + std::string(charge) + "%)"; }

std::string on_battery(long long pct, const std::string& sfx) {
  return _bat_glyph(pct) + " On battery" + sfx;
}
std::string charging(const std::string& sfx) { return "\u26a1 Charging" + sfx; }
std::string on_ac(const std::string& sfx) { return "\u26a1 On AC" + sfx; }
const char* const kNoBattery = "\u25b0 Plugged in (no battery)";

// Python-style int() of a short run of digits; leading zeros dropped.
long long digits_value(std::string_view s) {
  long long n = 0;
  // Capping after each digit keeps the next multiplication far from overflow however long the run
  // is: twenty nines give 1000000000000.
  for (char c : s) n = std::min<long long>(n * 10 + (c - '0'), 1000000000000LL);
  return n;
}

std::string system_name() {
  utsname u{};
  if (::uname(&u) != 0) return {};
  return u.sysname;
}

}  // namespace

std::string _bat_glyph(long long pct_int) {
  // Upper bounds are inclusive: 25 gets the first glyph and 26 the second. Values above 100 fall
  // into the last one.
  if (pct_int <= 25) return "\u25d3";
  if (pct_int <= 50) return "\u25d2";
  if (pct_int <= 75) return "\u25d1";
  return "\u25d0";
}

namespace detail {

std::string battery_from_sysfs(const fs::path& dir) {
  std::vector<fs::path> batteries;
  try {
    std::error_code ec;
    if (fs::exists(dir, ec)) {
      for (const auto& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name.rfind("BAT", 0) == 0) batteries.push_back(e.path());
      }
    }
  } catch (...) {
    // Iterating can throw midway, for example on an unreadable folder; a partial list is dropped
    // and treated as no battery.
    batteries.clear();
  }
  if (batteries.empty()) return {};
  // Directory order is unspecified, so sorting makes the choice stable: BAT0 is taken before BAT1.
  std::sort(batteries.begin(), batteries.end());
  const fs::path& bat = batteries.front();
  // Without a readable number the glyph is that of 100 percent, while the empty suffix keeps a
  // made-up percentage out of the text.
  long long pct = 100;
  std::string sfx;
  std::string status;
  auto capacity = read_file(bat / "capacity");
  auto status_text = read_file(bat / "status");
  // Both files are needed: if either cannot be read, status stays empty and so does the result.
  if (capacity && status_text) {
    std::string cap = strip(*capacity);
    status = to_lower_ascii(strip(*status_text));
    if (all_digits(cap)) {
      pct = digits_value(cap);
      sfx = suffix(std::to_string(pct));
    }
  }
  if (status == "discharging") return on_battery(pct, sfx);
  if (status == "charging") return charging(sfx);
  if (status == "full" || status == "not charging") return on_ac(sfx);
  return {};
}

// The first line is read for the power source and the second for the battery. A second line with
// "87%; discharging" gives the on-battery text with (87%).
std::string battery_from_pmset(const std::vector<std::string>& lines) {
  if (lines.empty()) return {};
  std::string source = to_lower_ascii(lines[0]);
  std::string battery = lines.size() > 1 ? lines[1] : std::string();
  std::string battery_lower = to_lower_ascii(battery);
  static const Regex percent(R"((\d+)%)");
  long long pct = 100;
  std::string sfx;
  if (auto m = percent.search(battery)) {
    pct = digits_value(*m->group(1));
    sfx = suffix(std::to_string(pct));
  }
  if (source.find("no batteries") != std::string::npos ||
      source.find("no battery") != std::string::npos)
    return kNoBattery;
  // "discharging" contains "charging", so it has to be tested first or a draining battery would
  // show as charging.
  if (battery_lower.find("discharging") != std::string::npos) return on_battery(pct, sfx);
  if (battery_lower.find("charging") != std::string::npos) return charging(sfx);
  if (battery_lower.find("charged") != std::string::npos ||
      source.find("ac power") != std::string::npos)
    return on_ac(sfx);
  return {};
}

std::string battery_from_powershell(std::string_view output) {
  std::string out = strip(output);
  // The script in battery_probe prints this word when it finds no battery; otherwise it prints
  // status and charge joined by a colon, such as "1:87".
  if (out == "NONE") return kNoBattery;
  size_t colon = out.find(':');
  if (colon == std::string::npos) return {};
  std::string status = strip(out.substr(0, colon));
  std::string charge = out.substr(colon + 1);
  // int() of the status text: optional sign, decimal digits, white space around.
  std::string digits = status;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.erase(0, 1);
  }
  if (!all_digits(digits)) return {};
  long long n = digits_value(digits) * (negative ? -1 : 1);
  long long pct = 100;
  std::string sfx;
  // The charge may be missing, as in "2:"; the state is then shown without a percentage.
  if (all_digits(charge)) {
    pct = digits_value(charge);
    sfx = suffix(charge);
  }
  if (n == 1) return on_battery(pct, sfx);
  if (n == 2 || n == 3 || n == 11) return on_ac(sfx);
  if (n >= 6 && n <= 9) return charging(sfx);
  // Other codes are shown as they are: "4:20" ends in "state 4 (20%)".
  return "\u26a1 AC/battery state " + std::to_string(n) + sfx;
}

std::string battery_probe(std::string_view system) {
  if (system == "Linux") return battery_from_sysfs("/sys/class/power_supply");
  if (system == "Darwin") {
    ProcResult r = run_process({"pmset", "-g", "batt"},
                               {.err = Stdio::Null, .timeout = std::chrono::seconds(5)});
    std::vector<std::string> lines;
    // A failed start or a timeout leaves the list empty, which the parser turns into an empty
    // text; partial output of a timed-out run is not used.
    if (r.started && !r.timed_out) lines = splitlines(valid_utf8(r.out));
    return battery_from_pmset(lines);
  }
  if (system == "Windows") {
    static const char* const script =
        "$b = Get-CimInstance Win32_Battery -ErrorAction SilentlyContinue | Select-Object -First 1; if ($b -eq "
        "$null) { 'NONE' } else { \"$($b.BatteryStatus):$($b.EstimatedChargeRemaining)\" }";
    ProcResult r = run_process({"powershell", "-NoProfile", "-NonInteractive", "-Command", script},
                               {.err = Stdio::Null, .timeout = std::chrono::seconds(8)});
    std::string out = r.started && !r.timed_out ? r.out : std::string();
    return battery_from_powershell(out);
  }
  return {};
}

bool is_wsl(const fs::path& osrelease) {
  for (const char* name : {"WSL_DISTRO_NAME", "WSL_INTEROP"}) {
    const char* v = std::getenv(name);
    // One non-empty variable settles it without reading the file.
    if (v && *v) return true;
  }
  auto text = read_file(osrelease);
  if (!text) return false;
  std::string lower = to_lower_ascii(*text);
  return lower.find("microsoft") != std::string::npos || lower.find("wsl") != std::string::npos;
}

void reset_battery_cache() {
  std::lock_guard lk(cache_mu);
  battery_cache.reset();
}

}  // namespace detail

std::string _battery_state() {
  {
    // The lock covers only the cache lookup, so a slow probe does not block other threads. Two
    // callers may therefore probe at once, and the later store wins.
    std::lock_guard lk(cache_mu);
    if (battery_cache && now_seconds() - battery_cache->first < 10.0) return battery_cache->second;
  }
  std::string result;
  try {
    result = detail::battery_probe(system_name());
  } catch (...) {
    result.clear();
  }
  std::lock_guard lk(cache_mu);
  // An empty result from a failed probe is stored too, so a failing tool is not started again for
  // ten seconds. The age counts from the end of the probe.
  battery_cache = std::pair{now_seconds(), result};
  return result;
}

bool _is_wsl() { return detail::is_wsl("/proc/sys/kernel/osrelease"); }

std::pair<bool, std::string> _local_api_health(int port, double timeout_s) {
  LocalHealth h = _local_api_health_answer(port, timeout_s);
  return {h.ok, h.detail};
}

std::string _home_tag() {
  std::string home;
  try {
    // Normalizing, together with dropping trailing slashes below, gives one tag for spellings such
    // as "/a/b", "/a/./b" and "/a/b/". Symbolic links are not resolved.
    home = _home_dir().lexically_normal().string();
  } catch (...) {
    return {};
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home.empty()) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(home.data(), home.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Eight digest bytes make 16 hex characters, high half first: byte 0x3f adds "3f".
  for (unsigned int i = 0; i < 8 && i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

LocalHealth _local_api_health_answer(int port, double timeout_s) {
  LocalHealth out;
  // Sets the verdict on the shared result and returns a copy, so fields already read from the body
  // are kept.
  auto answer = [&out](bool ok, std::string detail) {
    out.ok = ok;
    out.detail = std::move(detail);
    return out;
  };
  try {
    // Negative timeouts count as zero. A timeout of 1.5 gives 1500 ms to connect and 3000 ms for
    // the whole request.
    auto step =
        std::chrono::milliseconds(static_cast<long long>(std::max(0.0, timeout_s) * 1000.0));
    HttpRequest req;
    req.url = "http://localhost:" + std::to_string(port) + "/api/health";
    req.headers = {{"User-Agent", std::string(_LAUNCHER_FILE_NAME) + "/_local_api_health"}};
    req.connect_timeout = step;
    req.timeout = step * 2;  // connecting, then waiting for the answer
    HttpResult r = http_request(req);
    if (r.response) {
      if (r.response->status != 200) return answer(false, "HTTP " + std::to_string(r.response->status));
      // The body is optional detail: a 200 whose body is not a JSON object still counts as
      // healthy, and a field of the wrong type is left unset without affecting the others.
      if (auto body = parse_record(r.response->body); body && body->is_object()) {
        if (auto it = body->find("lastHeartbeatAt"); it != body->end() && it->is_number())
          out.last_heartbeat_at = it->get<long long>();
        if (auto it = body->find("downReason"); it != body->end() && it->is_string())
          out.down_reason = it->get<std::string>();
        if (auto it = body->find("pid"); it != body->end() && it->is_number_integer())
          out.pid = it->get<long long>();
        if (auto it = body->find("home"); it != body->end() && it->is_string())
          out.home = it->get<std::string>();
        if (auto it = body->find("accountSettings"); it != body->end() && it->is_array()) {
          // Created even when the array is empty, so callers can tell an empty list from an answer
          // without one.
          out.account_settings.emplace();
          for (const auto& n : *it)
            if (n.is_string()) out.account_settings->push_back(n.get<std::string>());
        }
      }
      return answer(true, "200 OK");
    }
    // A connection failure is reported with its bare reason, while other request errors get the
    // "probe error" prefix, which counts towards the 120 characters.
    if (r.error_kind == HttpErrorKind::Connect) {
      std::string reason = cut_chars(r.error, 120);
      return answer(false, reason.empty() ? "connection failed" : reason);
    }
    return answer(false, cut_chars("probe error: " + r.error, 120));
  } catch (const std::exception& e) {
    return answer(false, cut_chars(std::string("probe error: ") + e.what(), 120));
  }
}

}  // namespace zv::core
