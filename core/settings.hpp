// Limits, sizes and switches read from the environment once, while the module loads, and
// the helpers that read the other switches where they are used.
#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zv::core {

// A load-time setting whose value cannot be used; stops the load.
class InvalidSettingError : public std::runtime_error {
 public:
  InvalidSettingError(std::string name, std::string value);
  const std::string& name() const { return name_; }
  const std::string& value() const { return value_; }

 private:
  std::string name_;
  std::string value_;
};

// Integer settings, in the order they are read (pixels, seconds and minutes).
extern long long API_WIDTH;               // CUA_SCREEN_WIDTH, default 1280
extern long long API_HEIGHT;              // CUA_SCREEN_HEIGHT, default 800
extern long long POLL_PRO;                // seconds, default 30
extern long long POLL_DEEP_RESEARCH;      // seconds, default 120
extern long long MAX_WAIT_PRO;            // minutes, default 45
extern long long MAX_WAIT_DEEP;           // minutes, default 90
extern long long PHASE_1_MAX_MIN;         // default 60
extern long long PHASE_2_MAX_MIN;         // default 120
extern long long PHASE_3_UPLOAD_MAX_MIN;  // default 15
extern long long PHASE_3_AUDIO_MAX_MIN;   // default 90

// Host suffixes of our own infrastructure that the browser never loads, in this order: the
// main web domain, the engineering domain, the security-monitoring web app.
inline constexpr std::array<std::string_view, 3> _SECURITY_DENY_HOSTS_DEFAULT = {
    "zelvane.app", "zelvane.dev", "zelvane-watch.web.app"};

// The built-in deny hosts followed by those of VX_SECURITY_DENY_HOSTS, each once.
extern std::vector<std::string> _SECURITY_DENY_HOSTS;
// The first deny-list entry that `host` (lower-cased) equals or ends with after a "."; no
// value for an empty host or when none matches. "evilzelvane.app" matches nothing.
std::optional<std::string> _matches_security_deny_host(std::string_view host);
// Google's sign-in cookie names: what counts as a stored Google sign-in when read under
// Google's apex domain.
inline constexpr std::array<std::string_view, 13> _SECURITY_GOOGLE_AUTH_COOKIE_NAMES = {
    "SAPISID",           "APISID",           "__Secure-1PSID",    "__Secure-3PSID",
    "__Secure-1PSIDCC",  "__Secure-3PSIDCC", "__Secure-1PAPISID", "__Secure-3PAPISID",
    "SID",               "HSID",             "SSID",              "SIDCC",
    "LSID"};
// Whether the network deny-list is installed at browser start (off only for exactly "0").
extern bool VX_SECURITY_DENY_LIST_ENABLED;
// Whether a successful page-script step also runs the vision layer's observe-only check.
extern bool _OBSERVE_SUCCESS;

// Sent with every computer-use request.
inline constexpr std::string_view BETA_FLAG = "computer-use-2025-11-24";
// Extra process-creation flags for the children we start; none on this platform.
inline constexpr int _PS_NO_WINDOW = 0;

// Reads the ten integer settings (load order). Throws InvalidSettingError.
void _read_int_settings();
// Reads the deny list and the two switches (load order).
void _read_security_settings();
// The built-in deny hosts, then VX_SECURITY_DENY_HOSTS's entries, repeats dropped.
std::vector<std::string> _read_security_deny_hosts();
bool observe_success_enabled();

// --- reading values ---

// The variable's value; no value when it is unset (an empty value is a value).
std::optional<std::string> env_value(const char* name);

// A decimal integer with optional white space around it and an optional sign; no value
// for anything else (empty, "12.5", a word, out of range).
std::optional<long long> parse_decimal_int(std::string_view text);

// The integer rule: the variable's value when set (even empty), else `default_text`,
// parsed by `parse_decimal_int`. Throws InvalidSettingError naming the value.
long long int_setting(const char* name, std::string_view default_text);

// Switch conventions for values read at the call site:
// default on: off for "0", "false" or "no"; default off: on for "1", "true" or "yes";
// both after trimming and lower-casing. Unset or empty gives the default.
bool switch_value(std::optional<std::string> value, bool default_on);
bool env_switch(const char* name, bool default_on);
// The self-healing selector switches: on for any non-empty value other than "0", "false"
// or "no" (trimmed, lower-cased).
bool env_switch_any(const char* name);
// Page switches that compare the raw value with "1" exactly.
bool env_exactly_one(const char* name);

}  // namespace zv::core
