// The toggle guard: whether pressing a toggle is safe, from two readings taken before a click.
#pragma once

#include <optional>

namespace zv::mendrel {

// "skip" when the target state is already on, else "act" when the control is confirmed in the
// opposite state, else "ambiguous". Only a present true reading counts. The texts are static.
const char* decide_toggle(std::optional<bool> target_active, std::optional<bool> opposite_confirmed);

}  // namespace zv::mendrel
