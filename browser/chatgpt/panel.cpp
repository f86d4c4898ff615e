/*
 * Evaluates the activity scripts in the host page and, where that does not settle the matter, in
 * the child frames one after another, then turns the answers into records, key presses or log
 * lines. Reading is repeatable, but the opener script clicks, so the opener stops at the first
 * context that reports a hit. Contexts without one are folded into a single miss record by
 * `_keep`, which `_panel_miss_reason` later puts into words. Ordinary evaluation failures are
 * absorbed close to where they happen, so one unreadable frame does not end a probe. The functions
 * keep nothing between calls.
 */
#include "browser/chatgpt/panel.hpp"

#include <algorithm>

#include "browser/browser.hpp"
#include "browser/chatgpt/merge.hpp"
#include "browser/chatgpt/scripts.hpp"
#include "browser/page_script.hpp"
#include "browser/progress.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/record_fields.hpp"
#include "core/text.hpp"

namespace zv::browser::chatgpt {
namespace {

// A count as decimal; "?" when the record does not carry it.
std::string count_at(const Record& r, const char* key) {
  // The `contains` test has to come before the indexing, because operator[] on a const record must
  // not be given an absent key.
  const bool carried = r.is_object() && r.contains(key) && r[key].is_number();
  return carried ? std::to_string(count(r, key)) : "?";
}

// Orders misses by how much they explain: a scan blocked everywhere ranks above a partly blocked
// one, and that above a full scan without a match. Any other reason, "no_roots" included, ranks 0.
int reason_rank(const std::string& reason) {
  if (reason == "node_cap") return 3;
  if (reason == "node_cap_partial") return 2;
  if (reason == "no_match") return 1;
  return 0;
}

// Inside a catch handler: "<type>: <message>" of an ordinary failure; rethrows a cancellation
// and anything that is not a std::exception.
std::string typed_failure_text() {
  // Comes first so that a cancellation leaves this function as it is and is not turned into text.
  core::rethrow_if_cancelled();
  try {
    // Throws the exception being handled again to get at its type. Outside a handler there would
    // be nothing to rethrow and the program would terminate.
    throw;
  } catch (const std::exception& e) {
    return _error_type_name(e) + ": " + e.what();
  }
}

}  // namespace

namespace detail {

// A null page gives an empty list. The limit is tested after each push, so the list stops at
// exactly 20 and the main frame does not use up a place.
std::vector<cdp::FramePtr> child_frames(const cdp::PagePtr& page) {
  std::vector<cdp::FramePtr> out;
  if (!page) return out;
  auto main = page->main_frame();
  for (auto& f : page->frames()) {
    if (f == main) continue;
    out.push_back(f);
    if (out.size() == 20) break;
  }
  return out;
}

}  // namespace detail

using detail::child_frames;

// Three readings in a row, each guarded separately, so a failure in one leaves the others intact:
// the host's side panel, the drawer, then the frames if the host showed no panel.
asio::awaitable<Record> _chatgpt_activity_state(cdp::PagePtr page) {
  Record state = {{"side_panel", false}, {"inline_expanded", false}, {"thread_len", 0}};
  try {
    Record open = co_await eval_script(page, _CHATGPT_SIDE_PANEL_JS);
    // Compares with the JSON value true, so a null or any other type from the script leaves the
    // default in place.
    if (open == true) state["side_panel"] = true;
  } catch (...) {
    core::log("[ChatGPT] side-panel probe skipped: " + ordinary_failure_text(), "DEBUG");
  }
  try {
    Record drawer = co_await eval_script(page, _CHATGPT_INLINE_ACTIVITY_JS);
    if (drawer.is_object()) {
      state["inline_expanded"] = flag(drawer, "expanded");
      state["thread_len"] = count(drawer, "partial_text_len");
    }
  } catch (...) {
    core::log("[ChatGPT] inline activity probe skipped: " + ordinary_failure_text(), "DEBUG");
  }
  // This early return must stay below the drawer reading. Moved above it, an open side panel would
  // leave `inline_expanded` and `thread_len` at their defaults.
  if (state["side_panel"] == true) co_return state;
  // Declared outside the try, so a failed listing leaves it empty and the loop below simply does
  // not run.
  std::vector<cdp::FramePtr> frames;
  try {
    frames = child_frames(page);
  } catch (...) {
    core::log("[ChatGPT] frame list skipped: " + ordinary_failure_text(), "DEBUG");
  }
  for (auto& frame : frames) {
    try {
      Record open = co_await eval_script(frame, _CHATGPT_SIDE_PANEL_JS);
      if (open == true) {
        state["side_panel"] = true;
        break;
      }
    } catch (...) {
      (void)ordinary_failure_text();  // a frame that cannot be read is passed over
    }
  }
  co_return state;
}

asio::awaitable<bool> _verify_chatgpt_panel_open(cdp::PagePtr page) {
  Record state = co_await _chatgpt_activity_state(page);
  co_return state["side_panel"] == true || state["inline_expanded"] == true;
}

// False from the script means no button was clicked, and a thrown error is only logged; both lead
// on to the Escape key.
asio::awaitable<bool> _close_chatgpt_side_panel(cdp::PagePtr page) {
  try {
    Record clicked = co_await eval_script(page, _CHATGPT_CLOSE_PANEL_JS);
    if (clicked == true) co_return true;
  } catch (...) {
    core::log("[ChatGPT] close-button search skipped: " + ordinary_failure_text(), "DEBUG");
  }
  try {
    // A null page is raised as an error so that it takes the same path as a failed key press: one
    // log line and false.
    if (!page) throw cdp::TargetClosedError("no page");
    co_await page->keyboard().press("Escape");
  } catch (...) {
    core::log("[ChatGPT] Escape on the side panel failed: " + ordinary_failure_text(), "DEBUG");
    co_return false;
  }
  co_return true;
}

// Suppose the host offers "no_match", one frame "node_cap_partial" and another "no_match". The
// first replaces the placeholder, the second outranks it, the third is dropped, and `contexts`
// ends at 3.
void _keep(Record& miss, const Record& cand, std::string_view ctx_label) {
  // Read before `miss` can be replaced and written back afterwards, because the replacing record
  // does not bring this running count with it.
  auto seen = count(miss, "contexts") + 1;
  // A result that is not a record still counts as a context that was tried.
  if (!cand.is_object()) {
    miss["contexts"] = seen;
    return;
  }
  std::string current = core::text_at(miss, "reason");
  // The placeholder gives way to any record, even one of rank 0. After that only a strictly higher
  // rank wins, so on a tie the earlier context, with the host first, is kept.
  if (current == "no_result" || reason_rank(core::text_at(cand, "reason")) > reason_rank(current)) {
    Record copy = cand;
    copy["found"] = false;
    copy["context"] = std::string(ctx_label);
    miss = std::move(copy);
  }
  miss["contexts"] = seen;
}

// The known reasons are tested first, and the `error` text is used only when none of them applies,
// as with the untouched "no_result". Numbers absent from the record appear as "?".
std::string _panel_miss_reason(const Record& miss) {
  std::string reason = core::text_at(miss, "reason");
  if (reason.empty()) reason = "no_result";
  const std::string cap = count_at(miss, "nodeCap");
  const std::string biggest = count_at(miss, "maxNodes");
  if (reason == "node_cap")
    return "the page was too large to scan \u2014 every root exceeded the " + cap +
           "-node ceiling (largest " + biggest +
           "), so NOTHING was examined; the strip may well be there";
  if (reason == "node_cap_partial") {
    std::string s = "partially scanned \u2014 " + count_at(miss, "cappedRoots") +
                    " root(s) exceeded the " + cap + "-node ceiling (largest " + biggest +
                    ") and were skipped, " + count_at(miss, "walked") +
                    " nodes examined elsewhere with no match";
    if (flag(miss, "structuralCapped")) s += " (including the structural pass)";
    return s;
  }
  if (reason == "no_match")
    return "scanned " + count_at(miss, "walked") + " nodes across " + count_at(miss, "roots") +
           " root(s) in " + count_at(miss, "contexts") +
           " context(s) and nothing matched \u2014 strip not yet rendered or wording changed";
  if (reason == "no_roots")
    return "found no roots to scan at all \u2014 the thread DOM may not have mounted";
  const std::string error = core::text_at(miss, "error");
  if (!error.empty()) {
    std::string where = "?";
    if (miss.is_object() && miss.contains("context")) {
      // A context that is not a string is printed as JSON instead of raising a type error.
      const Record& c = miss["context"];
      where = c.is_string() ? c.get<std::string>() : c.dump();
    }
    return "the DOM walk raised in the " + where + " context: " + error;
  }
  return "no result came back from the DOM walk";
}

asio::awaitable<Record> _open_chatgpt_activity_panel(cdp::PagePtr page, bool skip_structural) {
  Record miss = {{"found", false}, {"candidates", 0}, {"reason", "no_result"}, {"contexts", 0}};
  try {
    Record r = co_await eval_script(page, _CHATGPT_OPENER_JS, Record(skip_structural));
    // A hit in the host ends the search before any frame is tried. Going on could click a second
    // status line and undo or confuse the first click.
    if (r.is_object() && core::truthy(r, "found")) co_return r;
    _keep(miss, r, "host");
  } catch (...) {
    // `reason` stays "no_result" here, which lets the next record offered to `_keep` take the
    // place of this one.
    miss["error"] = typed_failure_text();
  }
  std::vector<cdp::FramePtr> frames;
  try {
    frames = child_frames(page);
  } catch (...) {
    (void)ordinary_failure_text();  // no frame list: the host's miss stands
  }
  for (auto& frame : frames) {
    Record r;
    // Two separate tries with different outcomes: a failed evaluation moves on to the next frame,
    // while a failure in handling the result ends the loop.
    try {
      r = co_await eval_script(frame, _CHATGPT_OPENER_JS, Record(skip_structural));
    } catch (...) {
      (void)ordinary_failure_text();  // a frame that cannot be read is passed over
      continue;
    }
    try {
      if (r.is_object() && core::truthy(r, "found")) {
        // The script has already reported its pick by now, so an unreadable address costs only the
        // `frameUrl` field and not the result.
        try {
          r["frameUrl"] = core::cut_chars(frame->url(), 120);
        } catch (...) {
          (void)ordinary_failure_text();
        }
        co_return r;
      }
      _keep(miss, r, "frame");
    } catch (...) {
      (void)ordinary_failure_text();
      break;
    }
  }
  co_return miss;
}

asio::awaitable<void> _log_chatgpt_thread_snapshot(cdp::PagePtr page, std::string tag) {
  Record snap;
  try {
    snap = co_await eval_script(page, _CHATGPT_THREAD_SNAPSHOT_JS);
  } catch (...) {
    core::log("[ChatGPT] thread snapshot failed (" + tag + "): " + ordinary_failure_text(),
              "DEBUG");
    // Without a snapshot there is nothing worth logging, so the frame addresses are not collected
    // either.
    co_return;
  }
  Record frames = Record::array();
  try {
    for (auto& frame : page->frames()) {
      // Unlike `child_frames`, this list includes the main frame and stops at ten.
      if (frames.size() == 10) break;
      frames.push_back(core::cut_chars(frame->url(), 80));
    }
  } catch (...) {
    (void)ordinary_failure_text();
    // Discards a half-built list, so the log shows either the list as read or an empty one.
    frames = Record::array();
  }
  std::string line;
  try {
    line = core::dumps(Record{{"snap", snap}, {"frames", frames}});
  } catch (...) {
    (void)ordinary_failure_text();
    // Fallback for a snapshot that could not be serialised the usual way. The `replace` handler
    // substitutes invalid UTF-8 where the strict default would throw; the frame list is left out
    // of this form.
    line = core::cut_chars(
        snap.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), 1800);
  }
  core::log("[ChatGPT] panel-miss snapshot (" + tag + "): " + core::cut_chars(line, 1800), "DEBUG");
}

}  // namespace zv::browser::chatgpt
