// Small pieces of URL parsing shared by the page readers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv::core {

// The host name of an absolute or scheme-relative URL ("https://User@WWW.Example.com:8080/x"
// gives "www.example.com"): lower-cased, without user part or port, IPv6 literals without
// their brackets. No value when the URL has no authority part or an empty or malformed host.
std::optional<std::string> url_hostname(std::string_view url);

// The URL with everything from the first "?" or "#" removed (what a log line may show of an
// address whose query could carry a token).
std::string url_without_query(std::string_view url);

}  // namespace zv::core
