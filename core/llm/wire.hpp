// Shared plumbing of the model API clients (not for use outside core/llm).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/http.hpp"

namespace zv::core::llm::detail {

// The variable's value when set and non-empty, else `fallback`.
std::string env_text(const char* name, std::string_view fallback);
// The variable read as decimal seconds when it is a positive number, else `fallback`.
std::chrono::milliseconds env_seconds(const char* name, std::chrono::milliseconds fallback);
// `base` without trailing slashes.
std::string trim_base(std::string base);

// Sends `req`; returns the answer whatever its status. A request that got no answer throws
// ApiError (Timeout or Connection) whose text names `service` and the host, never `secret`.
HttpResponse send(std::string_view service, const HttpRequest& req, const std::string& secret);

}  // namespace zv::core::llm::detail
