#include "browser/chatgpt/detect.hpp"

#include <algorithm>

#include "browser/chatgpt/merge.hpp"
#include "browser/chatgpt/progress.hpp"
#include "browser/chatgpt/scripts.hpp"
#include "browser/page_script.hpp"

namespace zv::browser::chatgpt {

namespace {


const Record& key(const Record& r, const char* name) {
  static const Record kNull;
  if (!r.is_object()) return kNull;
  auto it = r.find(name);
  return it == r.end() ? kNull : *it;
}

struct FrameReading {
  bool stop = false, marker = false;
  long long len = 0, sources = 0, steps = 0;
};

// The first Deep Research frame only; whatever goes wrong there leaves what was read so far.
asio::awaitable<void> read_research_frame(cdp::PagePtr page, FrameReading& out) {
  try {
    auto frame = chatgpt_research_frame(page);
    if (!frame) co_return;
    try {
      auto rec = co_await eval_script(frame, chatgpt::js::kDetectFrame);
      if (!rec.is_object() || rec.empty()) co_return;
      out.stop = as_bool(key(rec, "hasStop"));
      out.marker = as_bool(key(rec, "doneMarker"));
      out.len = as_int(key(rec, "len"));
      out.sources = as_int(key(rec, "sources"));
      out.steps = as_int(key(rec, "steps"));
    } catch (...) {
      ordinary_failure_text();
    }
  } catch (...) {
    ordinary_failure_text();
  }
}

}  // namespace

asio::awaitable<CompletionVerdict> detect_completion_chatgpt(cdp::PagePtr page) {
  std::string failure;
  try {
    Record host = co_await eval_script(page, chatgpt::js::kDetectHost);
    if (!host.is_object()) throw std::runtime_error("the host-page script returned no record");
    if (!host.contains("hasStop")) throw std::runtime_error("the host-page record has no hasStop");
    FrameReading frame;
    co_await read_research_frame(page, frame);

    bool has_stop = as_bool(key(host, "hasStop")) || frame.stop;
    bool has_done_marker = as_bool(key(host, "doneMarker")) || frame.marker;
    std::string which_marker;
    if (as_bool(key(host, "thoughtFor")) || frame.marker)
      which_marker = "thought_for";
    else if (as_bool(key(host, "researchDone")))
      which_marker = "research_complete";
    else if (as_bool(key(host, "completedChip")))
      which_marker = "completed_chip";
    else if (as_bool(key(host, "docPanelAffordances")))
      which_marker = "doc_panel_affordances";
    long long partial_len = std::max(as_int(key(host, "hostLen")), frame.len);
    long long sources = std::max(as_int(key(host, "sources")), frame.sources);
    long long steps = std::max(as_int(key(host, "steps")), frame.steps);

    CompletionVerdict v;
    v.snap = Record::object();
    v.snap["text_len"] = partial_len;
    v.snap["sources"] = sources;
    v.snap["steps"] = steps;
    if (has_stop) {
      v.reason = "stop_btn_present (text=" + std::to_string(partial_len) +
                 ", src=" + std::to_string(sources) + ", st=" + std::to_string(steps) + ")";
    } else if (!has_done_marker) {
      v.reason =
          "no_done_marker (Thought-for badge, Research-complete text, completed chip AND "
          "doc-panel affordances all missing)";
    } else {
      v.done = true;
      v.reason = "no_stop + done_marker=" + which_marker;
    }
    co_return v;
  } catch (...) {
    failure = ordinary_failure_text();
  }
  CompletionVerdict v;
  v.reason = "detect_error: " + failure;
  co_return v;
}

}  // namespace zv::browser::chatgpt
