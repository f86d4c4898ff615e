// Calls through the stubs of a library opened on first use (core/lazy_module.hpp): the first
// call, made from several threads at once, and the later ones reach the library with every
// argument, return value and exception intact.
#include "core/lazy_module.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lazy/calls.hpp"

namespace {

using namespace zvtest::lazy;

// 1*1 + 2*2 + ... + 8*8, and scale * (1*10 + 2*20 + ... + 9*90).
double expected_weigh(double scale) { return 204 + scale * 2850; }

TEST(LazyModuleStubs, ArgumentsResultsAndExceptionsCrossFromTheFirstCallOn) {
  // The first calls race each other into the load.
  std::vector<std::thread> threads;
  std::vector<double> weighed(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&weighed, t] { weighed[t] = call_weigh(0.5 * t); });
  for (auto& t : threads) t.join();
  for (int t = 0; t < 8; ++t) EXPECT_DOUBLE_EQ(weighed[t], expected_weigh(0.5 * t)) << t;

  EXPECT_DOUBLE_EQ(call_weigh(1.25), expected_weigh(1.25));
  EXPECT_EQ(call_join(std::string(40, 'a'), "b"), std::string(40, 'a') + "+b");
  EXPECT_EQ(call_refuse("entry"), "no entry");
  EXPECT_EQ(call_counter(10, 5), 20);
}

}  // namespace
