// The shapes the progress scrapers and completion detectors return, shared by every agent.
//
// A progress snapshot is a plain record: `status`, `phase`, `progress`, `thinking`, `sources`
// (always the length of `source_urls`), `source_urls` (distinct "http" links, at most 50),
// `sections`, `steps`, `partial_text_len`, `plan`, `model`, `title`, `panel_open`,
// `searches`, plus a few keys of single agents.
#pragma once

#include <asio.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "cdp/page.hpp"
#include "core/record.hpp"

namespace zv::browser {

// What a scrape that failed as a whole returns: exactly `status` "scrape_error", `progress`
// "Selector mismatch — <agent> UI may have changed", `sources` 0 and `partial_text_len` 0.
// A new record on every call, so a caller may add to it.
Record scrape_failure_record(std::string_view agent_display_name);

// A detector's judgement: `snap` carries `text_len`, `sources` and `steps`, or is empty when
// the probe failed.
struct CompletionVerdict {
  bool done = false;
  std::string reason;
  Record snap = Record::object();
};

// A value as a whole number (missing, null, false or anything not numeric counts 0) and as a
// boolean (JavaScript truthiness).
long long as_int(const Record& v);
bool as_bool(const Record& v);
// A reading's field as JavaScript truth and as a whole number; a missing field is false or 0.
bool flag(const Record& r, const char* name);
long long count(const Record& r, const char* name);

// Evaluates a page script that must answer with a record; anything else throws.
asio::awaitable<Record> eval_record(cdp::PagePtr page, std::string script);

// A scraper's one page script: its record, or, after the WARN line "<agent> scrape failed
// (selectors may need update): <error>", the agent's failure record. A cancellation passes
// through.
asio::awaitable<Record> scrape_with_script(cdp::PagePtr page, std::string script,
                                           std::string agent_display_name);

// A detector's one page script: what `judge` makes of its record, or, when the script or the
// judgement fails, a verdict that is not done, with an empty `snap` and the reason
// "detect_error: <error>". A cancellation passes through.
asio::awaitable<CompletionVerdict> detect_with_script(
    cdp::PagePtr page, std::string script, std::function<CompletionVerdict(const Record&)> judge);

using ScrapeFn = std::function<asio::awaitable<Record>(cdp::PagePtr)>;
using DetectFn = std::function<asio::awaitable<CompletionVerdict>(cdp::PagePtr)>;

}  // namespace zv::browser
