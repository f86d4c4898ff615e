#include "supervisor/env_file.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/log_text.hpp"
#include "core/paths.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace zv::supervisor {

namespace {

// Letters, numeric characters (any script) and "_".
bool valid_key(std::string_view key) {
  static const core::Regex re(R"(\A[\p{L}\p{N}_]+\z)");
  return re.full_match(key);
}

// The writer stores a value in single quotes and each quote inside it as '\''; undo that.
std::string unescape_single_quoted(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  size_t i = 0;
  while (i < v.size()) {
    if (v.compare(i, 4, "'\\''") == 0) {
      out += '\'';
      i += 4;
    } else {
      out += v[i++];
    }
  }
  return out;
}

// One line of the file as the loader reads it: a blank or comment line gives no value; an
// entry gives its name and value (one pair of outer quotes removed) with `skipped` empty, a
// malformed line why it is skipped, in parentheses (a bad name shown after them).
struct EntryLine {
  std::string key, value, skipped;
};
std::optional<EntryLine> entry_line(const std::string& raw) {
  std::string line = core::strip(raw);
  if (line.empty() || line[0] == '#') return std::nullopt;
  size_t eq = line.find('=');
  // The content stays out of the reason: it may be a secret.
  if (eq == std::string::npos) return EntryLine{{}, {}, "(no '=')"};
  EntryLine e{core::strip(std::string_view(line).substr(0, eq)),
              core::strip(std::string_view(line).substr(eq + 1)), {}};
  std::string& value = e.value;
  if (value.size() >= 2 && value.front() == value.back() &&
      (value.front() == '"' || value.front() == '\'')) {
    bool single = value.front() == '\'';
    value = value.substr(1, value.size() - 2);
    if (single) value = unescape_single_quoted(value);
  }
  if (e.key.empty() || !valid_key(e.key)) e.skipped = "(bad key): " + core::quoted_form(e.key);
  return e;
}

// The file's entries, each with its line number, as the readers take them: blank, comment and
// malformed lines and values holding a NUL are none. A missing or unreadable file has none.
std::vector<std::pair<int, EntryLine>> file_entries(const std::filesystem::path& path) {
  std::vector<std::pair<int, EntryLine>> out;
  core::FileReadError why;
  std::optional<std::string> data = core::read_file_or_error(path, why);
  if (!data || core::invalid_utf8_at(*data) != std::string::npos) return out;
  std::string_view text = *data;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  int lineno = 0;
  for (const std::string& raw : core::splitlines(text)) {
    ++lineno;
    auto e = entry_line(raw);
    if (!e || !e->skipped.empty() || e->value.find('\0') != std::string::npos) continue;
    out.emplace_back(lineno, std::move(*e));
  }
  return out;
}

}  // namespace

Record _env_file_values(const std::filesystem::path& path) {
  Record result = Record::object();
  try {
    for (auto& [lineno, e] : file_entries(path))
      if (!result.contains(e.key)) result[e.key] = e.value;
  } catch (...) {
  }
  return result;
}

std::vector<RepeatedEntry> _env_file_repeats(const std::filesystem::path& path) {
  std::vector<RepeatedEntry> named;
  try {
    for (auto& [lineno, e] : file_entries(path)) {
      auto it = std::find_if(named.begin(), named.end(), [&](const RepeatedEntry& r) { return r.name == e.key; });
      if (it == named.end())
        named.push_back({e.key, {lineno}});
      else
        it->lines.push_back(lineno);
    }
    std::erase_if(named, [](const RepeatedEntry& r) { return r.lines.size() < 2; });
  } catch (...) {
    named.clear();
  }
  return named;
}

