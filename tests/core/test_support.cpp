#include "capture.hpp"
#include "core/console.hpp"

namespace zv::core::test {

ColorSwitch::ColorSwitch(bool on) : old(_USE_COLOR) { _USE_COLOR = on; }
ColorSwitch::~ColorSwitch() { _USE_COLOR = old; }

}  // namespace zv::core::test
