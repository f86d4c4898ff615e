#include "cdp/pipe_transport.hpp"

#include <utility>

namespace zv::cdp {

PipeTransport::PipeTransport(asio::any_io_executor ex, int write_fd, int read_fd)
    : out_(ex, asio::local::stream_protocol(), write_fd),
      in_(ex, asio::local::stream_protocol(), read_fd) {
  chunk_.resize(64 * 1024);
  // Commands are first tried at once (send); a socket that cannot take one whole says so
  // instead of blocking the loop.
  std::error_code ec;
  out_.non_blocking(true, ec);
}

PipeTransport::~PipeTransport() {
  std::error_code ec;
  out_.close(ec);
  in_.close(ec);
}

void PipeTransport::start() { read_more(); }

void PipeTransport::read_more() {
  auto self = shared_from_this();
  in_.async_read_some(asio::buffer(chunk_), [self](std::error_code ec, std::size_t n) {
    if (self->closed_) return;
    if (ec) {
      self->finish();
      return;
    }
    self->buffer_.append(self->chunk_.data(), n);
    std::size_t start = 0;
    for (;;) {
      auto nul = self->buffer_.find('\0', start);
      if (nul == std::string::npos) break;
      std::string message = self->buffer_.substr(start, nul - start);
      start = nul + 1;
      if (self->on_message) self->on_message(std::move(message));
      if (self->closed_) return;
    }
    self->buffer_.erase(0, start);
    self->read_more();
  });
}

void PipeTransport::send(std::string message) {
  if (closed_) return;
  message.push_back('\0');
  if (!writing_ && queue_.empty()) {
    // Nothing is queued before it: the socket takes it now, mostly whole, and no completion
    // has to come round the loop. What it does not take is written as before.
    std::error_code ec;
    auto n = out_.send(asio::buffer(message), 0, ec);
    if (!ec && n == message.size()) return;
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      // A dead browser is told from the loop, as a failed asynchronous write tells it: the
      // caller registers the command it is writing before the connection fails it.
      auto self = shared_from_this();
      asio::post(out_.get_executor(), [self] { self->finish(); });
      return;
    }
    if (!ec) message.erase(0, n);
  }
  queue_.push_back(std::move(message));
  if (!writing_) write_next();
}

void PipeTransport::write_next() {
  if (queue_.empty() || closed_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  auto self = shared_from_this();
  asio::async_write(out_, asio::buffer(queue_.front()), [self](std::error_code ec, std::size_t) {
    if (self->closed_) return;
    self->queue_.pop_front();
    if (ec) {
      self->finish();
      return;
    }
    self->write_next();
  });
}

void PipeTransport::finish() {
  if (closed_) return;
  closed_ = true;
  std::error_code ec;
  out_.close(ec);
  in_.close(ec);
  if (on_close) {
    auto cb = std::move(on_close);
    cb();
  }
}

void PipeTransport::close() {
  if (closed_) return;
  closed_ = true;
  std::error_code ec;
  out_.close(ec);
  in_.close(ec);
  on_close = nullptr;
}

}  // namespace zv::cdp
