// The tracking scrape of ChatGPT's open activity panel: the side panel in the host page or in
// a child frame, else the in-turn drawer, and the one-time dump of a populated panel that
// lists no links.
#include <filesystem>

#include "browser/chatgpt/merge.hpp"
#include "browser/chatgpt/panel.hpp"
#include "browser/chatgpt/scripts.hpp"
#include "browser/page_script.hpp"
#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/paths.hpp"
#include "core/record_fields.hpp"
#include "core/text.hpp"

namespace zv::browser::chatgpt {

bool _p1_src_dbg_dumped = false;

namespace {

using core::list_at;

namespace fs = std::filesystem;

constexpr const char* kDumpName = "p1_activity_panel_dump.html";

size_t list_size(const Record& r, const char* key) {
  if (!r.is_object()) return 0;
  auto it = r.find(key);
  return it != r.end() && it->is_array() ? it->size() : 0;
}

long long int_at(const Record& r, const char* key) {
  if (!r.is_object()) return 0;
  auto it = r.find(key);
  return it == r.end() ? 0 : as_int(*it);
}

bool has_steps_or_links(const Record& r) {
  return list_size(r, "steps") > 0 || list_size(r, "source_urls") > 0;
}


// The drawer's reading as a tracking record (no `source_items`).
Record inline_record(const Record& d) {
  return {{"steps", list_at(d, "steps")},
          {"sections", list_at(d, "sections")},
          {"source_urls", list_at(d, "source_urls")},
          {"searches", int_at(d, "searches")},
          {"partial_text_len", int_at(d, "partial_text_len")},
          {"progress", core::text_at(d, "progress")},
          {"panel_shape", "inline"}};
}

// Writes the panel's HTML (owner-only: it holds the user's research) and logs what the panel
// offered as link candidates; sets the flag only once all of it is done.
void dump_panel(const Record& r) {
  const std::string html = core::text_at(r, "dbg_html");
  const fs::path state = core::_home_dir() / ".zelvane";
  const fs::path logs = state / "logs";
  core::make_private_dir(state);
  core::make_private_dir(logs);
  const fs::path file = logs / kDumpName;
  core::write_file_atomic(file, html, {.sync = false, .mode = 0600u});
  const Record anchors = list_at(r, "dbg_anchors");
  std::string tag = core::text_at(r, "dbg_panel_tag");
  if (!r.contains("dbg_panel_tag")) tag = "?";
  core::log("[P1-src-dbg] panel open + " + std::to_string(list_size(r, "steps")) +
                " steps but 0 source urls \u2014 dumped panel DOM (" +
                std::to_string(core::char_count(html)) + " chars) to " + file.string() +
                " (panel=" + tag + "); " + std::to_string(anchors.size()) +
                " anchor/button/cite candidates:",
            "INFO");
  size_t n = 0;
  for (const auto& a : anchors) {
    if (n++ == 80) break;
    core::log("[P1-src-dbg]   " + core::text_form(a), "INFO");
  }
  _p1_src_dbg_dumped = true;
}

}  // namespace

asio::awaitable<std::optional<Record>> scrape_chatgpt_activity_panel_tracking(cdp::PagePtr page) {
  std::optional<Record> rec;
  try {
    Record r = co_await eval_script(page, _CHATGPT_PANEL_WALKER_JS);
    if (r.is_object()) {
      r["panel_shape"] = "side";
      rec = std::move(r);
    }
  } catch (...) {
    core::log("[ChatGPT] activity panel walker failed: " + ordinary_failure_text(), "DEBUG");
  }

  if (!rec || !has_steps_or_links(*rec)) {
    try {
      const std::vector<cdp::FramePtr> frames = detail::child_frames(page);
      for (const auto& frame : frames) {
        Record r;
        try {
          r = co_await eval_script(frame, _CHATGPT_PANEL_WALKER_JS);
        } catch (...) {
          (void)ordinary_failure_text();  // a frame that cannot be read is passed over
          continue;
        }
        if (r.is_object() && has_steps_or_links(r)) {
          r["panel_shape"] = "side";
          rec = std::move(r);
          break;
        }
      }
    } catch (...) {
      (void)ordinary_failure_text();  // the walk ends; the host's record stands
    }
  }

  if (!rec || (!has_steps_or_links(*rec) && int_at(*rec, "searches") <= 0)) {
    try {
      Record d = co_await eval_script(page, _CHATGPT_INLINE_ACTIVITY_JS);
      if (d.is_object() && (has_steps_or_links(d) || !core::text_at(d, "progress").empty() ||
                            int_at(d, "searches") > 0))
        rec = inline_record(d);
    } catch (...) {
      core::log("[ChatGPT] inline activity walker failed: " + ordinary_failure_text(), "DEBUG");
    }
  }

  if (!rec) co_return std::nullopt;
  Record& r = *rec;
  const bool has_data = has_steps_or_links(r) || list_size(r, "sections") > 0 ||
                        int_at(r, "searches") > 0 ||
                        !core::strip(core::text_at(r, "progress")).empty();
  if (!has_data) co_return std::nullopt;

  if (!_p1_src_dbg_dumped && !core::text_at(r, "dbg_html").empty() &&
      list_size(r, "source_urls") == 0 && list_size(r, "steps") > 0) {
    try {
      dump_panel(r);
    } catch (...) {
      core::log("[P1-src-dbg] capture failed: " + ordinary_failure_text(), "DEBUG");
    }
  }
  static constexpr const char* kDiagnosticKeys[] = {"dbg_html", "dbg_anchors", "dbg_panel_tag"};
  for (const char* key : kDiagnosticKeys) r.erase(key);
  co_return rec;
}

}  // namespace zv::browser::chatgpt
