/*
 * Maps the verb of a proposal to one page operation or a pause, and hands `done` to that operation
 * so that it reports the end. A verb that lacks a needed value is answered with an error instead,
 * and one that needs no work completes at once. The result is read only before the function
 * returns.
 */
#include "plugins/vision/actions.hpp"

#include <exception>

namespace zv::vision {

namespace {

void fail_now(plugin::Done& done, std::exception_ptr err) { done(std::move(err)); }

}  // namespace

void execute_action(std::shared_ptr<plugin::Call> call, const ActionResult& result,
                    const ImgMeta* img_meta, plugin::Done done) {
  const std::string& a = result.action;
  if (a == "declare_success" || a == "declare_failure" || a == "escalate_to_cua") return done(nullptr);
  plugin::Page& page = call->page();
  if (a == "click") {
    if (!result.x_ratio || !result.y_ratio)
      return fail_now(done, std::make_exception_ptr(ValueError("click action requires x_ratio + y_ratio")));
    if (img_meta == nullptr)
      return fail_now(done, std::make_exception_ptr(ValueError("click action requires the screenshot's viewport")));
    // On a 1280 by 800 viewport, ratios 0.5 and 0.25 click at (640, 200).
    page.click(*result.x_ratio * img_meta->width_css, *result.y_ratio * img_meta->height_css, std::move(done));
    return;
  }
  if (a == "type") {
    if (!result.text) return fail_now(done, std::make_exception_ptr(ValueError("type action requires text")));
    page.type(*result.text, ACT_TYPE_DELAY_MS, std::move(done));
    return;
  }
  if (a == "scroll") {
    if (img_meta == nullptr)
      return fail_now(done, std::make_exception_ptr(ValueError("scroll action requires the screenshot's viewport")));
    // A missing ratio and an explicit 0 both take the default, which is 400 pixels on a viewport
    // 800 high. A negative ratio keeps its sign.
    const double r = result.scroll_dy_ratio && *result.scroll_dy_ratio != 0.0 ? *result.scroll_dy_ratio
                                                                              : ACT_DEFAULT_SCROLL_RATIO;
    page.wheel(0.0, r * img_meta->height_css, std::move(done));
    return;
  }
  if (a == "key") {
    if (!result.key) return fail_now(done, std::make_exception_ptr(ValueError("key action requires key")));
    page.press(*result.key, std::move(done));
    return;
  }
  if (a == "wait") {
    // Missing and 0 both mean the default of 500 ms, passed to sleep as 0.5 seconds. A negative
    // duration completes without a pause.
    const std::int64_t ms = result.duration_ms && *result.duration_ms != 0 ? *result.duration_ms
                                                                          : ACT_DEFAULT_WAIT_MS;
    if (ms < 0) return done(nullptr);
    call->sleep(static_cast<double>(ms) / 1000.0, std::move(done));
    return;
  }
  done(nullptr);
}

}  // namespace zv::vision
