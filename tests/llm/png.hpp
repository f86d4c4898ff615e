// The screenshot the model-API client tests send: a 1x1 PNG, base64.
#pragma once

#include <string>

namespace zv::llm_test {

inline const std::string kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

}  // namespace zv::llm_test
