// The browser's debugging pipe: NUL-terminated JSON messages, commands written to one
// channel, replies and events read from the other, both on the event loop. The channels are
// stream sockets (see spawn_browser), so a write to a dead browser fails without SIGPIPE.
#pragma once

#include <asio.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace zv::cdp {

class PipeTransport : public std::enable_shared_from_this<PipeTransport> {
 public:
  // Takes ownership of both descriptors: `write_fd` is the browser's command input, `read_fd`
  // its output.
  PipeTransport(asio::any_io_executor ex, int write_fd, int read_fd);
  ~PipeTransport();
  PipeTransport(const PipeTransport&) = delete;
  PipeTransport& operator=(const PipeTransport&) = delete;

  std::function<void(std::string)> on_message;
  std::function<void()> on_close;  // once, when the browser's end closed or a write failed

  // Starts reading; the handlers above must be set first.
  void start();
  // Queues one message (without its terminator).
  void send(std::string message);
  // Closes both ends; on_close is not called for a close asked for here.
  void close();
  bool closed() const { return closed_; }

 private:
  void read_more();
  void write_next();
  void finish();

  asio::local::stream_protocol::socket out_;  // to the browser
  asio::local::stream_protocol::socket in_;   // from the browser
  std::string buffer_;
  std::string chunk_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace zv::cdp
