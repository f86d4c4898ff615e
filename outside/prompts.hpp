// Mission texts of the computer-use and vision steps. Each text is the system prompt of one
// computer-use conversation (and, where a hotspot names it, the vision layer's mission); the
// user message beside it comes from the calling step. Callers read back only the reply words
// that a text asks for, so those words are part of each text's contract and are kept verbatim.
//
// The texts are constants (no initialisation step); the three audio missions are built from
// the requested podcast length.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv::outside::prompts {

// --- Phase 1: ChatGPT brief --------------------------------------------------------------

// Pick ChatGPT's top tier in the model picker; reply "no pro available" when it is missing.
extern const std::string_view PROMPT_SELECT_PRO;
// Remove the Deep Research token from the empty composer with Backspace; never click the tool.
extern const std::string_view PROMPT_CHATGPT_DISABLE_DR;
// Open the file picker through the page's attach control; the file dialog answers itself.
extern const std::string_view PROMPT_ATTACH_PDF;
// Submit the prompt already in the composer by clicking Send (DOM submit failed).
extern const std::string_view PROMPT_SUBMIT_FALLBACK;
// Click the Send button once on the text already in the composer; never type.
extern const std::string_view PROMPT_CLICK_SEND;

// --- Paid-tier questions (asked after a screenshot; answer starts with "pro" or "free") ----

// Is the ChatGPT account on a paid plan?
extern const std::string_view PROMPT_DETECT_CHATGPT_PRO;
// Is the Claude account on a paid plan?
extern const std::string_view PROMPT_DETECT_CLAUDE_PRO;
// Is the Gemini account on a paid plan?
extern const std::string_view PROMPT_DETECT_GEMINI_PRO;

// --- Watching a running answer ------------------------------------------------------------

// Read-only look at the page; answers with the verdict phrase or CONCLUSION line the task asks.
extern const std::string_view PROMPT_DIAGNOSE;
// Click whatever blocks the research from starting or going on; never type or paste.
extern const std::string_view PROMPT_FIX_ISSUE;
// Open ChatGPT's activity view; reply "panel: open" or "panel: already_open".
extern const std::string_view PROMPT_OPEN_CHATGPT_SOURCE_PANEL;
// Open Claude's FIRST (tracking) artifact card; reply "panel: open" or "panel: already_open".
extern const std::string_view PROMPT_OPEN_CLAUDE_SOURCE_ARTIFACT;
// Open Claude's first artifact, report its URLs, steps and sections, and leave it open.
extern const std::string_view PROMPT_SCRAPE_CLAUDE_ARTIFACT_TRACKING;

// --- Phase 2: deep-research set-up --------------------------------------------------------

// Switch ChatGPT into Deep Research and focus the composer without typing; "ready for paste".
extern const std::string_view PROMPT_CHATGPT_DEEP_RESEARCH;
// Set Claude up for Research and focus the composer without typing; "ready for paste".
extern const std::string_view PROMPT_CLAUDE_DEEP_RESEARCH;
// Switch Gemini into Deep Research and focus the composer without typing; "ready for paste".
extern const std::string_view PROMPT_GEMINI_DEEP_RESEARCH;
// Click an enabled "Start research" button at most once; never type.
extern const std::string_view PROMPT_GEMINI_START_RESEARCH;
// Check ChatGPT's Deep Research set-up; reply "verified", "fixed" or "failed".
extern const std::string_view PROMPT_VALIDATE_CHATGPT_SETUP;
// Check Claude's research set-up against the directive; reply "verified", "fixed" or "failed".
extern const std::string_view PROMPT_VALIDATE_CLAUDE_SETUP;
// Check Gemini's Deep Research set-up; reply "verified", "fixed" or "failed".
extern const std::string_view PROMPT_VALIDATE_GEMINI_SETUP;

// --- Phase 2: getting the report out ------------------------------------------------------

// Make the browser download ChatGPT's finished report as a Markdown file.
extern const std::string_view PROMPT_CHATGPT_DOWNLOAD_MD;
// Make the browser download Claude's open report artifact as a Markdown file.
extern const std::string_view PROMPT_CLAUDE_DOWNLOAD_MD;
// Copy ChatGPT's whole report to the clipboard from inside the page.
extern const std::string_view PROMPT_COPY_ARTIFACT_CHATGPT;
// Copy everything inside Claude's open right-hand artifact panel; never the chat column.
extern const std::string_view PROMPT_COPY_ARTIFACT_CLAUDE;
// Open Claude's LAST (bottom) artifact card so its panel shows on the right.
extern const std::string_view PROMPT_NAVIGATE_CLAUDE_FINAL_ARTIFACT;
// Open the Gemini report's "Share & Export" menu and choose "Copy contents".
extern const std::string_view PROMPT_GEMINI_COPY_CONTENTS;

// --- Phase 2: share links -----------------------------------------------------------------

// Publish the open Claude artifact and state its public URL.
extern const std::string_view PROMPT_PUBLISH_CLAUDE_ARTIFACT;
// Publish Claude's report artifact so a public link ends on the clipboard or in the reply.
extern const std::string_view PROMPT_PUBLISH_CLAUDE;
// Make the Gemini conversation publicly shared, leaving the link on the clipboard or in the reply.
extern const std::string_view PROMPT_SHARE_GEMINI;

// --- Phase 3: NotebookLM ------------------------------------------------------------------

// Create a notebook with its first source, or add one source, through the upload controls.
extern const std::string_view PROMPT_NOTEBOOKLM_UPLOAD;
// Read the Sources panel without acting; reply "ALL OK" or "FAILED: <names>".
extern const std::string_view PROMPT_NOTEBOOKLM_VERIFY_SOURCES;
// Repair one failed source: its in-place retry, else remove and re-add that one file.
extern const std::string_view PROMPT_NOTEBOOKLM_REUPLOAD;
// Replace the notebook's title with the one the task names.
extern const std::string_view PROMPT_NOTEBOOKLM_RENAME;

// --- Phase 3: audio overview (built per podcast length: "short", "default" or "long") -------

// Set Format and Length for `podcast_length` and click Generate once; "abort: <reason>" to give
// up, naming "audio already present", "misclick" or "default audio" when a card exists anyway.
// With `panel_already_open` false the mission opens the customise panel itself.
std::string make_prompt_audio_generate(std::string_view podcast_length,
                                       bool panel_already_open = false);

// Judge, without acting, whether the audio overview is finished; "audio complete" when it is.
std::string make_prompt_audio_check(std::string_view podcast_length);

// Download the finished audio overview (the card at 1-based `target_ordinal` from the top of
// the Studio panel when given) without leaving the notebook; "abort: <reason>" to give up.
std::string make_prompt_audio_download(std::string_view podcast_length,
                                       std::optional<int> target_ordinal = std::nullopt);

// --- Lookup by name -----------------------------------------------------------------------

// The constant text named `name` (for example "PROMPT_DETECT_GEMINI_PRO"), or no value when
// this module has no such text. For callers that fetch a text by name at each use.
std::optional<std::string_view> prompt_by_name(std::string_view name);

}  // namespace zv::outside::prompts
