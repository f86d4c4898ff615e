// What the worker's liveness needs of the command line's version and process helpers, which
// stand above `serve/`: the command line's module load fills the table, tests fill it with
// stand-ins. An empty slot reads as "nothing known" (no fields, empty versions, no live pid).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/record.hpp"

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

void set_version_hooks(VersionHooks hooks);
VersionHooks version_hooks();

}  // namespace zv::serve
