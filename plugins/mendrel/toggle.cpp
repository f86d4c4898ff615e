#include "plugins/mendrel/toggle.hpp"

namespace zv::mendrel {

const char* decide_toggle(std::optional<bool> target_active, std::optional<bool> opposite_confirmed) {
  if (target_active.value_or(false)) return "skip";
  if (opposite_confirmed.value_or(false)) return "act";
  return "ambiguous";
}

}  // namespace zv::mendrel
