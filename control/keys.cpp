/*
 * Reduces the agent and phase values of a request to the forms run control compares: a trimmed
 * lower-case key, and an int or nothing.
 */
#include "control/keys.hpp"

#include <cmath>
#include <limits>

#include "core/text.hpp"

namespace zv::control {

std::string agent_key(std::string_view agent) { return core::to_lower_ascii(core::strip(agent)); }

std::optional<int> phase_number(const Record& value) {
  constexpr auto kMin = std::numeric_limits<int>::min();
  constexpr auto kMax = std::numeric_limits<int>::max();
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      // Compared before the cast, so a value too big for int is refused instead of wrapping.
      if (u > static_cast<std::uint64_t>(kMax)) return std::nullopt;
      return static_cast<int>(u);
    }
    const auto i = value.get<std::int64_t>();
    if (i < kMin || i > kMax) return std::nullopt;
    return static_cast<int>(i);
  }
  if (value.is_number_float()) {
    // Truncating first lets 2147483647.9 pass as 2147483647, and -0.5 gives 0.
    const double d = std::trunc(value.get<double>());
    if (!std::isfinite(d) || d < kMin || d > kMax) return std::nullopt;
    return static_cast<int>(d);
  }
  if (!value.is_string()) return std::nullopt;
  const std::string text = core::strip(value.get_ref<const std::string&>());
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  long long n = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    // Checked per digit, so a long text cannot overflow n. One past kMax is let through because
    // "-2147483648" needs it; without the sign the range test below refuses it.
    if (n > static_cast<long long>(kMax) + 1) return std::nullopt;
  }
  if (negative) n = -n;
  if (n < kMin || n > kMax) return std::nullopt;
  return static_cast<int>(n);
}

}  // namespace zv::control
