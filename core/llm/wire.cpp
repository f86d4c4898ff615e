/*
 * Reads client settings from the environment and sends requests, turning a missing answer into an
 * ApiError.
 */
#include "core/llm/wire.hpp"

#include <cmath>
#include <cstdlib>

#include "core/llm/api_error.hpp"

namespace zv::core::llm::detail {

std::string env_text(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string(fallback);
}

// "2.5" gives 2500 ms and "30 " gives 30000 ms, since trailing blanks are skipped. "30s", "inf",
// "0" and "-1" give the fallback; so does a text of blanks alone, which `strtod` reads as 0.
std::chrono::milliseconds env_seconds(const char* name, std::chrono::milliseconds fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  double s = std::strtod(v, &end);
  while (end && (*end == ' ' || *end == '\t')) ++end;
  if (!end || *end != '\0' || !std::isfinite(s) || s <= 0) return fallback;
  return std::chrono::milliseconds(static_cast<long long>(std::llround(s * 1000.0)));
}

std::string trim_base(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

HttpResponse send(std::string_view service, const HttpRequest& req, const std::string& secret) {
  HttpResult r = http_request(req);
  // An error status is an answer too and is returned, not thrown.
  if (r.response) return std::move(*r.response);
  // The transport's text starts with the method and the (redacted) URL; keep what follows.
  std::string detail = r.error;
  std::string prefix = req.method + " " + redact_url(req.url) + ": ";
  if (detail.starts_with(prefix)) detail.erase(0, prefix.size());
  throw transport_error(service, r.error_kind == HttpErrorKind::Timeout, url_host(req.url), detail,
                        {secret});
}

}  // namespace zv::core::llm::detail
