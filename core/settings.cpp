#include "core/settings.hpp"

#include <charconv>
#include <cstdlib>

#include "core/loop.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace zv::core {

InvalidSettingError::InvalidSettingError(std::string name, std::string value)
    : std::runtime_error("invalid value for " + name + ": '" + value +
                         "' is not a decimal integer"),
      name_(std::move(name)),
      value_(std::move(value)) {}

namespace {
// The computer-use screen's documented size: the values hold from the start, so a browser
// launched before the module load reads the settings still gets a usable window.
constexpr long long kDefaultApiWidth = 1280;
constexpr long long kDefaultApiHeight = 800;
}  // namespace

long long API_WIDTH = kDefaultApiWidth;
long long API_HEIGHT = kDefaultApiHeight;
long long POLL_PRO = 0;
long long POLL_DEEP_RESEARCH = 0;
long long MAX_WAIT_PRO = 0;
long long MAX_WAIT_DEEP = 0;
long long PHASE_1_MAX_MIN = 0;
long long PHASE_2_MAX_MIN = 0;
long long PHASE_3_UPLOAD_MAX_MIN = 0;
long long PHASE_3_AUDIO_MAX_MIN = 0;

std::vector<std::string> _SECURITY_DENY_HOSTS;
bool VX_SECURITY_DENY_LIST_ENABLED = true;
bool _OBSERVE_SUCCESS = false;

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<long long> parse_decimal_int(std::string_view text) {
  std::string s = strip(text);
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr unsigned long long max_pos = static_cast<unsigned long long>(INT64_MAX);
  if (negative) {
    if (magnitude > max_pos + 1) return std::nullopt;
    return magnitude == max_pos + 1 ? INT64_MIN : -static_cast<long long>(magnitude);
  }
  if (magnitude > max_pos) return std::nullopt;
  return static_cast<long long>(magnitude);
}

long long int_setting(const char* name, std::string_view default_text) {
  std::string raw = env_value(name).value_or(std::string(default_text));
  auto v = parse_decimal_int(raw);
  if (!v) throw InvalidSettingError(name, raw);
  return *v;
}

namespace {

// The program's time run `divisor` times as fast as real time from the clock's creation: every
// sleep takes 1/`divisor` of its length and `now()` moves `divisor` times as fast, so a deadline
// measured by `now()` passes after as many sleeps as it would for a user. A bound on real I/O
// (`io_bound`) is stretched by the divisor and so lasts its whole length, and the stamp reading
// behind epoch times keeps the wall's pace.
class ScaledWaitClock final : public WaitClock {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ScaledWaitClock(int divisor) : divisor_(divisor), origin_(Clock::now()) {}
  Clock::time_point now() override { return origin_ + (Clock::now() - origin_) * divisor_; }
  asio::awaitable<void> sleep(Clock::duration d) override {
    co_await throw_if_cancelled();
    asio::steady_timer timer(co_await asio::this_coro::executor, d / divisor_);
    co_await timer.async_wait(asio::use_awaitable);
  }
  Clock::duration whole(Clock::duration d) override {
    if (d >= Clock::duration::max() / divisor_) return Clock::duration::max();
    return d * divisor_;
  }
  Clock::time_point stamp_now() override { return Clock::now(); }

 private:
  int divisor_;
  Clock::time_point origin_;
};

// The whole program's tests run every wait of a process they start on a scaled clock: with
// ZV_TEST_WAIT_DIVISOR=N (2 to 1000) the process's wait clock is the one above. Without the
// setting, or with a value that is no such number, the clock stays as it is.
void install_test_wait_clock() {
  const char* v = std::getenv("ZV_TEST_WAIT_DIVISOR");
  if (!v || !*v) return;
  char* end = nullptr;
  const long divisor = std::strtol(v, &end, 10);
  if (*end != '\0' || divisor < 2 || divisor > 1000) return;
  static ScaledWaitClock scaled(static_cast<int>(divisor));
  set_wait_clock(&scaled);
}

}  // namespace

void _read_int_settings() {
  install_test_wait_clock();
  API_WIDTH = int_setting("CUA_SCREEN_WIDTH", std::to_string(kDefaultApiWidth));
  API_HEIGHT = int_setting("CUA_SCREEN_HEIGHT", std::to_string(kDefaultApiHeight));
  POLL_PRO = int_setting("POLL_PRO", "30");
  POLL_DEEP_RESEARCH = int_setting("POLL_DEEP_RESEARCH", "120");
  MAX_WAIT_PRO = int_setting("MAX_WAIT_PRO", "45");
  MAX_WAIT_DEEP = int_setting("MAX_WAIT_DEEP", "90");
  PHASE_1_MAX_MIN = int_setting("PHASE_1_MAX_MIN", "60");
  PHASE_2_MAX_MIN = int_setting("PHASE_2_MAX_MIN", "120");
  PHASE_3_UPLOAD_MAX_MIN = int_setting("PHASE_3_UPLOAD_MAX_MIN", "15");
  PHASE_3_AUDIO_MAX_MIN = int_setting("PHASE_3_AUDIO_MAX_MIN", "90");
}

std::vector<std::string> _read_security_deny_hosts() {
  std::vector<std::string> hosts;
  auto add = [&](std::string host) {
    for (const auto& h : hosts) {
      if (h == host) return;
    }
    hosts.push_back(std::move(host));
  };
  for (auto h : _SECURITY_DENY_HOSTS_DEFAULT) add(std::string(h));
  std::string raw = strip(env_value("VX_SECURITY_DENY_HOSTS").value_or(""));
  if (!raw.empty()) {
    size_t start = 0;
    while (start <= raw.size()) {
      size_t comma = raw.find(',', start);
      if (comma == std::string::npos) comma = raw.size();
      std::string entry = to_lower_ascii(strip(std::string_view(raw).substr(start, comma - start)));
      if (!entry.empty()) add(std::move(entry));
      start = comma + 1;
    }
  }
  return hosts;
}

void _read_security_settings() {
  _SECURITY_DENY_HOSTS = _read_security_deny_hosts();
  // Only exactly "0" switches the list off: no trimming, no other spelling.
  VX_SECURITY_DENY_LIST_ENABLED = env_value("VX_SECURITY_DENY_LIST_ENABLED").value_or("1") != "0";
  auto obs = env_value("VX_VISION_OBSERVE_SUCCESS");
  _OBSERVE_SUCCESS = obs && !obs->empty() && switch_value(obs, false);
}

std::optional<std::string> _matches_security_deny_host(std::string_view host) {
  if (host.empty()) return std::nullopt;
  std::string h = to_lower_ascii(host);
  for (const auto& entry : _SECURITY_DENY_HOSTS)
    if (host_is_or_under(h, entry)) return entry;
  return std::nullopt;
}

bool observe_success_enabled() { return _OBSERVE_SUCCESS; }

bool switch_value(std::optional<std::string> value, bool default_on) {
  if (!value) return default_on;
  std::string v = to_lower_ascii(strip(*value));
  if (v.empty()) return default_on;
  if (default_on) return !(v == "0" || v == "false" || v == "no");
  return v == "1" || v == "true" || v == "yes";
}

bool env_switch(const char* name, bool default_on) {
  return switch_value(env_value(name), default_on);
}

bool env_switch_any(const char* name) {
  std::string v = to_lower_ascii(strip(env_value(name).value_or("")));
  return !v.empty() && v != "0" && v != "false" && v != "no";
}

bool env_exactly_one(const char* name) { return env_value(name).value_or("") == "1"; }

}  // namespace zv::core
