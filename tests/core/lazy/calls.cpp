// The calls into the test library, in a library of their own so that the stubs are made for them.
#include "calls.hpp"

#include "callee.hpp"

namespace zvtest::lazy {

double call_weigh(double scale) {
  return weigh(1, 2, 3, 4, 5, 6, 7, 8, scale * 1, scale * 2, scale * 3, scale * 4, scale * 5,
               scale * 6, scale * 7, scale * 8, scale * 9);
}

std::string call_join(const std::string& a, const std::string& b) { return join(a, b, '+'); }

std::string call_refuse(const std::string& what) {
  try {
    refuse(what);
  } catch (const Refused& e) {
    return e.what();
  }
  return "nothing thrown";
}

int call_counter(int start, int by) {
  Counter c(start);
  c.add(by);
  return c.add(by);
}

}  // namespace zvtest::lazy
