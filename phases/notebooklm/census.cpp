/*
 * A census sends the expected names into one page script, which collects the source rows and
 * answers with the names it finds there; the C++ side checks the answer's shape and folds every
 * ordinary failure into one neutral result. The settled form repeats this until the list is
 * complete or its attempts run out.
 */
#include "phases/notebooklm/census.hpp"

#include <algorithm>
#include <chrono>

#include "browser/page_script.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/record.hpp"

namespace zv::phases {

// Selectors overlap and may match nested elements, so rowCount counts matching elements, not
// distinct sources. Texts of 300 characters or more are dropped, which keeps whole containers from
// passing as rows. The stem loses only its last extension, so "a.b.md" is sought as "a.b".
const std::string _NLM_CENSUS_JS = R"JS((expected) => {
  const SEL = ['source-item', '[class*="source-item" i]', '[class*="single-source" i]',
    '[class*="source-title" i]', 'mat-list-item', '[role="listitem"]'].join(', ');
  const rows = [];
  for (const el of document.querySelectorAll(SEL)) {
    const t = String(el.innerText || '').replace(/\s+/g, ' ').trim();
    if (t && t.length < 300) rows.push(t);
  }
  const hay = rows.length ? rows.join('\n') : String((document.body && document.body.innerText) || '');
  const present = [];
  for (const name of expected || []) {
    if (hay.includes(name)) { present.push(name); continue; }
    if (!rows.length) continue;
    const stem = name.replace(/\.[a-z0-9]+$/i, '');
    if (rows.some((r) => r.includes(stem))) present.push(name);
  }
  return {present, rowCount: rows.length ? rows.length : -1};
})JS";

asio::awaitable<NlmCensus> _nlm_visible_source_names(cdp::PagePtr page,
                                                     std::vector<std::string> expected_names) {
  NlmCensus out;
  try {
    Record names = Record::array();
    for (auto& n : expected_names) names.push_back(n);
    Record r = co_await browser::eval_script(page, _NLM_CENSUS_JS, names);
    // Thrown inside the try on purpose, so a malformed answer takes the same path as a failed
    // evaluation.
    if (!r.is_object()) throw std::runtime_error("census result is no record");
    if (r.contains("present") && r["present"].is_array())
      for (auto& v : r["present"])
        if (v.is_string()) out.present.insert(v.get<std::string>());
    if (r.contains("rowCount") && r["rowCount"].is_number_integer()) out.row_count = r["rowCount"].get<int>();
  } catch (...) {
    core::log("[NotebookLM] source census failed: " + browser::ordinary_failure_text(), "DEBUG");
    out = NlmCensus{};
    out.failed = true;
  }
  co_return out;
}

asio::awaitable<NlmCensus> _nlm_census_settled(cdp::PagePtr page,
                                               std::vector<std::string> expected_names,
                                               int attempts, double interval_s) {
  NlmCensus last;
  const int n = std::max(1, attempts);
  for (int i = 0; i < n; ++i) {
    last = co_await _nlm_visible_source_names(page, expected_names);
    // Comparing sizes suffices because present is a subset of the expected names, but those must
    // be distinct: a repeated name can never be matched in a set, and all attempts would be used.
    if (last.present.size() == expected_names.size()) break;
    if (i < attempts - 1)
      co_await core::sleep_for(std::chrono::duration<double>(interval_s));
  }
  co_return last;
}

}  // namespace zv::phases
