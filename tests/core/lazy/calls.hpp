#pragma once

#include <string>

namespace zvtest::lazy {

double call_weigh(double scale);
std::string call_join(const std::string& a, const std::string& b);
std::string call_refuse(const std::string& what);
int call_counter(int start, int by);

}  // namespace zvtest::lazy
