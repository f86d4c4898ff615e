// The child terminal of the kit: typing into a child that has already ended.
#include <gtest/gtest.h>

#include "testkit/terminal.hpp"

namespace zv::test {
namespace {

// A row types the line that would have answered a child that a signal has just ended: the
// line goes nowhere. Typed into a closed pipe, the write raised SIGPIPE and ended the whole
// test process.
TEST(ChildTerminal, WhatIsTypedIntoAnEndedChildGoesNowhere) {
  for (bool tty : {false, true}) {
    SCOPED_TRACE(tty ? "a terminal" : "a pipe");
    ChildTerminal child({"/bin/sh", "-c", "echo bye; exit 3"}, tty);
    EXPECT_EQ(child.wait_exit(), 3);
    EXPECT_EQ(child.output(), "bye\n");
    EXPECT_NO_THROW(child.type("go"));
    EXPECT_NO_THROW(child.type("and again"));
  }
}

}  // namespace
}  // namespace zv::test
