#include "browser/page_script.hpp"

#include <system_error>

#include "core/loop.hpp"

namespace zv::browser {

namespace {

enum class Where { Isolated, PageWorld };

ScriptObserver g_observer;  // touched on the loop only

asio::awaitable<Record> run(cdp::FramePtr frame, std::string script, std::optional<Record> arg,
                            Where where) {
  std::exception_ptr failure;
  try {
    if (!frame) throw cdp::TargetClosedError("no frame");
    if (g_observer) g_observer(frame, script);
    if (where == Where::Isolated)
      co_return co_await frame->evaluate_isolated(std::move(script), std::move(arg));
    if (arg) co_return co_await frame->evaluate(std::move(script), std::move(*arg));
    co_return co_await frame->evaluate(std::move(script));
  } catch (...) {
    failure = std::current_exception();
  }
  // A cancelled wait may surface as a time-out or a closed target; the caller's task was
  // cancelled, and that is what it must see.
  co_await core::throw_if_cancelled();
  std::rethrow_exception(failure);
}

cdp::FramePtr main_frame_of(const cdp::PagePtr& page) {
  if (!page || page->is_closed()) throw cdp::TargetClosedError();
  return page->main_frame();
}

}  // namespace

asio::awaitable<Record> eval_script(cdp::PagePtr page, std::string script) {
  return run(main_frame_of(page), std::move(script), std::nullopt, Where::Isolated);
}

asio::awaitable<Record> eval_script(cdp::PagePtr page, std::string script, Record arg) {
  return run(main_frame_of(page), std::move(script), std::move(arg), Where::Isolated);
}

asio::awaitable<Record> eval_script(cdp::FramePtr frame, std::string script) {
  return run(std::move(frame), std::move(script), std::nullopt, Where::Isolated);
}

asio::awaitable<Record> eval_script(cdp::FramePtr frame, std::string script, Record arg) {
  return run(std::move(frame), std::move(script), std::move(arg), Where::Isolated);
}

asio::awaitable<Record> eval_script_in_page_world(cdp::PagePtr page, std::string script) {
  return run(main_frame_of(page), std::move(script), std::nullopt, Where::PageWorld);
}

asio::awaitable<Record> eval_script_in_page_world(cdp::FramePtr frame, std::string script) {
  return run(std::move(frame), std::move(script), std::nullopt, Where::PageWorld);
}

asio::awaitable<Record> eval_script_in_page_world(cdp::PagePtr page, std::string script,
                                                  Record arg) {
  return run(main_frame_of(page), std::move(script), std::move(arg), Where::PageWorld);
}

asio::awaitable<Record> eval_script_in_page_world(cdp::FramePtr frame, std::string script,
                                                  Record arg) {
  return run(std::move(frame), std::move(script), std::move(arg), Where::PageWorld);
}

void set_script_observer(ScriptObserver observer) { g_observer = std::move(observer); }

bool is_cancellation(const std::exception& e) {
  auto* se = dynamic_cast<const std::system_error*>(&e);
  return se && se->code() == asio::error::operation_aborted;
}

std::string ordinary_failure_text() {
  core::rethrow_if_cancelled();
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace zv::browser
