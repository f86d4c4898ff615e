// What the lazily opened test library defines and the test calls through its stubs: arguments
// in every kind of register and on the stack, a class returned in memory, a member function and
// an exception thrown across.
#pragma once

#include <stdexcept>
#include <string>

namespace zvtest::lazy {

// i1*1 + ... + i8*8 + d1*10 + ... + d9*90: eight integers (two on the stack) and nine doubles
// (one on the stack).
double weigh(long i1, long i2, long i3, long i4, long i5, long i6, long i7, long i8, double d1,
             double d2, double d3, double d4, double d5, double d6, double d7, double d8,
             double d9);

std::string join(const std::string& a, std::string b, char sep);

struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Throws Refused("no <what>").
void refuse(const std::string& what);

class Counter {
 public:
  explicit Counter(int start) : n_(start) {}
  int add(int by);

 private:
  int n_;
};

}  // namespace zvtest::lazy
