// A host call of the test's for the act and observation layers: every page operation is noted
// in order ("click 200,130", "wheel 0,-200", "type hello/20", "press Control+a"), every sleep
// asked is kept and runs on a real timer at `scale` of its length, and the screenshot or the
// input can be made to fail or to hang.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "harness.hpp"

namespace zv::vision::test {

class PageCall final : public plugin::Call, public plugin::Page, public std::enable_shared_from_this<PageCall> {
 public:
  plugin::Screenshot shot{"\x89PNG\r\n\x1a\n-page-image", 1000, 500, 1.0};
  double scale = 0.01;
  std::optional<std::string> screenshot_error;
  bool screenshot_hangs = false;
  std::optional<std::string> input_error;
  std::vector<std::string> ops;
  std::vector<double> sleeps;
  int screenshots = 0;

  plugin::Page& page() override { return *this; }
  void screenshot(plugin::DoneWith<plugin::Screenshot> done) override {
    ++screenshots;
    if (screenshot_hangs) {
      held_.push_back(done);
      return;
    }
    auto s = shot;
    auto e = screenshot_error;
    post([done, s, e] {
      if (e) done(std::make_exception_ptr(std::runtime_error(*e)), {});
      else done(nullptr, s);
    });
  }
  void click(double x, double y, plugin::Done done) override { input(fmt::format("click {},{}", x, y), done); }
  void wheel(double dx, double dy, plugin::Done done) override { input(fmt::format("wheel {},{}", dx, dy), done); }
  void type(std::string text, int delay, plugin::Done done) override {
    input(fmt::format("type {}/{}", text, delay), done);
  }
  void press(std::string key, plugin::Done done) override { input("press " + key, done); }
  bool is_closed() const override { return false; }

  void sleep(double seconds, plugin::Done done) override {
    sleeps.push_back(seconds);
    auto timer = std::make_shared<asio::steady_timer>(core::loop());
    timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
        std::chrono::duration<double>(std::max(0.0, seconds) * scale)));
    timers_.push_back(timer);
    timer->async_wait([done](const std::error_code& ec) {
      done(ec ? std::make_exception_ptr(std::runtime_error("cancelled")) : nullptr);
    });
  }
  void post(std::function<void()> fn) override { asio::post(core::loop(), std::move(fn)); }
  void on_cancel(std::function<void()> fn) override {
    if (cancelled_) post(std::move(fn));
    else cancel_fns_.push_back(std::move(fn));
  }
  bool cancelled() const override { return cancelled_; }
  void cancel() {
    cancelled_ = true;
    for (auto& t : timers_) t->cancel();
    auto fns = std::move(cancel_fns_);
    cancel_fns_.clear();
    for (auto& fn : fns) fn();
  }
  ~PageCall() override {
    for (auto& t : timers_) t->cancel();
  }
  // The sleeps asked of `seconds` length.
  size_t slept(double seconds) const { return static_cast<size_t>(std::count(sleeps.begin(), sleeps.end(), seconds)); }

 private:
  void input(std::string op, plugin::Done done) {
    ops.push_back(std::move(op));
    auto e = input_error;
    post([done, e] { done(e ? std::make_exception_ptr(std::runtime_error(*e)) : nullptr); });
  }
  bool cancelled_ = false;
  std::vector<std::shared_ptr<asio::steady_timer>> timers_;
  std::vector<std::function<void()>> cancel_fns_;
  std::vector<plugin::DoneWith<plugin::Screenshot>> held_;
};

// The shadow log's lines, each parsed.
inline std::vector<Record> shadow_lines(const std::filesystem::path& file) {
  std::vector<Record> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) out.push_back(Record::parse(line));
  return out;
}

}  // namespace zv::vision::test
