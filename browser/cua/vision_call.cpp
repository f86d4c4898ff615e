/*
 * Turns a page into a one-word model verdict in four steps: picture, request, blocking call on a
 * pool thread, trimmed reply. The sign-in and plan checks run them in that order and judge the
 * word themselves. Nothing is kept between calls, so each check works on its own screenshot and
 * request.
 */
#include "browser/cua/vision_call.hpp"

#include <stdexcept>

#include "core/base64.hpp"
#include "core/loop.hpp"
#include "core/text.hpp"

namespace zv::browser::detail {

asio::awaitable<std::string> viewport_png_base64(cdp::PagePtr page) {
  if (!page) throw cdp::TargetClosedError("no page");
  cdp::ScreenshotOptions opts;
  opts.type = "png";
  opts.timeout = cdp::Millis(10000);
  std::string png = co_await page->screenshot(opts);
  co_return core::base64_encode(png);
}

asio::awaitable<ViewportShot> try_viewport_png_base64(cdp::PagePtr page) {
  ViewportShot shot;
  try {
    shot.png = co_await viewport_png_base64(std::move(page));
  } catch (const std::exception& e) {
    // Runs inside the handler, while the exception is still current: a cancelled task leaves here
    // and is not recorded as a failed screenshot.
    core::rethrow_if_cancelled();
    shot.error = e.what();
  }
  co_return shot;
}

core::llm::MessagesRequest vision_request(const std::string& model, std::string png_base64,
                                          const std::string& question) {
  core::llm::MessagesRequest req;
  req.model = model;
  // Room for a one-word verdict and little else, so callers test how the reply begins and not the
  // whole of it.
  req.max_tokens = 8;
  req.thinking = Record{{"type", "disabled"}};
  Record content = Record::array();
  content.push_back(core::llm::png_block(png_base64));
  content.push_back(core::llm::text_block(question));
  req.messages.push_back(core::llm::user_message(std::move(content)));
  return req;
}

asio::awaitable<core::llm::MessagesResponse> ask_model(const core::llm::AnthropicClient* cua_client,
                                                       core::llm::MessagesRequest req) {
  // Thrown once the coroutine is awaited, so a null client reaches the caller's handler like a
  // failed request.
  if (!cua_client) throw std::runtime_error("No Anthropic client for the vision check");
  // The client is copied into the job, so the request never outlives what it uses; a caller
  // that gives up (its time-out, a cancelled task) leaves the job to end alone.
  auto job = [client = *cua_client, req = std::move(req)] { return client.create_message(req); };
  co_return co_await core::run_blocking_abandonable(std::move(job));
}

std::string reply_text(const core::llm::MessagesResponse& resp) {
  return core::strip(resp.first_text());
}

}  // namespace zv::browser::detail
