// The right-hand strip of a PNG screenshot, where an agent's side panel sits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv::narrate {

// The strip from column max(0, trunc(width * (1.0 - frac))) to the right edge, full height,
// re-encoded as the smallest PNG the encoder makes, in the decoded image's pixel format; no
// value when anything fails (bytes that are no PNG, an empty or inverted box, the encoder).
std::optional<std::string> crop_right(std::string_view png, double frac);

// `crop_right`, or the input unchanged when it fails. Logs nothing.
std::string _crop_right_fraction(std::string_view png, double frac);

}  // namespace zv::narrate
