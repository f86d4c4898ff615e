#include "core/context_strip.hpp"

#include <mutex>

#include <algorithm>
#include <cstdio>

#include "core/banner.hpp"
#include "core/console.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"

namespace zv::core {

namespace {

void out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

std::string pad_right(std::string s, size_t width) {
  size_t n = char_count(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

}  // namespace

void _render_context_strip(const ContextRows& items) {
  if (items.empty()) return;
  size_t label_width = 0;
  for (const auto& [label, value] : items) label_width = std::max(label_width, char_count(label));
  std::string text = "\n";
  for (const auto& [label, value] : items)
    text += "  " + _c(_DIM, pad_right(label + ":", label_width + 2)) + "  " + value + "\n";
  out(text);
}

namespace detail {

void render_next_actions(const NextActions& items, const std::string& prog,
                         const std::string& checkout_invocation,
                         const std::function<std::optional<std::string>()>& newer_version,
                         const std::function<std::string()>& installed_version) {
  std::optional<std::string> newer;
  try {
    newer = newer_version();
  } catch (...) {
    newer.reset();
  }
  NextActions rows;
  if (newer && !newer->empty())
    rows.emplace_back(checkout_invocation + " --update",
                      "update available \u2014 v" + *newer + " is on " + _PACKAGE_INDEX_NAME +
                          " (you have v" + installed_version() + ")");
  rows.insert(rows.end(), items.begin(), items.end());
  if (rows.empty()) return;
  for (auto& row : rows) row.first = replace_all(row.first, checkout_invocation, prog);
  std::string bar = _rule("\u2508");
  size_t cmd_width = 0;
  for (const auto& row : rows) cmd_width = std::max(cmd_width, char_count(row.first));
  cmd_width = std::min<size_t>(40, cmd_width);
  std::string text = "\n  " + bar + "\n  " + _c(_DIM, "Next") + "\n";
  for (const auto& [cmd, desc] : rows)
    text += "    " + _c(_ACCENT, "\u2192") + "  " + _c(_BOLD, pad_right(cmd, cmd_width)) + "   " +
            _c(_DIM, desc) + "\n";
  text += "\n";
  out(text);
}

}  // namespace detail

namespace {
std::mutex g_version_mu;
VersionHooks g_version_hooks;
}  // namespace

void _set_version_hooks(VersionHooks hooks) {
  std::lock_guard lk(g_version_mu);
  g_version_hooks = std::move(hooks);
}

VersionHooks _version_hooks() {
  std::lock_guard lk(g_version_mu);
  return g_version_hooks;
}

void _render_next_actions(const NextActions& items) {
  VersionHooks hooks;
  {
    std::lock_guard lk(g_version_mu);
    hooks = g_version_hooks;
  }
  auto newer = [&]() -> std::optional<std::string> {
    return hooks.newer_version ? hooks.newer_version() : std::nullopt;
  };
  auto installed = [&]() -> std::string {
    return hooks.installed_version ? hooks.installed_version() : std::string();
  };
  detail::render_next_actions(items, _PROG, std::string(_CHECKOUT_INVOCATION), newer, installed);
}

}  // namespace zv::core
