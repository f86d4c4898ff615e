/*
 * Stores API keys as lines of an env file. Save and clear take the same path: check the name, read
 * the whole file into lines, build the new list in memory and replace the file in one write, so a
 * refused value or a failed read leaves it untouched. Helpers report trouble by throwing, and both
 * writers turn a failure after the name check into a WARN line and false. The migration reads its
 * values from the process environment, stores them through those writers and then updates the
 * environment itself.
 */
#include "core/api_keys_env.hpp"

#include "core/log_text.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/api_keys.hpp"
#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace zv::core {

namespace fs = std::filesystem;

namespace {

bool valid_name(std::string_view name) {
  static const Regex re(_LOCAL_KEY_NAME_RE);
  // Pattern anchors aside, a trailing line feed must not pass ("$" matches before one).
  return name.find('\n') == std::string_view::npos && re.full_match(name);
}

// Characters a value may not hold: C0 and C1 controls, DEL, and the Unicode line and paragraph
// separators. Every line break the readers split at is among them.
bool is_control(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

// Why a value cannot be stored on one line of the file, or empty when it can.
std::string value_problem(std::string_view value) {
  // Works on decoded characters, not bytes: U+0085 is the bytes C2 85, yet 85 is also the second
  // byte of "Å" (C3 85), which must pass.
  size_t i = 0;
  while (i < value.size()) {
    size_t at = i;
    auto cp = utf8_next(value, i);
    if (!cp) return fmt::format("value is not valid UTF-8 (byte {})", at);
    if (is_control(*cp))
      return fmt::format(
          "value holds a line break or control character (U+{:04X}) and cannot be stored",
          static_cast<unsigned>(*cp));
  }
  return {};
}

fs::path target_of(const std::optional<fs::path>& path) {
  if (path && !path->empty()) return *path;
  return _SUPERVISOR_ENV_FILE_DEFAULT_PATH;
}

// The file's lines: UTF-8, a byte-order mark dropped, split at every line break. Throws with
// the reason when the file cannot be read or is not UTF-8.
std::vector<std::string> read_lines(const fs::path& target) {
  FileReadError why;
  auto read = read_file_or_error(target, why);
  if (!read)
    throw std::runtime_error(fmt::format("cannot {}: {}", why.call, std::strerror(why.err)));
  const std::string& data = *read;
  // Both callers write these lines back over the file, so text that cannot be decoded has to stop
  // them here.
  if (size_t bad = invalid_utf8_at(data); bad != std::string::npos)
    throw std::runtime_error(fmt::format("not valid UTF-8 (byte 0x{:02x} at position {})",
                                         static_cast<unsigned char>(data[bad]), bad));
  std::string_view text = data;
  // Left in place, the mark would become part of the first entry's name, and that entry would no
  // longer match.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return splitlines(text);
}

// The name of an entry line, or no value for a blank, comment or "="-less line.
std::optional<std::string> entry_name(const std::string& line) {
  // Text before the first "=" is the name, without the spaces around it: " FOO = x" gives "FOO". A
  // line "export FOO=x" gives "export FOO", which equals no valid name, so the writers keep such a
  // line as it is.
  std::string left = lstrip(line);
  if (left.empty() || left[0] == '#') return std::nullopt;
  size_t eq = line.find('=');
  if (eq == std::string::npos) return std::nullopt;
  return strip(std::string_view(line).substr(0, eq));
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  bool yes = fs::exists(p, ec);
  // An unanswered test must not pass for "absent": a save would then start from no lines and
  // replace the existing entries with the new one alone.
  if (ec) throw std::runtime_error(ec.message());
  return yes;
}

void replace_file(const fs::path& target, const std::string& text) {
  write_file_atomic(target, text, {.sync = true, .mode = 0600});
}

std::string environment(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise. Unset and empty both
  // come back as "".
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

}  // namespace

// Checks nothing itself; the save validates name and value first. For K and a'b the result is
// K='a'\''b': close the quote, add an escaped one, open again.
std::string _env_file_line(std::string_view name, std::string_view value) {
  std::string out(name);
  out += "='";
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

bool _save_api_key_to_env_file(std::string_view name, std::string_view value,
                               const std::optional<fs::path>& path) {
  // Building the warning text can itself throw, so this check has its own try and its handler only
  // returns false.
  try {
    if (!valid_name(name)) {
      log("[save-api-key-local] invalid env var name: " + quoted_form(name), "WARN");
      return false;
    }
  } catch (...) {
    return false;
  }
  // Declared outside the try so that both handlers can name the path in their warning.
  fs::path target;
  try {
    target = target_of(path);
    // Tested before the file is read. The reason holds just a byte index or a code point, so the
    // key does not reach the log.
    if (std::string why = value_problem(value); !why.empty()) throw std::runtime_error(why);
    std::vector<std::string> lines;
    if (file_exists(target)) lines = read_lines(target);
    const std::string fresh = _env_file_line(name, value);
    std::vector<std::string> out;
    out.reserve(lines.size() + 1);
    bool replaced = false;
    for (auto& line : lines) {
      auto n = entry_name(line);
      if (!replaced && n && *n == name) {
        out.push_back(fresh);
        replaced = true;
      } else {
        out.push_back(std::move(line));
      }
    }
    if (!replaced) out.push_back(fresh);
    // Rejoining with "\n" also turns other line breaks of the old file into "\n".
    std::string text;
    for (size_t i = 0; i < out.size(); ++i) {
      if (i) text += '\n';
      text += out[i];
    }
    // The list holds at least the new entry. If its last line is empty, the join already ended in
    // "\n" and no second one is added.
    if (!text.ends_with('\n')) text += '\n';
    replace_file(target, text);
    return true;
  } catch (const std::exception& e) {
    log("[save-api-key-local] write " + target.string() + " failed: " + e.what(), "WARN");
  } catch (...) {
    log("[save-api-key-local] write " + target.string() + " failed: unknown error", "WARN");
  }
  return false;
}

bool _clear_api_key_from_env_file(std::string_view name, const std::optional<fs::path>& path) {
  try {
    if (!valid_name(name)) {
      log("[clear-api-key-local] invalid env var name: " + quoted_form(name), "WARN");
      return false;
    }
  } catch (...) {
    return false;
  }
  fs::path target;
  try {
    target = target_of(path);
    if (!file_exists(target)) return true;
    std::vector<std::string> lines = read_lines(target);
    std::vector<std::string> kept;
    kept.reserve(lines.size());
    bool dropped = false;
    for (auto& line : lines) {
      auto n = entry_name(line);
      // Unlike the save, this takes out duplicates too; one left behind would keep the key on
      // disk.
      if (n && *n == name) {
        dropped = true;
        continue;
      }
      kept.push_back(std::move(line));
    }
    // Without a match the file is not rewritten, so its bytes and line breaks stay as they were.
    if (!dropped) return true;
    std::string text;
    for (size_t i = 0; i < kept.size(); ++i) {
      if (i) text += '\n';
      text += kept[i];
    }
    // Removing the last remaining line leaves an empty file, not one holding a single line break.
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    replace_file(target, text);
    return true;
  } catch (const std::exception& e) {
    log("[clear-api-key-local] clear " + target.string() + " failed: " + e.what(), "WARN");
  } catch (...) {
    log("[clear-api-key-local] clear " + target.string() + " failed: unknown error", "WARN");
  }
  return false;
}

bool _save_api_key_local(std::string_view name, std::string_view value) {
  return _save_api_key_to_env_file(name, value, std::nullopt);
}

bool _clear_api_key_local(std::string_view name) {
  return _clear_api_key_from_env_file(name, std::nullopt);
}

std::string _read_user_scope_env(std::string_view) { return {}; }
bool _save_api_key_to_user_scope(std::string_view, std::string_view) { return false; }
bool _clear_api_key_from_user_scope(std::string_view) { return false; }

void _migrate_legacy_api_keys() {
  try {
    if (file_exists(_ENV_MIGRATION_SENTINEL)) return;
  } catch (...) {
    // An unanswerable test runs the migration.
  }
  int migrated = 0;
  // The env file is not searched here, so its entries count only once they are in the process
  // environment. Each pair has its own try, and a failure in one does not stop the next.
  for (const auto& [legacy_v, canonical_v] : _LEGACY_API_KEY_MIGRATIONS) {
    const std::string legacy(legacy_v), canonical(canonical_v);
    try {
      // The user-scope reads answer "", so the stripped environment values decide; a value of
      // spaces alone counts as unset.
      std::string legacy_persisted = _read_user_scope_env(legacy);
      std::string legacy_env = strip(environment(legacy));
      std::string canonical_persisted = _read_user_scope_env(canonical);
      std::string canonical_env = strip(environment(canonical));
      std::string legacy_value = !legacy_persisted.empty() ? legacy_persisted : legacy_env;
      std::string canonical_value =
          !canonical_persisted.empty() ? canonical_persisted : canonical_env;
      if (legacy_value.empty()) continue;
      // A canonical value already present wins: the legacy one is then not copied, just retired
      // below.
      if (canonical_value.empty()) {
        if (_save_api_key_local(canonical, legacy_value))
          log("[migrate-env] copied " + legacy + " \u2192 " + canonical + " (legacy name retired)",
              "INFO");
        // The save changes the file alone, so this process needs its own update. The overwrite
        // flag 1 matters when the canonical variable holds only spaces: it was judged empty above,
        // but 0 would keep it.
        if (::setenv(canonical.c_str(), legacy_value.c_str(), 1) != 0)
          throw std::system_error(errno, std::generic_category(), "setenv " + canonical);
      }
      try {
        _clear_api_key_local(legacy);
      } catch (...) {
      }
      ::unsetenv(legacy.c_str());
      ++migrated;
    } catch (const std::exception& e) {
      log("[migrate-env] " + legacy + " \u2192 " + canonical + " failed (non-fatal): " + e.what(),
          "WARN");
    } catch (...) {
      log("[migrate-env] " + legacy + " \u2192 " + canonical + " failed (non-fatal): unknown error",
          "WARN");
    }
  }
  if (migrated > 0) {
    try {
      _reset_resolved_key_cache();
    } catch (...) {
    }
  }
  try {
    // Also reached when nothing was migrated, so later calls can return at the top. The directory
    // comes first because ofstream creates none; append mode creates the file without cutting an
    // existing one.
    make_private_dir(_ENV_MIGRATION_SENTINEL.parent_path());
    std::ofstream touch(_ENV_MIGRATION_SENTINEL, std::ios::app);
  } catch (...) {
  }
}

std::string get_env(std::string_view name) {
  std::string v = environment(name);
  if (!v.empty()) return v;
  return _read_user_scope_env(name);
}

}  // namespace zv::core
