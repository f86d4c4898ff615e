// Small value types and time-out constants shared by the layer's headers.
#pragma once

#include <chrono>
#include <string>

namespace zv::cdp {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// Waits of the page operations (navigation, selectors, actions) when the caller gives none.
inline constexpr Millis kDefaultTimeout{30000};
// The ceiling of one protocol command when neither the caller nor the connection sets one.
inline constexpr Millis kDefaultCommandTimeout{30000};

struct Viewport {
  int width = 1280;
  int height = 800;
};

struct BoundingBox {
  double x = 0, y = 0, width = 0, height = 0;  // page (viewport) coordinates
};

struct ClickOptions {
  std::string button = "left";  // "left", "right", "middle"
  int click_count = 1;
  Millis delay{0};  // between press and release
  Millis timeout = kDefaultTimeout;
  bool force = false;  // skip the actionability checks
};

struct ScreenshotOptions {
  std::string type = "png";
  Millis timeout = kDefaultTimeout;
};

}  // namespace zv::cdp
