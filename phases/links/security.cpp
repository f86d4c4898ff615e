/*
 * Reads the browser context's cookies and sorts them by host, once to report and once to delete.
 * Both paths lower-case the domain and use the same preserve test with different lists: the
 * detector spares the platform hosts alone, so a sign-in cookie under Google's apex is reported,
 * while the scrub spares that apex too and leaves the same cookie in place. An ordinary browser
 * failure ends in a log line or in the returned record, and each handler first lets a cancellation
 * through.
 */
#include "phases/links/security.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include "cloud/events.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/record_fields.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace zv::phases {

namespace {

// How an error entry writes a cookie's name or domain: "None" when the record lacks it.
std::string entry_shown(const Record& cookie, const char* key) {
  auto it = cookie.find(key);
  if (it == cookie.end() || it->is_null()) return "None";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

bool is_google_auth_cookie_name(std::string_view name) {
  const auto& names = core::_SECURITY_GOOGLE_AUTH_COOKIE_NAMES;
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool _preserve_domain_match(std::string_view domain, std::span<const std::string_view> preserve) {
  for (auto entry : preserve)
    if (core::host_is_or_under(domain, entry)) return true;
  return false;
}

asio::awaitable<std::optional<Record>> _detect_persisted_google_auth(
    cdp::BrowserContextPtr context, bool* read_failed) {
  // Reset up front, so a true left from an earlier call can't turn "nothing found" into a failed
  // read.
  if (read_failed) *read_failed = false;
  std::vector<Record> cookies;
  std::optional<std::string> read_error;
  try {
    // Thrown inside the try, so a null context takes the same path as a failed listing.
    if (!context) throw std::runtime_error("no browser context");
    cookies = co_await context->cookies();
  } catch (const std::exception& e) {
    core::rethrow_if_cancelled();
    read_error = e.what();
  }
  if (read_error) {
    core::log("[security] cookie read failed during pair preflight: " + *read_error, "WARN");
    if (read_failed) *read_failed = true;
    co_return std::nullopt;
  }

  struct Found {
    std::string name, domain;
    size_t value_len;
  };
  std::vector<Found> found;
  for (const auto& cookie : cookies) {
    std::string name = core::text_at(cookie, "name");
    std::string domain = core::to_lower_ascii(core::text_at(cookie, "domain"));
    if (!is_google_auth_cookie_name(name)) continue;
    if (!core::host_is_or_under(domain, core::_GOOGLE_APEX_DOMAIN)) continue;
    if (_preserve_domain_match(domain, _SECURITY_PRESERVE_PLATFORM_DOMAINS)) continue;
    // Only the value's length is kept from here on, so neither the sample nor its callers can show
    // the value.
    found.push_back({name, domain, core::char_count(core::text_at(cookie, "value"))});
  }
  if (found.empty()) co_return std::nullopt;
  Record sample = Record::array();
  // The count stays whole while the sample is cut: five matches give cookieMatches 5 and three
  // entries.
  for (size_t i = 0; i < found.size() && i < 3; ++i)
    sample.push_back(found[i].name + "@" + found[i].domain + "=[redacted, " +
                     std::to_string(found[i].value_len) + " chars]");
  co_return Record{{"cookieMatches", found.size()}, {"sample", sample}};
}

asio::awaitable<Record> _scrub_persisted_google_auth(cdp::BrowserContextPtr context,
                                                     std::string scope, std::string reason) {
  Record summary{{"scope", scope},
                 {"reason", reason},
                 {"cookiesCleared", 0},
                 {"originsCleared", 0},
                 {"errors", Record::array()}};
  int cleared = 0;

  std::vector<Record> cookies;
  try {
    if (!context) throw std::runtime_error("no browser context");
    cookies = co_await context->cookies();
  } catch (const std::exception& e) {
    core::rethrow_if_cancelled();
    summary["errors"].push_back(std::string("cookie read: ") + e.what());
    // With no cookies both loops below do nothing, yet the summary is still logged and emitted,
    // carrying this one error.
    cookies.clear();
  }

  // One pass over the listing as it stood: nothing is awaited while selecting.
  std::vector<Record> to_clear;
  for (const auto& cookie : cookies) {
    std::string domain = core::to_lower_ascii(core::text_at(cookie, "domain"));
    std::string bare = core::lstrip(domain, ".");
    if (bare.empty()) continue;
    // Tested before the deny list, so a host found on both lists keeps its cookies.
    if (_preserve_domain_match(bare, _SECURITY_SCRUB_PRESERVE_DOMAINS)) continue;
    if (core::_matches_security_deny_host(bare)) to_clear.push_back(cookie);
  }

  for (const auto& cookie : to_clear) {
    // Copies, since the clear call consumes them; the error text below therefore reads the cookie
    // record again.
    std::optional<std::string> name = core::text_at(cookie, "name");
    std::optional<std::string> domain = core::text_at(cookie, "domain");
    try {
      co_await context->clear_cookies(std::move(name), std::move(domain));
      // Counts clear calls that returned, not cookies gone: two listed cookies with the same name
      // and domain add 2.
      ++cleared;
    } catch (const std::exception& e) {
      core::rethrow_if_cancelled();
      summary["errors"].push_back("cookie clear " + entry_shown(cookie, "name") + "@" +
                                  entry_shown(cookie, "domain") + ": " + e.what());
    }
  }
  summary["cookiesCleared"] = cleared;

  core::log("[security] scrub(" + scope + "): cookies=" + std::to_string(cleared) +
            ", errors=" + std::to_string(summary["errors"].size()));
  // The cookies are already cleared by now, so a failed event is dropped and the caller still gets
  // the summary.
  try {
    cloud::emit_event("security_scrub", std::nullopt, {}, summary);
  } catch (const std::exception&) {
    core::rethrow_if_cancelled();
  }
  co_return summary;
}

}  // namespace zv::phases
