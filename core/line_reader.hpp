// Questions at the terminal: one line of standard input read off the loop, awaited against
// Ctrl+C.
//
// One thread owns standard input for the whole process: it reads a line only while a question
// waits for one and hands it to the question waiting when it arrives. A question that Ctrl+C
// ended leaves that thread's read running; the line it then gets goes to the next question
// that waits, never to the one given up (and is dropped when nobody waits).
//
// End of input (standard input closed, or Ctrl+D at the terminal) ends one question with
// EndOfInput; the next question reads again. Ctrl+C ends the question with KeyboardInterrupt
// (core/interrupt.hpp).
#pragma once

#include <asio/awaitable.hpp>

#include <stdexcept>
#include <string>

namespace zv::core {

// End of input at a question.
class EndOfInput : public std::runtime_error {
 public:
  EndOfInput() : std::runtime_error("end of input") {}
};

// Writes `prompt` (no line end added) and awaits one line, without its line end. With
// `hidden`, what is typed is not echoed while standard input is a terminal, echo is on again
// on every way out, and a line end is written after the answer; where standard input is no
// terminal the line is read as it comes. Throws EndOfInput or KeyboardInterrupt.
asio::awaitable<std::string> ask_line(std::string prompt, bool hidden = false);

// A question's answer, trimmed and lower-cased: the form yes/no questions compare.
std::string answer_word(const std::string& line);

}  // namespace zv::core