Record _load_env_file(const std::optional<std::filesystem::path>& path) {
  Record result = Record::object();
  try {
    if (!path) return result;
    const std::string shown = path->string();
    std::error_code ec;
    bool exists = std::filesystem::exists(*path, ec);
    if (!exists && !ec) {
      core::log("[env] " + shown + " not found \u2014 supervisor starts without persisted env vars",
                "WARN");
      return result;
    }
    std::string error;
    core::FileReadError why;
    std::string data = core::read_file_or_error(*path, why).value_or("");
    bool ok = why.err == 0;
    if (!ok) error = std::strerror(why.err);
    if (ok) {
      size_t bad = core::invalid_utf8_at(data);
      if (bad != std::string::npos) {
        error = fmt::format("invalid UTF-8 byte 0x{:02x} at position {}",
                            static_cast<unsigned char>(data[bad]), bad);
        ok = false;
      }
    }
    if (!ok) {
      core::log("[env] failed to read " + shown + ": " + error, "WARN");
      return result;
    }
    std::string_view text = data;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

    size_t lineno = 0;
    for (const std::string& raw : core::splitlines(text)) {
      ++lineno;
      auto e = entry_line(raw);
      if (!e) continue;
      if (!e->skipped.empty()) {
        core::log(fmt::format("[env] {}:{} skipped {}", shown, lineno, e->skipped), "WARN");
        continue;
      }
      const std::string& key = e->key;
      const std::string& value = e->value;
      if (std::getenv(key.c_str()) != nullptr) continue;
      if (value.find('\0') != std::string::npos) {
        core::log(fmt::format("[env] {}:{} skipped (value holds a NUL character)", shown, lineno),
                  "WARN");
        continue;
      }
      if (::setenv(key.c_str(), value.c_str(), 0) != 0) continue;
      result[key] = value;
    }
  } catch (const std::exception& e) {
    core::log(std::string("[env] failed to load env file: ") + e.what(), "WARN");
  } catch (...) {
  }
  return result;
}

namespace detail {

bool seed_env_file(const std::filesystem::path& target, const std::filesystem::path& tmpl,
                   const std::function<void()>& before_place) {
  namespace fs = std::filesystem;
  try {
    std::error_code ec;
    // Anything there (an empty file, a folder) is the user's; a dangling link counts as absent.
    if (fs::exists(target, ec)) return false;
    if (!fs::exists(tmpl, ec)) {
      core::log("[env] no example template at " + tmpl.string() + " \u2014 skipping seed", "WARN");
      return false;
    }
    try {
      core::FileReadError why;
      std::optional<std::string> data = core::read_file_or_error(tmpl, why);
      if (!data) {
        throw std::system_error(why.err, std::generic_category(),
                                std::string(why.call) + " " + tmpl.string());
      }
      if (size_t bad = core::invalid_utf8_at(*data); bad != std::string::npos) {
        throw std::runtime_error(fmt::format("{}: invalid UTF-8 byte 0x{:02x} at position {}",
                                             tmpl.string(),
                                             static_cast<unsigned char>((*data)[bad]), bad));
      }
      std::string_view text = *data;
      if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
      // Text lines end in LF here, whatever the template used.
      std::string out;
      out.reserve(text.size());
      for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
          out += '\n';
          if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
          out += text[i];
        }
      }
      if (before_place) before_place();
      core::write_file_atomic(target, out, {.mode = 0600, .no_replace = true});
    } catch (const std::system_error& e) {
      if (e.code() == std::errc::file_exists) return false;  // written meanwhile: kept
      core::log("[env] failed to seed " + target.string() + ": " + e.what(), "WARN");
      return false;
    } catch (const std::exception& e) {
      core::log("[env] failed to seed " + target.string() + ": " + e.what(), "WARN");
      return false;
    }
    core::log("[env] seeded " + target.string() + " from scripts/vx-supervisor.env.example");
    return true;
  } catch (const std::exception& e) {
    core::log("[env] failed to seed " + target.string() + ": " + e.what(), "WARN");
  } catch (...) {
  }
  return false;
}

}  // namespace detail

bool _seed_env_file_if_missing() {
  try {
    return detail::seed_env_file(core::_SUPERVISOR_ENV_FILE_DEFAULT_PATH,
                                 core::_program_dir() / "scripts" / "vx-supervisor.env.example");
  } catch (...) {
    return false;
  }
}

}  // namespace zv::supervisor
