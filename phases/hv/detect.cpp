/*
 * Two independent probes of a browser tab, one for a verification wall and one for a lost sign-in.
 * Each checks that the tab is usable, runs a script in the page and turns the answer into a small
 * result. Failures are caught inside the probe, logged and reported as nothing found, so a
 * negative answer does not prove that the page was read.
 */
#include "phases/hv/detect.hpp"

#include <exception>
#include <stdexcept>

#include "browser/login_check.hpp"
#include "browser/page_script.hpp"
#include "browser/verification_scripts.hpp"
#include "core/console.hpp"
#include "core/paths.hpp"
#include "core/record.hpp"
#include "core/record_fields.hpp"
#include "core/text.hpp"

namespace zv::phases {

namespace {

// Throws on a null or closed tab; both probes call it inside their try, so a dead tab ends in
// their warning path.
std::string page_url(const cdp::PagePtr& page) {
  if (!page) throw std::runtime_error("no page");
  if (page->is_closed()) throw cdp::TargetClosedError("page is closed");
  return page->url();
}

}  // namespace

asio::awaitable<HvProbe> _hv_probe(cdp::PagePtr page, std::string platform, std::string label) {
  HvProbe probe;
  std::string failure;
  try {
    (void)page_url(page);
    Record arg = Record::object();
    arg["platform"] = core::to_lower_ascii(platform);
    Record r = co_await browser::eval_script(page, browser::_HV_DETECT_SCRIPT, std::move(arg));
    // An answer of another shape must throw: read as an empty kind, it would pass for a clear page
    // without a warning.
    if (!r.is_object()) throw std::runtime_error("unexpected probe answer: " + r.dump());
    probe.kind = core::text_at(r, "kind");
    probe.title = core::text_at(r, "title");
    probe.blocked = !probe.kind.empty();
    co_return probe;
  } catch (...) {
    failure = browser::ordinary_failure_text();
  }
  core::log("[" + label + "] human-verification detect error: " + failure, "WARN");
  // A fresh result, so fields filled before the failure cannot leak out.
  co_return HvProbe{};
}

asio::awaitable<std::pair<bool, std::string>> detect_human_verification(cdp::PagePtr page,
                                                                       std::string platform,
                                                                       std::string label) {
  const HvProbe p = co_await _hv_probe(std::move(page), std::move(platform), std::move(label));
  co_return std::pair<bool, std::string>(p.blocked, p.kind);
}

std::vector<std::string> _session_expiry_url_markers(const std::string& platform) {
  const std::string key = core::to_lower_ascii(platform);
  if (key == "chatgpt") return browser::_auth_url_patterns("chatgpt");
  if (key == "gemini" || key == "notebooklm") {
    std::vector<std::string> google;
    // rfind with position 0 is a prefix test: only entries that begin with the accounts host are
    // kept.
    for (auto f : core::_LOGIN_HOST_NEGATIVES)
      if (f.rfind(core::_GOOGLE_ACCOUNTS_HOST, 0) == 0) google.emplace_back(f);
    return google;
  }
  if (key == "claude") return {"/login", "/sign-in", "/auth/"};
  return {"/login", "/signin", "/signup"};
}

std::optional<std::string> _session_expiry_url_marker(const std::string& platform, const std::string& url) {
  const std::string lower = core::to_lower_ascii(url);
  // List order decides, not position in the address. For "claude", a path "/Auth/start" is
  // lower-cased and matches "/auth/"; a marker inside a query string matches too.
  for (const auto& m : _session_expiry_url_markers(platform))
    if (lower.find(m) != std::string::npos) return m;
  return std::nullopt;
}

asio::awaitable<std::pair<bool, std::string>> detect_session_expiry(cdp::PagePtr page,
                                                                   std::string platform,
                                                                   std::string label) {
  using Answer = std::pair<bool, std::string>;
  std::string failure;
  try {
    // The address is tested first, so a redirect is reported without running a script in the page.
    if (_session_expiry_url_marker(platform, page_url(page))) co_return Answer(true, "redirect_to_login_url");
    Record form = co_await browser::eval_script(page, browser::_SESSION_FORM_SCRIPT);
    // The type test guards get<bool>(); a non-boolean answer counts as no form and logs nothing.
    if (form.is_boolean() && form.get<bool>()) co_return Answer(true, "login_form_appeared");
    co_return Answer(false, std::string());
  } catch (...) {
    failure = browser::ordinary_failure_text();
  }
  core::log("[" + label + "] session-expiry detect error: " + failure, "WARN");
  co_return Answer(false, std::string());
}

}  // namespace zv::phases
