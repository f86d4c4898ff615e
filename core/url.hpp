// Small pieces of URL parsing shared by the page readers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv::core {

// The host name of an absolute or scheme-relative URL ("https://User@WWW.Example.com:8080/x"
// gives "www.example.com"): lower-cased, without user part or port, IPv6 literals without
// their brackets, and without one trailing dot ("zelvane.app." is the host "zelvane.app": the
// browser keeps the dot and DNS resolves it). No value when the URL has no authority part or
// an empty or malformed host.
std::optional<std::string> url_hostname(std::string_view url);

// The parts of one absolute URL as libcurl's URL parser reads it. Text is kept as written
// (no case folding of the host, no removal of "." or ".." path segments, no decoding); the
// scheme is lower-cased by the parser. An optional part is set exactly when the URL writes
// it, so "https://@host/" has an empty `user` and "https://host:/" no `port`.
struct UrlParts {
  std::string scheme;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string host;  // IPv6 literals keep their brackets
  std::optional<std::string> port;
  std::string path;  // "/" when the URL has none
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Parses `url` as one absolute URL with a scheme and a host; no value when the parser
// refuses it (no scheme, white space, a malformed authority, no host).
std::optional<UrlParts> parse_url(std::string_view url);

// True when `host` equals `domain` or ends with "." followed by it ("a.b.example" is under
// "b.example", "xb.example" is not). One trailing dot of either is dropped first (the fully
// qualified form names the same host); otherwise compared as given: callers fold case first.
// An empty `domain` matches nothing.
bool host_is_or_under(std::string_view host, std::string_view domain);

// The URL with everything from the first "?" or "#" removed (what a log line may show of an
// address whose query could carry a token).
std::string url_without_query(std::string_view url);

}  // namespace zv::core
