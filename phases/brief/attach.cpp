/*
 * Gets the brief's file into a composer and confirms that it stays there. `attach_brief_file`
 * offers the file to the page's file inputs, likeliest first, then falls back to clicking attach
 * buttons with the file armed for the dialog; it returns as soon as the page reacts, and that
 * reaction may be a spinner or an error. `_ensure_brief_attached` is therefore the real verdict:
 * it is called after a first attach, polls until the chip is settled, and attaches again when it
 * is not. Both judge the page through `_brief_attachment_state`, whose "probe_error" prefix
 * separates a crashed reading from an upload error the page reports.
 */
#include "phases/brief/attach.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "browser/composer_scripts.hpp"
#include "browser/page_script.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"

namespace zv::phases {

namespace {

using namespace std::chrono_literals;

// Up to 8 inputs are tested for being in the composer's form, and the best 4 of them are offered
// the file.
constexpr std::size_t kMaxInputs = 8;
constexpr std::size_t kTriedInputs = 4;
// With the 1.5 s gap, a silent input costs 7.5 s of waiting and a silent button 4.5 s.
constexpr int kInputProbes = 5;
constexpr int kButtonProbes = 3;
constexpr auto kProbeGap = 1500ms;
constexpr auto kVerifyWindow = 25s;

// Tried in this order. The attribute match is by substring and case-sensitive: "Attach files"
// matches the first selector, "attach files" does not.
const std::vector<std::string> kAttachButtons = {
    R"(button[aria-label*="Attach"])",
    R"(button[aria-label*="Upload"])",
    R"(button[data-testid*="upload"])",
    R"(button[data-testid*="file"])",
};

asio::awaitable<void> pause(std::chrono::milliseconds d) { co_await core::wait_clock().sleep(d); }

const char* py_bool(bool b) { return b ? "True" : "False"; }

// A missing or mistyped field keeps the struct's default, so a malformed script result does not
// throw.
BriefAttachmentState state_of(const Record& r) {
  BriefAttachmentState s;
  if (!r.is_object()) return s;
  if (r.contains("found") && r["found"].is_boolean()) s.found = r["found"].get<bool>();
  if (r.contains("processing") && r["processing"].is_boolean()) s.processing = r["processing"].get<bool>();
  if (r.contains("error") && r["error"].is_string()) s.error = r["error"].get<std::string>();
  return s;
}

struct Candidate {
  int group;             // 0: inside the composer's form
  // Kept because sorting reorders the candidates, while the log names an input by its place on the
  // page.
  std::size_t position;  // 0-based, in document order
  cdp::ElementHandlePtr input;
};

// Whether `now` shows that the page took an upload offered through a file input.
bool input_reacted(const Candidate& c, const BriefAttachmentState& base, const BriefAttachmentState& now) {
  if (now.found) return true;
  // Outside the composer's form only the chip counts, as a spinner or error there may belong to
  // something else on the page.
  if (c.group != 0) return false;
  // Only a change since the offer is evidence: if `base.processing` was already true, a spinner
  // seen now proves nothing. The error test below works the same way.
  if (now.processing && !base.processing) return true;
  return _real_err(now) && !_real_err(base);
}

void disarm(const browser::BrowserPtr& browser) {
  if (browser) browser->clear_upload_file();
}

}  // namespace

// Tests for a prefix, and must match the text `_brief_attachment_state` writes when its script
// fails.
bool _is_probe_error(const BriefAttachmentState& s) { return s.error.rfind("probe_error", 0) == 0; }

bool _real_err(const BriefAttachmentState& s) { return !s.error.empty() && !_is_probe_error(s); }

asio::awaitable<BriefAttachmentState> _brief_attachment_state(cdp::PagePtr page, std::string filename) {
  // Reduces a path to its last component, so a full path and a bare name give the script the same
  // argument.
  const std::string name = std::filesystem::path(filename).filename().string();
  std::string error;
  try {
    Record r = co_await browser::eval_script(page, std::string(browser::js::_ATTACHMENT_STATE_JS), Record(name));
    co_return state_of(r);
  } catch (...) {
    error = browser::ordinary_failure_text();
  }
  core::log("[attach-verify] attachment-state probe crashed: " + error, "WARN");
  // A failed reading is returned as a state, not thrown, so polling loops can carry on.
  co_return BriefAttachmentState{false, false, "probe_error: " + error};
}

// True means that the page reacted, not that the upload finished; follow it with
// `_ensure_brief_attached`. Ordinary failures are logged and give false.
asio::awaitable<bool> attach_brief_file(browser::BrowserPtr browser, cdp::PagePtr page,
                                        std::filesystem::path brief_path, std::string /*platform*/,
                                        std::string label, std::vector<std::filesystem::path> extra_files) {
  const std::string tag = "[" + label + "] ";
  // The brief comes first and the extras follow, all handed over in one call.
  std::vector<std::string> files{brief_path.string()};
  for (const auto& p : extra_files) files.push_back(p.string());
  const bool with_extras = !extra_files.empty();

  // Leftover chips of an earlier attempt go first; a failure here changes nothing.
  try {
    co_await browser::eval_script(page, std::string(browser::js::_ATTACHMENT_RESIDUAL_CLEAR_JS));
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }
  co_await pause(500ms);

  std::string failure;
  try {
    const std::string name = brief_path.filename().string();
    const std::string input_sel = R"(input[type="file"])";
    auto inputs = co_await page->query_selector_all(input_sel);
    if (inputs.size() > kMaxInputs) inputs.resize(kMaxInputs);
    const std::size_t count = inputs.size();
    // Uses the capped count, so on a page with 11 inputs the log reads "file input 1/8".
    const std::string of_n = "/" + std::to_string(count);

    std::vector<Candidate> ranked;
    for (std::size_t i = 0; i < count; ++i) {
      bool in_form = false;
      try {
        Record r = co_await inputs[i]->evaluate(std::string(browser::js::_COMPOSER_FORM_TEST_JS));
        // An input whose test fails or gives no boolean ranks as outside the form; it is still a
        // candidate.
        in_form = r.is_boolean() && r.get<bool>();
      } catch (...) {
        (void)browser::ordinary_failure_text();
      }
      ranked.push_back({in_form ? 0 : 1, i, inputs[i]});
    }
    // Form inputs first, page order within each group: if positions 1 and 3 of four inputs are in
    // the form, the order is 1, 3, 0, 2.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Candidate& a, const Candidate& b) {
      return std::pair(a.group, a.position) < std::pair(b.group, b.position);
    });
    // Cut only after sorting, so a form input late on the page survives: with six inputs and only
    // position 5 in the form, 5, 0, 1 and 2 are tried.
    if (ranked.size() > kTriedInputs) ranked.resize(kTriedInputs);

