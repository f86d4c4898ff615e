#include "core/naming.hpp"

#include <mutex>

#include "core/regex.hpp"
#include "core/text.hpp"

namespace zv::core {

std::string safe_name(std::string_view topic, size_t max_len) {
  static const Regex separators(R"([^\w-]+)");
  std::string s = separators.replace(topic, "_");
  size_t b = s.find_first_not_of('_');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of('_');
  return cut_chars(std::string_view(s).substr(b, e - b + 1), max_len);
}

namespace {

// Written on the loop thread, read from listener threads too: one small lock.
std::mutex tracks_mu;
std::optional<std::filesystem::path> tracks_dir;

}  // namespace

void init_tracks(std::string_view run_name) {
  std::lock_guard lk(tracks_mu);
  tracks_dir = std::filesystem::path(std::string(run_name));
}

void clear_tracks() {
  std::lock_guard lk(tracks_mu);
  tracks_dir.reset();
}

std::optional<std::filesystem::path> _tracks_dir() {
  std::lock_guard lk(tracks_mu);
  return tracks_dir;
}

std::string normalize_agent_key(std::string_view name) {
  if (name.empty()) return "system";
  std::string key;
  key.reserve(name.size());
  for (char ch : to_lower_ascii(name))
    if (ch != ' ') key += ch;
  for (const auto& [label, agent] : _AGENT_KEY_ALIASES)
    if (label == key) return std::string(agent);
  return key;
}

}  // namespace zv::core
