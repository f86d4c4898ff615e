// The "where you are" strip printed after a banner, and the "Next" block at a command's tail.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/unset_members.hpp"

namespace zv::core {

// Rows of (label, value); the value is printed unchanged and may carry colour.
using ContextRows = std::vector<std::pair<std::string, std::string>>;
// Items of (command, description); commands are written with the checkout invocation.
using NextActions = std::vector<std::pair<std::string, std::string>>;

// Prints the rows with their values aligned; nothing at all for no rows.
void _render_context_strip(const ContextRows& items);

// Prints the "Next" block, led by an update row when a newer version is published.
void _render_next_actions(const NextActions& items);

// The version check of the update row, owned by the command line (which stands above core)
// and installed by the module load (both required).
struct VersionHooks {
  std::function<std::optional<std::string>()> newer_version;  // the published, newer version
  std::function<std::string()> installed_version;
};
inline std::vector<std::string> unset_members(const VersionHooks& t) {
  UnsetMembers u;
  ZV_CHECK_MEMBER(u, t, newer_version);
  ZV_CHECK_MEMBER(u, t, installed_version);
  return u.names;
}
void _set_version_hooks(VersionHooks hooks);
VersionHooks _version_hooks();

// Name of the public package index the program is installed from.
inline constexpr const char* _PACKAGE_INDEX_NAME = "PyPI";

namespace detail {
// `_render_next_actions` with the launch identity and the version check given.
void render_next_actions(const NextActions& items, const std::string& prog,
                         const std::string& checkout_invocation,
                         const std::function<std::optional<std::string>()>& newer_version,
                         const std::function<std::string()>& installed_version);
}  // namespace detail

}  // namespace zv::core