    for (const auto& c : ranked) {
      const std::string which = "file input " + std::to_string(c.position + 1) + of_n;
      const std::string flag = py_bool(c.group == 0);
      // Read afresh for each input before the file is offered; otherwise an error or spinner left
      // by the previous input would pass for a reaction to this one.
      BriefAttachmentState base = co_await _brief_attachment_state(page, name);
      bool extras_dropped = false;
      std::string set_error;
      bool set_ok = false;
      try {
        co_await c.input->set_input_files(files);
        set_ok = true;
      } catch (...) {
        set_error = browser::ordinary_failure_text();
      }
      // An input may refuse several files at once, so the brief alone is offered before the input
      // is given up. Without extras the list was already just the brief, and a retry would repeat
      // the same call.
      if (!set_ok && with_extras) {
        core::log(tag + "Multi-file attach failed (" + set_error + "); retrying with brief only", "WARN");
        try {
          std::vector<std::string> brief_only{brief_path.string()};
          co_await c.input->set_input_files(std::move(brief_only));
          set_ok = true;
          extras_dropped = true;
        } catch (...) {
          set_error = browser::ordinary_failure_text();
        }
      }
      if (!set_ok) {
        core::log(tag + which + " failed: " + set_error, "WARN");
        continue;
      }
      bool reacted = false;
      // Waits before each reading, to give the page time to react, and stops at the first
      // reaction.
      for (int k = 0; k < kInputProbes && !reacted; ++k) {
        co_await pause(kProbeGap);
        BriefAttachmentState now = co_await _brief_attachment_state(page, name);
        reacted = input_reacted(c, base, now);
      }
      if (reacted) {
        const std::string via = " via " + which + " (composer-form=" + flag + ")";
        // The caller gets true whether or not the extras went along; only these log lines tell the
        // cases apart.
        if (with_extras && !extras_dropped)
          core::log(tag + "Brief + " + std::to_string(extra_files.size()) + " user file(s) attached" + via);
        else if (with_extras)
          core::log(tag + "Brief attached (extras dropped — will reach NLM via P3)" + via);
        else
          core::log(tag + "Brief attached" + via);
        co_return true;
      }
      core::log(tag + which + " took the file but the page shows no chip/spinner/toast — stale input, trying next",
                "WARN");
    }
    if (count > 0)
      core::log(tag + "No file input produced a visible attachment (" + std::to_string(count) +
                    " candidate(s)) — trying chooser fallback",
                "WARN");

