// The brief as a file in the composer (ChatGPT and Claude): the upload through the page's file
// inputs or, failing those, an attach button with the browser answering the file dialog; the
// one probe of what the page shows of the upload; and the check that the chip is there and
// settled before the run may be sent with it.
#pragma once

#include <asio.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "browser/browser.hpp"
#include "cdp/page.hpp"
#include "core/record.hpp"

namespace zv::phases {

// What one probe saw of the brief's upload.
struct BriefAttachmentState {
  bool found = false;       // a chip (or tile, or Remove-file button) of the file is shown
  bool processing = false;  // a progress indicator runs in the composer region
  std::string error;        // the page's upload-failure phrase; "probe_error: ..." when the
                            // probe itself failed; empty when nothing is wrong
};

// The probe's own failure, never an upload failure.
bool _is_probe_error(const BriefAttachmentState& s);
// True when `s` carries an upload failure the page reported (not a probe failure).
bool _real_err(const BriefAttachmentState& s);

// One probe of `filename` (only its last path component counts). Never raises but a
// cancellation: a failing script gives {false, false, "probe_error: <error>"} after the WARN
// line "[attach-verify] attachment-state probe crashed: <error>".
asio::awaitable<BriefAttachmentState> _brief_attachment_state(cdp::PagePtr page, std::string filename);

// Offers `brief_path` (then `extra_files`) to the page's file inputs, composer-form inputs
// first, at most 4 of the first 8, and then to its attach or upload buttons (the brief alone,
// armed on `browser` for the file dialog of each click). True as soon as the page reacted to
// one upload; false when nothing did. A page failure never raises; a cancellation does.
// `platform` is not consulted; `label` tags the log lines.
asio::awaitable<bool> attach_brief_file(browser::BrowserPtr browser, cdp::PagePtr page,
                                        std::filesystem::path brief_path, std::string platform,
                                        std::string label,
                                        std::vector<std::filesystem::path> extra_files = {});

// Up to `max_attempts` windows of 25 s: true when two probes in a row, 1.5 s apart, see the
// chip with nothing processing and no failure phrase; after each window that did not
// verify (but the last) the brief is attached again with `source_paths` as its extras.
// False, with the ERROR line, after the last window (at once for `max_attempts` 0 or less).
asio::awaitable<bool> _ensure_brief_attached(browser::BrowserPtr browser, cdp::PagePtr page,
                                             std::filesystem::path brief_path, std::string platform,
                                             std::string label,
                                             std::vector<std::filesystem::path> source_paths = {},
                                             int max_attempts = 3);

}  // namespace zv::phases
