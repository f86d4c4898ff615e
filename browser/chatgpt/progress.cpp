/*
 * Takes one progress snapshot of a ChatGPT tab by running page scripts in turn and folding each
 * answer into a single record. The host page supplies the base record; the side panel, the
 * activity drawer and the research frame are then merged into it, and `settle` finishes it. Among
 * the reads only the base one is essential: the later ones have their own handlers, so a failure
 * there costs its data and a debug line. The two expand steps click inside the frame, wait, and
 * read again.
 */
#include "browser/chatgpt/progress.hpp"

#include <chrono>

#include "browser/chatgpt/merge.hpp"
#include "browser/chatgpt/scripts.hpp"
#include "browser/hosts.hpp"
#include "browser/page_script.hpp"
#include "browser/progress.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace zv::browser::chatgpt {

namespace {

constexpr auto kAfterClick = std::chrono::seconds(1);

bool clicked(const Record& rec) {
  return rec.is_object() && as_bool((rec.contains("clicked") ? rec["clicked"] : Record()));
}

// A missing key, a value that is not an array and an empty array all count as no links, so
// `merge_links` below is called only with a non-empty array.
bool has_links(const Record& rec) {
  if (!rec.is_object()) return false;
  auto it = rec.find("source_urls");
  return it != rec.end() && it->is_array() && !it->empty();
}

// Opens the sources list once and reads the links it shows.
asio::awaitable<void> expand_sources(Record& r, cdp::FramePtr frame) {
  try {
    auto control = co_await eval_script(frame, chatgpt::js::kSourcesControl);
    // An already open list also answers `clicked` false, so it is not read again here.
    if (!clicked(control)) co_return;
    co_await core::sleep_for(kAfterClick);
    try {
      auto links = co_await eval_script(frame, chatgpt::js::kFrameLinks);
      if (has_links(links)) chatgpt::merge_links(r, links["source_urls"]);
    } catch (...) {
      core::log("ChatGPT sources-panel re-scrape skipped: " + ordinary_failure_text(), "DEBUG");
    }
  } catch (...) {
    core::log("ChatGPT sources-panel expand skipped: " + ordinary_failure_text(), "DEBUG");
  }
}

// Opens the live plan row once and reads the links under what is expanded.
asio::awaitable<void> expand_plan_row(Record& r, cdp::FramePtr frame) {
  try {
    auto plan = co_await eval_script(frame, chatgpt::js::kPlanRows);
    // Merged before any early return, so the plan steps are kept even when no row was opened.
    chatgpt::merge_plan_rows(r, plan);
    if (!plan.is_object()) co_return;
    bool was_clicked = clicked(plan);
    if (was_clicked) {
      auto label = (plan.contains("live_label") ? plan["live_label"] : Record());
      core::log("[ChatGPT] plan-item live-row clicked: \"" +
                    (label.is_string() ? label.get<std::string>() : std::string()) + "\"",
                "INFO");
      co_await core::sleep_for(kAfterClick);
    }
    // A row that was already open is read at once, without the wait; with both flags false nothing
    // is expanded and the read is skipped.
    if (!was_clicked &&
        !as_bool(
            (plan.contains("already_expanded") ? plan["already_expanded"] : Record())))
      co_return;
    try {
      auto links = co_await eval_script(frame, chatgpt::js::kExpandedLinks);
      if (has_links(links)) chatgpt::merge_links(r, links["source_urls"]);
    } catch (...) {
      core::log("ChatGPT plan-item re-scrape skipped: " + ordinary_failure_text(), "DEBUG");
    }
  } catch (...) {
    core::log("ChatGPT plan-item walker skipped: " + ordinary_failure_text(), "DEBUG");
  }
}

}  // namespace

bool chatgpt_click_switch_on(const char* name) {
  auto value = core::env_value(name);
  if (!value) return true;
  auto low = core::to_lower_ascii(*value);
  return low != "0" && low != "false" && low != "no";
}

cdp::FramePtr chatgpt_research_frame(const cdp::PagePtr& page) {
  if (!page) return nullptr;
  for (auto& frame : page->frames()) {
    std::string url;
    try {
      url = core::to_lower_ascii(frame->url());
    } catch (...) {
      // The text is not used, but this call is the one point in the handler from which a
      // cancellation can go on to the caller.
      ordinary_failure_text();
      continue;
    }
    if (!url.empty() && is_deep_research_frame_url(url)) return frame;
  }
  return nullptr;
}

asio::awaitable<Record> scrape_progress_chatgpt(cdp::PagePtr page) {
  try {
    Record r = co_await eval_script(page, chatgpt::js::kHostPage);
    // Caught by the outer handler below, which logs it and falls through to the failure record.
    if (!r.is_object()) throw std::runtime_error("the host-page script returned no record");

    try {
      auto panel = co_await eval_script(page, chatgpt::js::kSidePanel);
      chatgpt::merge_side_panel(r, panel);
    } catch (...) {
      core::log("ChatGPT host-panel scrape skipped: " + ordinary_failure_text(), "DEBUG");
    }

    try {
      auto drawer = co_await eval_script(page, _CHATGPT_INLINE_ACTIVITY_JS);
      chatgpt::merge_inline_activity(r, drawer);
    } catch (...) {
      core::log("ChatGPT inline activity sweep skipped: " + ordinary_failure_text(), "DEBUG");
    }

    try {
      if (auto frame = chatgpt_research_frame(page)) {
        // A failed read of the frame ends here, so the two click steps still run.
        try {
          auto reading = co_await eval_script(frame, chatgpt::js::kResearchFrame);
          chatgpt::merge_research_frame(r, reading);
        } catch (...) {
          core::log("ChatGPT DR iframe evaluate skipped: " + ordinary_failure_text(), "DEBUG");
        }
        // `r` goes by reference into another coroutine; it stays valid because it lives in this
        // coroutine's frame and the call is awaited before going on.
        if (chatgpt_click_switch_on("VX_SOURCE_PANEL_EXPAND")) co_await expand_sources(r, frame);
        if (chatgpt_click_switch_on("VX_PLAN_ITEM_EXPAND")) co_await expand_plan_row(r, frame);
      }
    } catch (...) {
      core::log("ChatGPT frames iteration skipped: " + ordinary_failure_text(), "DEBUG");
    }

    chatgpt::settle(r);
    co_return r;
  } catch (...) {
    core::log("ChatGPT scrape failed (selectors may need update): " + ordinary_failure_text(),
              "WARN");
  }
  co_return scrape_failure_record("ChatGPT");
}

}  // namespace zv::browser::chatgpt