    // Only the brief goes by button. It is armed for each click's own file dialog (a dialog
    // takes what is armed, so one armed once would be gone after the first button) and
    // disarmed after that click's probes.
    for (const std::string& sel : kAttachButtons) {
      bool reacted = false;
      try {
        auto button = co_await page->query_selector(sel);
        // A missing or hidden button is passed over before anything is armed, so this `continue`
        // leaves nothing to disarm.
        if (!button || !(co_await button->is_visible())) continue;
        // Has to precede the click, because the click is what opens the dialog that takes the
        // file.
        if (browser) browser->set_upload_file(brief_path);
        co_await button->click();
        for (int k = 0; k < kButtonProbes && !reacted; ++k) {
          co_await pause(kProbeGap);
          BriefAttachmentState now = co_await _brief_attachment_state(page, name);
          // Broader than `input_reacted`: no earlier state is read for a button, so any chip,
          // spinner or page error counts.
          reacted = now.found || now.processing || _real_err(now);
        }
        disarm(browser);
      } catch (...) {
        (void)browser::ordinary_failure_text();
        continue;
      }
      if (reacted) {
        core::log(tag + "Brief attached via button click (" + sel + ")");
        co_return true;
      }
      core::log(tag + "Attach button (" + sel + ") clicked but no attachment appeared — trying next", "WARN");
    }
    // Also covers a last button whose click or probe threw, since that path skips the disarm
    // inside the loop.
    disarm(browser);
    core::log(tag + "Could not find file input or attach button", "WARN");
    co_return false;
  } catch (...) {
    failure = browser::ordinary_failure_text();
  }
  try {
    // Guarded separately so that a failure while disarming does not replace the original error,
    // which is logged next.
    disarm(browser);
  } catch (...) {
    (void)browser::ordinary_failure_text();
  }
  core::log(tag + "Brief attach failed: " + failure, "WARN");
  co_return false;
}

// Does not attach before its first look, so `max_attempts` counts verification rounds: 3 means up
// to three 25 s windows with at most two re-attachments between them. With 0 or less it returns
// false without reading the page.
asio::awaitable<bool> _ensure_brief_attached(browser::BrowserPtr browser, cdp::PagePtr page,
                                             std::filesystem::path brief_path, std::string platform,
                                             std::string label, std::vector<std::filesystem::path> source_paths,
                                             int max_attempts) {
  const std::string tag = "[" + label + "] ";
  const std::string name = brief_path.filename().string();
  for (int attempt = 1; attempt <= max_attempts; ++attempt) {
    auto& clock = core::wait_clock();
    const auto deadline = clock.now() + kVerifyWindow;
    int stable_hits = 0;
    // Declared outside the polling loop because the re-attach message reports the last reading.
    BriefAttachmentState last;
    while (clock.now() < deadline) {
      last = co_await _brief_attachment_state(page, name);
      // Must come before the general error test, which would take a crashed script for a rejected
      // upload and end the window. The probe is simply repeated until the deadline.
      if (_is_probe_error(last)) {
        core::log(tag + "attachment verify: state probe crashed ('" + last.error + "') on attempt " +
                      std::to_string(attempt) + " — retrying probe",
                  "WARN");
        co_await pause(kProbeGap);
        continue;
      }
      // Past the check above, any error text comes from the page, so the rest of the window is not
      // waited out.
      if (!last.error.empty()) {
        core::log(tag + "attachment verify: platform reported upload failure ('" + last.error +
                      "') on attempt " + std::to_string(attempt),
                  "WARN");
        break;
      }
      // One good reading is not enough, as processing may start just after the chip appears.
      // Readings of settled, processing, settled, settled give 1, 0, 1, 2, and only the last
      // verifies.
      if (last.found && !last.processing) {
        if (++stable_hits >= 2) {
          core::log(tag + "Brief attachment VERIFIED — '" + name + "' chip present, processing settled (attempt " +
                    std::to_string(attempt) + ")");
          co_return true;
        }
      } else {
        stable_hits = 0;
      }
      co_await pause(kProbeGap);
    }
    // Nothing would check an attachment made after the final round, so none is made.
    if (attempt < max_attempts) {
      core::log(tag + "attachment NOT verified (found=" + py_bool(last.found) + ", processing=" +
                    py_bool(last.processing) + ", error='" + last.error + "') — re-attaching (" +
                    std::to_string(attempt + 1) + "/" + std::to_string(max_attempts) + ")",
                "WARN");
      try {
        // The returned bool is ignored: the next round's polling decides, whatever the attach
        // reported. The extras are offered again along with the brief.
        co_await attach_brief_file(browser, page, brief_path, platform, label, source_paths);
      } catch (...) {
        // An exception here uses up this attempt but not the remaining ones.
        core::log(tag + "re-attach raised: " + browser::ordinary_failure_text(), "WARN");
      }
    }
  }
  core::log(tag + "Brief attachment could NOT be verified after " + std::to_string(max_attempts) +
                " attempts — refusing to fire without the brief",
            "ERROR");
  co_return false;
}

}  // namespace zv::phases
