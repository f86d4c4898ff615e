#include "callee.hpp"

namespace zvtest::lazy {

double weigh(long i1, long i2, long i3, long i4, long i5, long i6, long i7, long i8, double d1,
             double d2, double d3, double d4, double d5, double d6, double d7, double d8,
             double d9) {
  return i1 * 1 + i2 * 2 + i3 * 3 + i4 * 4 + i5 * 5 + i6 * 6 + i7 * 7 + i8 * 8 + d1 * 10 + d2 * 20 +
         d3 * 30 + d4 * 40 + d5 * 50 + d6 * 60 + d7 * 70 + d8 * 80 + d9 * 90;
}

std::string join(const std::string& a, std::string b, char sep) { return a + sep + b; }

void refuse(const std::string& what) { throw Refused("no " + what); }

int Counter::add(int by) { return n_ += by; }

}  // namespace zvtest::lazy
