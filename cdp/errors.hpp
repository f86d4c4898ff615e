// Errors of the DevTools-protocol client. Texts of closed-target errors are fixed: callers
// recognise a dead tab or browser by them.
#pragma once

#include <stdexcept>
#include <string>

namespace zv::cdp {

// The text every closed-target error starts with.
inline constexpr const char* kTargetClosedText = "Target page, context or browser has been closed";

// Base of every error the layer raises.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The page, frame or session a command was meant for went away (tab closed, frame detached).
class TargetClosedError : public Error {
 public:
  explicit TargetClosedError(const std::string& detail = {})
      : Error(detail.empty() ? std::string(kTargetClosedText)
                             : std::string(kTargetClosedText) + ": " + detail) {}
};

// The pipe to the browser closed: the browser exited, crashed or was closed.
class ConnectionClosedError : public TargetClosedError {
 public:
  explicit ConnectionClosedError(const std::string& detail = "browser has been closed")
      : TargetClosedError(detail) {}
};

// No browser to launch: none found where one was named or looked for, or the program could
// not be run at all.
class BrowserNotFoundError : public Error {
 public:
  using Error::Error;
};

// A browser process was started but did not come up: it exited, or gave no first answer in
// time (its profile locked, a crash, a display it could not open).
class BrowserStartError : public Error {
 public:
  using Error::Error;
};

// A wait or a command passed its time-out.
class TimeoutError : public Error {
 public:
  using Error::Error;
};

// The browser answered a command with an error.
class ProtocolError : public Error {
 public:
  ProtocolError(const std::string& method, const std::string& message, int code = 0)
      : Error("Protocol error (" + method + "): " + message), message_(message), code_(code) {}
  const std::string& protocol_message() const { return message_; }
  int code() const { return code_; }

 private:
  std::string message_;
  int code_;
};

// A page script threw; the text is the page's own description of the exception.
class EvaluationError : public Error {
 public:
  using Error::Error;
};

}  // namespace zv::cdp
