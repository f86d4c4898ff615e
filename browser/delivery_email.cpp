/*
 * Checks a delivery address in order of cost: type and emptiness, then trimmed length, then the
 * pattern, returning the reason of the first test that fails.
 */
#include "browser/delivery_email.hpp"

#include "core/regex.hpp"
#include "core/text.hpp"

namespace zv::browser {

std::pair<bool, std::string> validate_email(const Record& email) {
  if (!email.is_string() || email.get_ref<const std::string&>().empty())
    return {false, "empty or non-string email"};
  const std::string text = core::strip(email.get_ref<const std::string&>());
  // Counts characters, not bytes; 320 still passes and 321 does not.
  if (core::char_count(text) > 320) return {false, "email too long"};
  static const core::Regex re(_EMAIL_RE);
  bool ok = false;
  try {
    ok = re.match(text).has_value();
  } catch (const core::RegexError&) {
    // A matching error counts as a bad format, so it does not reach the caller.
    ok = false;
  }
  if (!ok) return {false, "email format invalid: " + core::cut_chars(text, 60)};
  return {true, ""};
}

}  // namespace zv::browser
