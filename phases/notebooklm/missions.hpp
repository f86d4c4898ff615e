// The computer-use side of the notebook upload: the per-file fallback that uploads what the
// page route did not confirm, and the verification that re-adds missing sources, asks a
// read-only mission for failed ones and repairs those by name. Both judge by the census of the
// Sources panel; the only answer read is the verdict's "FAILED: <names>".
//
//   co_await _nlm_cua_upload_remaining(browser, client, verbose, page, md_files, confirmed);
//   std::set<std::string> missing =
//       co_await _verify_and_repair_nlm_sources(browser, client, md_files, verbose);
//
// Every mission that may open the native file chooser arms the browser's upload queue with its
// one file right before it and empties it right after, also when it fails.
#pragma once

#include <asio.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "browser/browser.hpp"
#include "cdp/page.hpp"
#include "core/llm/anthropic.hpp"
#include "core/loop.hpp"
#include "core/record.hpp"

namespace zv::phases {

// One computer-use loop on the browser's current page (no phase, agent or target page), ending
// early when `abort_event` is set. Without a client it acts on nothing and answers
// {status "error", text ""}.
asio::awaitable<Record> _nlm_mission(std::optional<core::llm::AnthropicClient> client,
                                     browser::BrowserPtr browser, std::string system,
                                     std::string user, int max_iterations, bool verbose,
                                     std::shared_ptr<core::Event> abort_event = nullptr);

// Watches `page` every 3 s, once it is on a notebook, and sets `evt` when `name` shows inside a
// structured source row. Ends when `evt` is set or on any failure, without a word.
asio::awaitable<void> _nlm_row_watch(cdp::PagePtr page, std::string name,
                                     std::shared_ptr<core::Event> evt);

// Uploads, one mission per file, every file of `md_files` whose name is not in `dom_uploaded`:
// the create mission while `page` is on no notebook, the add mission once it is. The file's
// row ends its mission; a file still invisible afterwards is given once more to the page's
// file input. Records no outcome (the verification judges); a dispatcher's error leaves after
// the teardown (ticker stopped, watch cancelled, queue emptied).
asio::awaitable<void> _nlm_cua_upload_remaining(browser::BrowserPtr browser,
                                                const core::llm::AnthropicClient* cua_client,
                                                bool verbose, cdp::PagePtr page,
                                                std::vector<std::filesystem::path> md_files,
                                                std::set<std::string> dom_uploaded);

// The expected names that a read-only verdict reports failed. Only the verdict's failure lists
// count: each "failed:" (any case) opens one, up to the next "failed:", its line break or its
// first "." followed by white space or the end, so prose after a list never names a healthy
// source, and a verdict that gives one "FAILED: <name>" line per source names them all.
// Tokens compare whole names, case-insensitively; an empty list or "none", "n/a", "-",
// "nothing" first names none. Names in `expected` order.
std::vector<std::string> _nlm_failed_names(const std::string& verdict,
                                           const std::vector<std::string>& expected);
// True when the verdict reports no failure at all (no "failed:", or only lists that name none).
bool _nlm_verdict_all_ok(const std::string& verdict);

// Up to `max_rounds` passes of: 8 s settle, dialogs closed, a settled census; missing files
// re-added (page input first, then one mission each); with nothing missing, the read-only
// verdict and the repair of each failed name. Returns the names still missing: empty after a
// pass that found all present and healthy, else what a final settled census (6 x 6 s) misses.
// Errors of the passes and missions reach the caller.
asio::awaitable<std::set<std::string>> _verify_and_repair_nlm_sources(
    browser::BrowserPtr browser, const core::llm::AnthropicClient* cua_client,
    std::vector<std::filesystem::path> md_files, bool verbose = false, int max_rounds = 2);

}  // namespace zv::phases
