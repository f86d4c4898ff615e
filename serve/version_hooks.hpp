// What the worker's liveness needs of the command line's version and process helpers, which
// stand above `serve/`: the command line's module load fills the table, tests fill it with
// stand-ins. An empty slot reads as "nothing known" (no fields, empty versions, no live pid).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"
#include "core/unset_members.hpp"

namespace zv::serve {

struct VersionHooks {
  // {version, updateAvailable, sourceCheckout} for the device document (the cached index).
  std::function<Record()> device_version_fields;
  // The same fields from a fresh look at the package index (the device's version check).
  std::function<Record()> device_version_fields_fresh;
  // The version installed on disk.
  std::function<std::string()> installed_version;
  // The version this process started with.
  std::function<std::optional<std::string>()> serving_version;
  // Whether a process with that id is alive.
  std::function<bool(long long pid)> pid_alive;
};

inline std::vector<std::string> unset_members(const VersionHooks& t) {
  core::UnsetMembers u;
  ZV_CHECK_MEMBER(u, t, device_version_fields);
  ZV_CHECK_MEMBER(u, t, device_version_fields_fresh);
  ZV_CHECK_MEMBER(u, t, installed_version);
  ZV_CHECK_MEMBER(u, t, serving_version);
  ZV_CHECK_MEMBER(u, t, pid_alive);
  return u.names;
}

void set_version_hooks(VersionHooks hooks);
VersionHooks version_hooks();

}  // namespace zv::serve
