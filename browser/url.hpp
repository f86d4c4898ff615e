// The two pieces of a URL the session code reads: its host and its form without query and
// fragment.
#pragma once

#include <string>
#include <string_view>

namespace zv::browser {

// The host of an absolute URL ("scheme://[user@]host[:port]/..."), lower-cased, without
// user information, port or the brackets of an IPv6 literal; empty when the URL has none
// ("about:blank", "data:...", a relative path).
std::string url_hostname(std::string_view url);

// The URL with everything from the first "?" or "#" removed.
std::string url_without_query(std::string_view url);

}  // namespace zv::browser
