// The human half of signing in a worker profile: the user's own Google Chrome opened on the
// profile with one tab per service, the wait for Enter, and a close that lets Chrome write the
// sign-ins to the profile before the automated browser opens it.
#pragma once

#include <asio/awaitable.hpp>

#include <string>
#include <vector>

namespace zv::cli {

// The user-data folder, the first-run switches, the idle control pipe the close uses, then the
// addresses. Chrome itself is started on every platform (no opener could pass the pipe).
std::vector<std::string> _plain_chrome_argv(const std::string& executable,
                                            const std::string& profile_dir,
                                            const std::vector<std::string>& service_urls);

// Opens Chrome on `profile_dir` (`label` names it in the opening line; `reopen` words it for
// fixing flagged platforms), prints the steps, waits for Enter and 2.5 s more, and closes
// Chrome. False, with a message, when no Chrome is found or it cannot start. Throws an ordinary
// error, starting nothing, while some Chrome has the profile open. End of input and Ctrl+C at
// the prompt print an empty line and pass on as EndOfInput / KeyboardInterrupt after the close.
asio::awaitable<bool> _seed_login_plain_chrome(std::string profile_dir,
                                               std::vector<std::string> service_urls,
                                               std::string label, bool reopen = false);

}  // namespace zv::cli
