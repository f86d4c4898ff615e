/*
 * Takes URLs apart in two ways. url_hostname scans the text by hand and yields just a normalised
 * host, also for scheme-relative URLs, while parse_url leaves a full absolute URL to libcurl and
 * copies out its parts. The remaining functions compare a host with a domain and shorten a URL for
 * display.
 */
#include "core/url.hpp"

#include <curl/curl.h>

#include <memory>

#include "core/text.hpp"

namespace zv::core {

namespace {

bool scheme_char(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::optional<std::string> url_hostname(std::string_view url) {
  url = url.substr(0, url.find_first_of("#"));
  // An optional scheme, then "//" opens the authority; without it there is no host.
  size_t i = 0;
  // "host:80/x" passes as scheme "host", but "80" follows instead of "//", so it has no host.
  if (auto colon = url.find(':'); colon != std::string_view::npos && colon > 0) {
    bool scheme = true;
    for (size_t k = 0; k < colon && scheme; ++k) scheme = scheme_char(url[k], k == 0);
    if (scheme) i = colon + 1;
  }
  if (url.substr(i, 2) != "//") return std::nullopt;
  auto authority = url.substr(i + 2);
  // A backslash ends the authority as a slash does, which is how browsers read web URLs.
  authority = authority.substr(0, authority.find_first_of("/?\\"));
  // The last "@" counts: in "a@b@c" the host is "c".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The colons of an IPv6 literal are part of the host, so the port search is used only without
    // brackets.
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  for (char c : host)
    if (static_cast<unsigned char>(c) <= ' ') return std::nullopt;
  return to_lower_ascii(host);
}

std::optional<UrlParts> parse_url(std::string_view url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return std::nullopt;
  std::string text(url);
  // c_str() would end at an embedded NUL, and libcurl would then judge a shorter URL than the
  // caller passed.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  // The flags accept schemes libcurl has no handler for and keep dot segments in the path.
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK)
    return std::nullopt;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, 0) != CURLUE_OK || value == nullptr)
      return std::nullopt;
    std::string out(value);
    // libcurl allocates each part, so it is copied and then released with curl_free.
    curl_free(value);
    return out;
  };
  UrlParts parts;
  parts.scheme = part(CURLUPART_SCHEME).value_or("");
  parts.user = part(CURLUPART_USER);
  parts.password = part(CURLUPART_PASSWORD);
  parts.host = part(CURLUPART_HOST).value_or("");
  parts.port = part(CURLUPART_PORT);
  parts.path = part(CURLUPART_PATH).value_or("/");
  parts.query = part(CURLUPART_QUERY);
  parts.fragment = part(CURLUPART_FRAGMENT);
  if (parts.scheme.empty() || parts.host.empty()) return std::nullopt;
  return parts;
}

bool host_is_or_under(std::string_view host, std::string_view domain) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  // The size check also keeps the subtractions below from wrapping.
  if (domain.empty() || host.size() < domain.size()) return false;
  if (host == domain) return true;
  return host.size() > domain.size() && host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}

std::string url_without_query(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

}  // namespace zv::core
