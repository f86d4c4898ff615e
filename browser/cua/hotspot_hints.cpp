/*
 * Holds the texts that tell a vision model what a hotspot's target is, what to leave alone and how
 * success looks, and serves them as shared records by hotspot id. Two lists of literal rows and
 * one row rendered from model settings are turned into records by build(), which runs once, on the
 * first lookup or on an explicit _init_hotspot_hints. Lookups then scan the finished table and
 * give null or an empty record for an unknown id. The flow context in browser/cua/hotspot.cpp
 * reads the three keys these records carry, so key names have to change in both places.
 */
#include "browser/cua/hotspot_hints.hpp"

#include <cctype>
#include <mutex>

#include "outside/models.hpp"

namespace zv::browser {

// Empty until the build has run, so code that walks the table directly must call
// _init_hotspot_hints first. Nothing here writes to it after the build, which is why lookups read
// it without a lock; a later write would race with them. A lookup takes the first match, so a
// second row with an id already in the table would never be found.
std::vector<std::pair<std::string, HintRow>> _HOTSPOT_VISION_HINTS;

namespace {

// The source form of a row, filled by position in the lists below. The first three fields share a
// type, so swapping the expected outcome with the context hint still compiles. The pointers refer
// to string literals, so nothing here owns or frees text.
struct Row {
  const char* id;
  const char* expected_outcome;
  const char* context_hint;
  std::vector<const char*> success_signals;
};

// Builds a plain Record and then moves it behind a pointer to const. Several ids may share one
// row, so no holder can change the text that another id sees.
HintRow make_row(const std::string& expected, const std::string& hint,
                 const std::vector<std::string>& signals) {
  Record r = Record::object();
  r["expected_outcome"] = expected;
  r["context_hint"] = hint;
  // Created before the loop, so a row without signals still carries an array, of length 0, and not
  // a missing key.
  r["success_signals"] = Record::array();
  for (const auto& s : signals) r["success_signals"].push_back(s);
  return std::make_shared<const Record>(std::move(r));
}

HintRow make_row(const Row& row) {
  // The range constructor turns each C string into a std::string, so a null pointer in the list
  // would be undefined behaviour.
  std::vector<std::string> signals(row.success_signals.begin(), row.success_signals.end());
  return make_row(row.expected_outcome, row.context_hint, signals);
}

// The stored rows, in build order; "1a-select-pro" is rendered and goes in after
// "publish-claude".
const std::vector<Row>& stored_rows_before_select_pro() {
  // Each row is id, expected outcome, context hint, success signals. Adjacent literals are joined
  // with nothing between them, so the space at the end of a fragment belongs to the text: without
  // it "SHIMMERING " and "/ glowing" would run together. The same rule makes the commas between
  // signals matter. In "p2-share" there are three signals, and dropping the comma after the first
  // would silently merge it with the second and leave two. The static list is built on the first
  // call, and C++ makes that initialisation thread-safe.
  static const std::vector<Row> rows = {
      {"7c-p1", "ChatGPT's activity side panel (step list + source URLs) slides open on the right",
       "Open ChatGPT's activity panel (P1 Pro + Extended Thinking). The target is the SHIMMERING "
       "/ glowing inline activity label attached to the TRAILING (bottom) edge of the LATEST "
       "assistant message — a short pill that pulses, text like 'Pro thinking…' / 'Reasoning…' / "
       "'Searching…' usually ending in '...'. Click that label once. It is NOT pinned to the top, "
       "NOT the Share button, NOT the model selector/header, NOT the composer — do not click "
       "those.",
       {"a side panel on the RIGHT (~30-40% width)",
        "a numbered/bulleted step list with source URL rows"}},
      {"7c", "the Deep Research activity/step-list side panel opens on the right",
       "Open the Deep Research activity panel. The target is the activity strip on the TRAILING "
       "(bottom) edge of the LATEST response: a row with a small spinner or dot on the left, a "
       "count badge on the right, and a live status line ending in '…'. Click it once. Do NOT "
       "click the Share button, the model selector/header or the composer.",
       {"a right-side panel with a numbered step list + URL rows",
        "a 'Deep research report plan' / activity header"}},
      {"7d", "the FIRST research/sources tracking artifact opens in Claude's right panel",
       "Open Claude's research-tracking artifact: click the FIRST artifact card in Claude's reply "
       "(left column, below the user's message; its title mentions Research, Sources, Tracking "
       "or the topic, with a checklist preview). NEVER click the LAST card (that is the final "
       "report) and never a file-name card (those are attachments).",
       {"a checklist / step list opens in the RIGHT panel",
        "a tracking/sources artifact (not the final report)"}},
      {"p2-share", "a public share / published URL is produced for the report",
       "Get the report's public share link. On ChatGPT: the Share button at the top of the "
       "conversation opens a modal with Create link / Copy link. Elsewhere: the share, publish or "
       "link icon near the top right of the artifact or published page. Click it to create, "
       "reveal or copy the public address.",
       {"a share modal with Create/Copy link", "a visible or copied public share URL",
        "a 'link copied' confirmation"}},
      {"p3-audio-customize",
       "NotebookLM's Audio Overview customize panel opens (Format + Length controls visible)",
       "Open the Audio Overview customize panel: click the gear / 'Customise' arrow / pencil "
       "control ON the Audio Overview card in the Studio panel (RIGHT side) — a separate small "
       "control. Do NOT click the card body, its title, thumbnail or play area: that starts an "
       "unwanted default audio.",
       {"a customize panel with a Format dropdown (Deep Dive / Brief)", "a Length selector",
        "a Generate button inside the panel"}},
      {"p3-audio-download", "the requested audio overview's .m4a file begins downloading",
       "Download the completed audio from the Studio panel: open the audio card's three-dot menu "
       "and click its Download item, or click a direct download icon on the finished player. "
       "Only the requested audio entry. Do NOT leave the notebook.",
       {"a three-dot menu with a Download item", "a download icon on the audio player",
        "a file download starting"}},
      {"p3-share", "the notebook is set to 'Anyone with the link' and a public share URL is produced",
       "Make the notebook public and copy its link: the Share button (top right) opens a dialog "
       "with a 'Notebook access' dropdown; set it to 'Anyone with the link', then click Copy link "
       "and Save. Do NOT touch the source list or the Studio cards.",
       {"a Share dialog with a 'Notebook access' dropdown", "an 'Anyone with the link' option",
        "a Copy link button that has been clicked (a 'Link copied' confirmation)"}},
      {"2c", "the FULL research report text is selected and copied to the clipboard",
       "Copy the final report document — the long report canvas, NOT the chat: open it if "
       "needed, click inside its body, select all (Ctrl+A), copy (Ctrl+C). Do NOT copy from the "
       "sources or activity panel, and not the short chat preamble.",
       {"the report text visibly selected/highlighted",
        "a copy action inside the open report document"}},
      {"2d-nav", "the LAST (bottom) artifact — the final report — opens in Claude's right panel",
       "Open the FINAL report artifact: click the LAST (bottom-most) artifact card in Claude's "
       "reply. NEVER an earlier card (those are tracking checklists) and never a file-name card. "
       "If an earlier artifact is already open on the right, it must end up replaced by the final "
       "report.",
       {"the right panel shows the long final report (prose/markdown)",
        "not a checklist/tracking artifact"}},
      {"2d-copy", "the full text of the OPEN artifact panel is copied to the clipboard",
       "Copy the artifact that is open in the RIGHT panel: click inside the panel body, select "
       "all (Ctrl+A), copy (Ctrl+C). NEVER select or copy in the chat column on the left.",
       {"the artifact text visibly selected inside the right panel", "a copy performed there"}},
      {"publish-claude",
       "the open artifact is published and a public link on Claude's artifact-publishing host is "
       "produced",
       "Publish the artifact that is open in the RIGHT panel: click its Publish / Share control "
       "at the top of the panel, confirm publishing in the dialog, then read or copy the public "
       "address on Claude's artifact-publishing host and report it exactly.",
       {"a Publish/Share dialog on the artifact",
        "the public artifact link visible or copied"}},
  };
  return rows;
}

// The split leaves the place for "1a-select-pro", whose text is computed at run time while these
// rows are fixed literals. A new literal row can go in either list: as long as its id is unique,
// its place affects only the order of the table.
const std::vector<Row>& stored_rows_after_select_pro() {
  // Some texts fix the wording of the answer. "poll-diagnose" demands the literal phrases 'still
  // generating' or 'response complete' and says the caller parses them, and "poll-stuck-arbiter"
  // and "nlm-verify-sources" ask for a set final line, so rewording them can break the reading of
  // the answer. Four rows begin with READ ONLY, but that is only an instruction to the model: a
  // Row has no such flag, and the one-step cap in dispatch_act comes from read_only on the
  // HotspotStep.
  static const std::vector<Row> rows = {
      {"1a-attach-pdf", "the brief PDF is attached to the ChatGPT composer",
       "Click the attach control (the '+' or paperclip near the composer) to open the file "
       "picker. The operating system's file dialog selects the file by itself: NEVER type a path "
       "and never drive the native dialog.",
       {"a file chip/thumbnail in the composer", "the attach menu open"}},
      {"1a-disable-dr", "ChatGPT's composer is in normal chat mode with Deep Research OFF",
       "Remove the Deep Research tool from the composer (its placeholder reads 'Get a detailed "
       "report', or a 'Deep research' pill sits near the '+'): click into the EMPTY message box "
       "and press Backspace. NEVER click the Deep research tool item or the pill — that adds a "
       "second Deep Research. No typing, no sending, no other tool; leave the model unchanged.",
       {"the composer placeholder is back to a normal 'Ask anything' prompt",
        "no 'Deep research' pill in the composer"}},
      {"1a-submit", "the prompt in the composer is submitted and ChatGPT starts generating",
       "The prompt is already in the composer: click Send. NEVER retype it.",
       {"a Stop button replaces Send", "a response begins streaming"}},
      {"scrape-artifact", "the first tracking artifact's content (URLs/steps/sections) is read out",
       "Open the FIRST artifact card (the tracking one, NOT the final report), read out the URLs, "
       "steps, sections and sources it shows, then close the artifact panel.",
       {"a checklist/tracking artifact open in the right panel", "readable URL/step rows"}},
      {"poll-diagnose", "an honest verdict on whether the response is still generating",
       "READ ONLY — do not click anything. Look at the bottom of the chat / the research card: a "
       "Stop button, spinner, or 'Researching…' means STILL GENERATING (say so, it overrides "
       "everything). Only 'response complete' when there is NO stop button and a finished "
       "response is visible. Never click the Stop button. IMPORTANT: state your verdict using the "
       "LITERAL phrase 'still generating' or 'response complete' in your answer (not only a "
       "CONCLUSION: line) — the caller parses that exact wording; when in doubt say 'still "
       "generating'.",
       {"a Stop button (→ generating)", "no stop button + a finished final paragraph (→ complete)"}},
      {"poll-fix", "the button blocking generation is clicked so research starts",
       "Something is blocking the research from starting: click the ONE button that unblocks it "
       "(Start research, a confirm dialog's button, Send). NEVER type or paste — click only.",
       {"a Start/confirm/Send button clicked", "generation begins"}},
      {"gemini-start", "Gemini's deep-research plan starts or is re-drafted",
       "Click an ENABLED (blue) 'Start research' button ONCE. If it is greyed out / disabled, or "
       "research progress or a finished report is already showing, do NOT click: report "
       "'research already running'. Only when the plan failed (\"something went wrong\") click "
       "the icon-only Retry / Regenerate control once. Never click twice, never type.",
       {"a 'Start research' button clicked", "the plan re-drafting after a Retry",
        "'research already running' reported on a grayed Start"}},
      {"click-send", "the typed message is sent",
       "The message is already typed in the composer: find and click the Send button / icon. "
       "NEVER retype it.",
       {"a Stop button replaces Send", "the message posts and a response starts"}},
      {"setup-dr",
       "Deep Research / Research mode is active (its pill highlighted; on Gemini the placeholder "
       "reads 'What do you want to research?') and the composer input is focused with nothing "
       "typed",
       "Switch Deep Research / Research mode ON in the composer and focus the message input (the "
       "brief is pasted afterwards by page scripts). Use the composer's '+' or Tools menu, a "
       "'Deep research' / 'Research' pill, the sidebar (ChatGPT) or the model selector (required "
       "for Claude). ChatGPT: Deep research. Gemini: the '+' menu's Deep Research — it is on only "
       "when the placeholder reads 'What do you want to research?' (chat mode reads 'Ask "
       "Gemini'), so do not toggle an already active pill again. Claude: the model must be Opus "
       "with Max effort (leave an Opus already shown alone), then turn on the Research tool. "
       "NEVER type, paste, send or attach, and do not touch the microphone or the stop button. "
       "If the mode cannot be found, say so.",
       {"an active/highlighted 'Deep research' or 'Research' pill near the composer (Gemini: "
        "composer placeholder reads 'What do you want to research?', not 'Ask Gemini')",
        "Claude only: the model button shows Opus (+ Max effort)",
        "the composer input focused / caret blinking with nothing typed and no message sent"}},
      {"validate-setup",
       "the platform's Deep Research / model+tools state is confirmed ACTIVE for the target agent "
       "(or the one wrong knob is fixed), and Vision SAYS 'verified' or 'fixed'",
       "Check that the target agent is armed for deep research and fix ONLY what is wrong, by "
       "clicks only. ChatGPT: the 'Deep research' pill is visible and highlighted and the input "
       "focused. Gemini: only the placeholder 'What do you want to research?' proves it — if it "
       "still reads 'Ask Gemini', click the chip once and look again. Claude: the model button "
       "reads Opus with its effort, the Research tool is on, and stale attachment chips are "
       "removed. Answer 'verified' (already right) or 'fixed' (you corrected it); answer "
       "'failed: <what you see>' only when the tool is truly unavailable.",
       {"ChatGPT: a highlighted 'Deep research' pill near the composer with the input focused",
        "Gemini: the composer placeholder reads 'What do you want to research?' (not 'Ask "
        "Gemini')",
        "Claude: the model button shows 'Opus …' and the 'Research' tool is active, with no stale "
        "attachment chip"}},
      {"inline-type",
       "the short reference research prompt is typed into the message composer but left UNSENT "
       "(it stays sitting in the input box)",
       "Click into the main message composer at the bottom of the conversation and type a short "
       "instruction: run deep research on the topic of the attached brief, in Deep Research "
       "mode, with a cited report. Then STOP: do NOT click Send, do NOT press Enter, do NOT click "
       "the brief chip, the model selector or the mode toggle.",
       {"the typed reference prompt text visible sitting INSIDE the composer input",
        "no new user message bubble in the thread — nothing was sent",
        "the attached/pasted brief chip/tile still shown in/above the composer"}},
      {"poll-stuck-arbiter",
       "a stuck-vs-slow verdict is returned as a final line: 'CONCLUSION: stuck' or "
       "'CONCLUSION: working' (no click made)",
       "READ ONLY — do not click, type or dismiss anything. The scrapers have seen no new output "
       "for several minutes: decide from the report body and the end of the response whether the "
       "research is stuck or just slow. Substantial report/sources/long text, a climbing counter "
       "or plan-generation activity means working (planning can take ten minutes and more "
       "without sources); only an empty, placeholder or frozen skeleton with no plan activity "
       "means stuck. End with a final line 'CONCLUSION: stuck' or 'CONCLUSION: working'; when "
       "unsure, 'CONCLUSION: working'.",
       {"a final line reading exactly 'CONCLUSION: stuck' or 'CONCLUSION: working'",
        "the verdict grounded in the visible page: substantial report/sources/long text or "
        "climbing counter or plan-generation activity => working",
        "an empty/placeholder/frozen skeleton with no plan activity => stuck",
        "no click, type, or dismiss action taken (read-only)"}},
      {"nlm-create-upload",
       "a NEW NotebookLM notebook is created and its first source file is uploading — the file "
       "shows as a row in the notebook's Sources panel",
       "On the NotebookLM home page click 'Create' / 'New notebook', then in the add-source "
       "dialog click the 'Upload files' / file-drop control (the file dialog is answered "
       "automatically, with one file). NEVER type or paste, never choose a text or link source, "
       "never open an existing notebook.",
       {"a new notebook workspace is open (an 'Untitled notebook' /notebook/ page, not the "
        "home-page notebook grid)",
        "the uploaded file appears as a source row in the left Sources panel (a processing "
        "spinner or a document icon), no text/link source card"}},
      {"nlm-add-source",
       "the source file is added to the already-open notebook — a new source row appears in "
       "NotebookLM's Sources panel",
       "Add ONE file to the open notebook: click the 'Add source' / '+' control in the Sources "
       "panel (left), then the Upload area; the file dialog is answered automatically. Stop as "
       "soon as the new source row shows. Do NOT create a second notebook, do NOT type.",
       {"an add-source / Upload dialog open (an 'Upload files' or file-upload area)",
        "a new source row for the uploaded file appearing in the Sources panel"}},
      {"nlm-rename",
       "the notebook's title at the top shows only the new research title — the old 'Untitled "
       "notebook' text fully replaced (not appended to) and the title field no longer in edit "
       "mode",
       "Rename the notebook: click the title at the top, TRIPLE-CLICK it to select the whole "
       "value (the field ignores Ctrl+A), type the new name, press Enter. Typing without "
       "selecting first appends to the old title. Do NOT touch the Sources panel, the Studio "
       "cards, Share, or the chat composer's microphone and stop button. Stop at a CAPTCHA, "
       "login or verification gate.",
       {"the title at the top shows the new name as a single clean string",
        "no leftover 'Untitled notebook' and no doubled/appended text",
        "the title field is committed (no longer in edit mode / caret gone)"}},
      {"nlm-verify-sources",
       "a read-only source-health verdict is produced — either 'ALL OK', or 'FAILED: "
       "<filename>[, <filename>]' naming by exact filename every source shown in a red/error "
       "(failed-import) state — with nothing clicked or changed on the page",
       "READ ONLY — do not click anything. Judge each source row in the Sources panel (left) by "
       "its file name and icon: a normal document icon or checkbox is healthy; a red icon, red "
       "text, or an error / warning / retry badge is failed. Let rows that are still spinning "
       "settle for a few seconds. Answer 'ALL OK', or 'FAILED: <filename>[, <filename>]' naming "
       "EVERY failed source by its exact file name — never 'FAILED: none'. Never click a row, "
       "its checkbox, its Retry or three-dot menu, or the Add source control.",
       {"the Sources panel (left) listing each expected source as a row with its filename",
        "each row's health read from its icon — a normal document icon/checkbox (healthy) vs a "
        "red / error / warning / retry badge (failed)",
        "no click, edit, or menu opened — only a spoken verdict whose last line is exactly 'ALL "
        "OK' or 'FAILED: <filename>[, <filename>]'"}},
      {"nlm-reupload",
       "the ONE named failed NotebookLM source is re-imported and finishes processing with no "
       "red error icon",
       "Repair the ONE failed source whose file name is given in the run detail: find its row "
       "with the red icon in the Sources panel. Prefer its in-place 'Retry' / 'Try again' / "
       "'Re-import' action (on the row or in its three-dot menu); only when there is none, "
       "remove it from its menu and add it again through 'Add source' and the Upload area. Do "
       "NOT touch any other source, do NOT type, do NOT generate anything.",
       {"the named source's row no longer shows a red/error icon or a spinner",
        "that source appears as a normal, processed source in the Sources panel",
        "no leftover Add-source / upload dialog is open"}},
      {"audio-generate",
       "exactly ONE NotebookLM audio overview starts generating with the requested Format/Length "
       "(default Deep Dive / Long) — a single new audio card shows a 'Generating…' progress "
       "indicator",
       "Generate EXACTLY ONE NotebookLM Audio Overview with the requested Format/Length "
       "(default Deep Dive / Long) in the Studio panel on the RIGHT. If the Audio Overview "
       "customize panel is ALREADY OPEN (a Format selector is visible), go straight to it: set "
       "the Format dropdown + the Length dropdown, then click that panel's Generate button ONCE "
       "— this is the FINAL click. If the panel is NOT open, first click ONLY the gear / "
       "'Customise' arrow / three-dot control ON the Audio Overview card to open it, confirm the "
       "Format selector appears, then set Format/Length and Generate once. Do NOT click the "
       "Audio Overview card body, its title text, thumbnail, or play area; do NOT click any "
       "Generate/Create on the card before the customize panel is open; do NOT click an "
       "already-existing audio entry's play button or row; and after the single Generate click "
       "do NOT click ANYTHING (not the new/generating card, not a "
       "play/verify/open/Interactive-mode/Join/Share control) — one stray click fires an "
       "undeletable DEFAULT-audio duplicate.",
       {"a 'Generating…' / loading / progress indicator on a new audio card",
        "exactly ONE audio entry in the Studio panel (no duplicate default audio)",
        "the customize panel's Generate button was clicked once, then no further clicks"}},
      {"audio-check",
       "an honest 'audio complete' verdict only when the audio overview card itself shows a "
       "finished player with no progress indicator",
       "READ ONLY — click NOTHING on the page (a single click starts a default audio that cannot "
       "be removed). Look only at the Audio Overview card you generated: a progress bar, "
       "'Generating…' text or a spinner ON THE CARD ITSELF means 'still generating'; a finished "
       "player with play + download controls and no progress indicator on the card means "
       "'audio complete'. Ignore spinners elsewhere on the page.",
       {"a completed audio player with play + download controls on the audio overview card AND "
        "no progress bar/spinner on that card (→ audio complete)",
        "a progress bar / 'Generating…' text / spinner on the card itself (→ still generating)"}},
  };
  return rows;
}

// Becomes set only when build() returns normally, so a build that throws is tried again on the
// next call.
std::once_flag g_built;

// Works on a local table and publishes it in the last step, so a throw halfway, for instance while
// the model settings are read, leaves the global table empty and not half filled. It must not call
// _init_hotspot_hints or a lookup, directly or through a helper: that would enter call_once again
// on the same flag from inside the running call, which can deadlock.
void build() {
  std::vector<std::pair<std::string, HintRow>> table;
  for (const auto& r : stored_rows_before_select_pro()) table.emplace_back(r.id, make_row(r));
  // Rendered once, here. The model words and the thinking-control setting are read at this moment,
  // so a change to them after the build does not reach the row.
  table.emplace_back("1a-select-pro", std::make_shared<const Record>(_p1_select_pro_hotspot()));
  for (const auto& r : stored_rows_after_select_pro()) table.emplace_back(r.id, make_row(r));
  // Gives null, not an error, for an id that has not been added yet, so it is of use only after
  // the lists are in. The result is a second handle to the same record, not a copy.
  auto find = [&](std::string_view id) -> HintRow {
    for (const auto& [k, v] : table)
      if (k == id) return v;
    return nullptr;
  };
  // Both handles are taken before the first emplace_back below. They are shared pointers of their
  // own, so a reallocation as the vector grows does not affect them.
  HintRow share = find("p3-share");
  HintRow download = find("p3-audio-download");
  // An alias: "nlm-share" and "p3-share" point to one record, so an edit to the literal row
  // changes both. If "p3-share" were renamed in the list, `share` would be null, this id would
  // still be in the table, and _hotspot_hint would give the empty record for it without any error.
  // The two ids are not equal everywhere: _HOTSPOT_TO_OP lists only "p3-share", so "nlm-share"
  // gets an attempt count of 1.
  table.emplace_back("nlm-share", share);
  table.emplace_back("audio-download", download);
  // The one write to the global table. By now the local one holds 11 rows from the first list, the
  // rendered one, 19 from the second and 2 aliases, 33 in all.
  _HOTSPOT_VISION_HINTS = std::move(table);
}

}  // namespace

// May be called from several threads. One caller runs the build while the others wait in call_once
// until it is done, and later calls return at once, so a caller that gets past this line sees the
// full table.
void _init_hotspot_hints() { std::call_once(g_built, build); }

// Gives a handle that keeps the row alive by itself, or null for an unknown id. Ids are compared
// exactly, letter case included, so "7C" does not find "7c". Because the table is built on demand
// here, callers need no start-up order.
HintRow _hotspot_hint_row(std::string_view hotspot_id) {
  _init_hotspot_hints();
  for (const auto& [id, row] : _HOTSPOT_VISION_HINTS)
    if (id == hotspot_id) return row;
  return nullptr;
}

// For callers that want a record in any case: an unknown id gives an empty object, so
// _dispatch_flow_context can read from it without a null test and falls back to the step's own
// texts.
const Record& _hotspot_hint(std::string_view hotspot_id) {
  static const Record empty = Record::object();
  // This handle ends with the function, but the table holds another one to the same record, so the
  // returned reference stays valid as long as the table keeps the row. Replacing or clearing the
  // table would leave such references dangling, whereas a handle from _hotspot_hint_row would
  // survive.
  HintRow row = _hotspot_hint_row(hotspot_id);
  return row ? *row : empty;
}

// Renders a row from data instead of fixed text, in the same three-key form as make_row. The tier
// name goes into the outcome, the hint and a signal, so all three name the same menu entry, and
// the flag decides whether the model is told to look for a separate thinking control.
Record _render_select_pro_hotspot(const std::vector<std::string>& tier_words,
                                  bool has_thinking_control) {
  // Only the first word is used. An empty list falls back to "pro", which the loop below turns
  // into "Pro".
  std::string tier = tier_words.empty() ? std::string("pro") : tier_words.front();
  // Upper-cases the first character and lower-cases the rest, so "PRO" and "pro" both become
  // "Pro", while a phrase such as "extended pro" becomes "Extended pro", with only its first word
  // capitalised.
  for (size_t i = 0; i < tier.size(); ++i) {
    // toupper and tolower are undefined for negative values other than EOF, and a plain char above
    // 127 may be negative, so the byte goes through unsigned char first.
    unsigned char c = static_cast<unsigned char>(tier[i]);
    tier[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  std::string target;
  std::vector<std::string> signals;
  // With a separate control the row has two signals, the model name and a thinking indicator.
  // Without one the indicator is left out, and the target text says outright not to look for a
  // toggle.
  if (has_thinking_control) {
    target = "the " + tier + " model WITH its thinking / extended-reasoning toggle enabled";
    signals = {"the model name shows " + tier, "a thinking / reasoning indicator"};
  } else {
    target = "the " + tier +
             " option. There is NO separate thinking toggle here — the effort level and the "
             "model are the SAME menu, so do not look for one";
    signals = {"the model name shows " + tier};
  }
  Record r = Record::object();
  r["expected_outcome"] = "ChatGPT's " + tier + " tier is the selected model";
  // Adjacent literals are joined before any + is applied, so "after. " and "If there is no " form
  // one string. Each + needs a std::string on one side, which `target` and `tier` provide here;
  // two literals joined with + would not compile.
  r["context_hint"] =
      "Open ChatGPT's model picker (the pill next to the composer / the model name) and select " +
      target + ". If it is already active, do NOT re-click it. Close the picker popover after. "
               "If there is no " +
      tier + " option, say so — never guess.";
  r["success_signals"] = Record::array();
  for (const auto& s : signals) r["success_signals"].push_back(s);
  return r;
}

// The word list and the control flag both come from outside::models for "chatgpt". build() calls
// this inside call_once, so it must not look up a hint. Another call renders a new record and
// leaves the one in the table as it is.
Record _p1_select_pro_hotspot() {
  return _render_select_pro_hotspot(outside::models::p1_words("chatgpt", "tier_words"),
                                    outside::models::has_thinking_control("chatgpt", 1));
}

}  // namespace zv::browser
