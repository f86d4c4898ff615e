// One proposed action carried out on the host's page: the only place where a proposal touches
// the page. Ratios become CSS pixels here, with the viewport of the screenshot the proposal was
// made from. The three terminal verbs, and verbs outside the table, touch nothing.
#pragma once

#include <memory>

#include "plugins/vision/records.hpp"

namespace zv::vision {

inline constexpr int ACT_TYPE_DELAY_MS = 20;
inline constexpr double ACT_DEFAULT_SCROLL_RATIO = 0.5;
inline constexpr int ACT_DEFAULT_WAIT_MS = 500;

// `done` gets null once the page operation (or the pause of a "wait", through the call's sleep)
// has finished, the page's own error, or a ValueError for a missing value ("click action
// requires x_ratio + y_ratio", "type action requires text", "key action requires key") before
// anything reaches the page. "click" and "scroll" need `img_meta`.
void execute_action(std::shared_ptr<plugin::Call> call, const ActionResult& result,
                    const ImgMeta* img_meta, plugin::Done done);

}  // namespace zv::vision
