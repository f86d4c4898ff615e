// Stream observers: a mutation observer in an agent's tab reports the latest assistant
// message's length and last 500 characters through an exposed page function, 500 ms after
// the text stops changing and only when its length changed; the reports land in
// core::_agent_streams by page serial, where the pollers read them. ChatGPT's Deep Research
// report, drawn in its cross-site sandbox frame, gets a second observer of its own that can
// only raise the stored length.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cdp/frame.hpp"
#include "cdp/page.hpp"
#include "core/record.hpp"

namespace zv::browser {

// Assistant-message selectors per agent key, tried in order.
extern const std::map<std::string, std::vector<std::string>> _OBSERVER_SELECTORS;

// Installs (or re-installs) the observer on the latest assistant message. True when it is
// attached; false for an agent key without selectors, a page without a matching container,
// or a failed evaluation (one WARN line).
asio::awaitable<bool> inject_agent_observer(cdp::PagePtr page, std::string agent_key);
// The frame observer, for a report drawn in a cross-site frame of its own (ChatGPT's Deep
// Research sandbox: browser/chatgpt/observer.hpp): the page's frame report handler exposed (a
// second registration on the page is refused, the first stays), then the observer installed
// in the frame; true when it is attached, and a failed evaluation raises.
asio::awaitable<void> expose_frame_reports(cdp::PagePtr page);
asio::awaitable<bool> attach_frame_observer(cdp::FramePtr frame);

// The host report handler bound to one page serial: every accepted report overwrites the
// record's length, preview and time. A report whose `text` is not a string or whose `len` is
// not a finite number from 0 to 2^31 - 1 is dropped.
std::function<void(const Record& payload)> _make_stream_callback(std::int64_t page_id);
// The frame report handler: stores a report only when its length is greater than the one
// stored.
std::function<void(const Record& payload)> _make_iframe_stream_callback(std::int64_t page_id);

// Phase 1's brief stream stayed flat on text, sources and steps for the stall threshold: a
// stall, told apart from a wall-clock time-out. Its text says what stood still and for how
// long.
class _BriefStreamStalled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The page's stream record (a copy of it), or an empty record when it has none.
Record get_observer_state(const cdp::PagePtr& page);

}  // namespace zv::browser
