// The read-only look at a worker profile's sign-ins: the profile opened once in the automated
// browser (visible, no page opened), the pairing's security hook run on it, each service's
// session cookie read, the browser closed again.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace zv::browser {
class Browser;
}

namespace zv::cli {

// Given the started browser; true refuses the profile.
using SecurityCheck = std::function<asio::awaitable<bool>(std::shared_ptr<browser::Browser>)>;

// "ok" (every service read into `results`, other keys left alone), "refused" (the hook refused;
// no cookie read) or "probe_failed" (the profile is open in another Chrome, the browser did not
// start or a read failed; one WARN line ending ") — sessions not checked", and the entries read
// before the failure stay). A profile some Chrome holds is never touched: no browser is started
// on it. The sweep's lines are silenced while the probe runs, and every way out (cancellation
// and Ctrl+C included) lowers that flag and closes the browser first.
asio::awaitable<std::string> _probe_profile_logins(std::string profile_dir,
                                                   SecurityCheck security_check,
                                                   std::map<std::string, bool>& results);

}  // namespace zv::cli
