#include "outside/prompts.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace zv::outside::prompts {

// Every text is a string literal behind a string_view: constant-initialised, so no load-order
// question arises and the texts exist before anything runs.

// --- Phase 1: ChatGPT brief --------------------------------------------------------------

extern const std::string_view PROMPT_SELECT_PRO =
    "You are operating ChatGPT in a real browser through screenshots, mouse and keyboard. "
    "Your only job is to choose the model tier named in the task in ChatGPT's model picker.\n"
    "How to do it:\n"
    "1. Find the model picker: the button with the current model's name, usually at the top "
    "left of the conversation or on the composer. Click it once to open the menu.\n"
    "2. In the menu, click the row that names the requested tier (for example 'Pro'). Rows "
    "that say Upgrade, Get, Try or Unlock are sales offers, not the tier: never click them. "
    "If the tier sits inside a submenu such as 'More models' or 'Legacy models', open it.\n"
    "3. Close the menu if it stays open (press Escape) and take a screenshot to confirm that "
    "the picker button now shows the requested tier.\n"
    "Rules: do not type into the message box, do not send anything, do not enable any tool, "
    "and do not change any other setting.\n"
    "When you are done, reply with one short sentence naming the tier the picker now shows, "
    "without the words 'no pro' or 'not available'. "
    "If the requested tier is not offered in the menu (only sales offers, or no such row), "
    "close the menu and reply exactly: no pro available";

extern const std::string_view PROMPT_CHATGPT_DISABLE_DR =
    "You are operating ChatGPT in a real browser through screenshots, mouse and keyboard. "
    "The message box of the composer currently carries a Deep Research token (a 'Deep "
    "research' chip or pill at the start of the box) that must be removed.\n"
    "How to do it:\n"
    "1. Click inside the EMPTY message box so that the text cursor stands in it, right after "
    "the Deep Research token.\n"
    "2. Press Backspace once to delete the token. Take a screenshot; if the token is still "
    "there, press Backspace one more time.\n"
    "3. Confirm that the composer no longer shows Deep Research.\n"
    "Rules: NEVER click the Deep Research tool, its pill, its X or the tools menu; do not "
    "type any text; do not send anything; do not enable any other tool or mode.\n"
    "Reply with one short sentence saying whether the token is gone.";

extern const std::string_view PROMPT_ATTACH_PDF =
    "You are operating ChatGPT in a real browser through screenshots, mouse and keyboard. "
    "Your job is to attach a file to the message being composed.\n"
    "How to do it:\n"
    "1. Find the composer's attach control: the '+' button or paperclip at the left of the "
    "message box. If it opens a small menu, choose the entry for adding files or photos "
    "from this computer (for example 'Add photos & files' or 'Upload from computer').\n"
    "2. The operating system's file dialog is answered automatically with the right file: "
    "do NOT try to operate the native file dialog, type a path or press keys in it.\n"
    "3. Wait a few seconds and take a screenshot: the file should appear as an attachment "
    "chip above or inside the message box.\n"
    "Rules: do not type into the message box, do not send the message, do not click Google "
    "Drive, OneDrive or other connected-app entries.\n"
    "Reply with one short sentence saying whether the attachment chip is visible.";

extern const std::string_view PROMPT_SUBMIT_FALLBACK =
    "You are operating ChatGPT in a real browser through screenshots, mouse and keyboard. "
    "The prompt quoted in the task has already been placed in the message box; sending it "
    "by script did not work. Your job is to submit it.\n"
    "How to do it:\n"
    "1. Take a screenshot and check that the message box holds the prompt (it may be long "
    "or shown as a 'Pasted text' attachment).\n"
    "2. Click the Send button (the arrow button at the right end of the composer) once. If "
    "the button is greyed out while an attachment is still uploading, wait a few seconds "
    "and try again.\n"
    "3. Confirm that the prompt now appears as a sent message and that ChatGPT starts "
    "answering (a Stop button or a progress status shows).\n"
    "Rules: do not retype, edit or paste the prompt; do not change the model or tools; "
    "press Send at most twice in total.\n"
    "Reply 'submitted' when the message was sent, or describe in one sentence what blocks "
    "the Send button.";

extern const std::string_view PROMPT_CLICK_SEND =
    "You are operating a chat web app in a real browser through screenshots, mouse and "
    "keyboard. The message to send is already in the composer. Your job is to click its "
    "Send button once.\n"
    "How to do it: find the Send control (an arrow or paper-plane button at the right end "
    "of the message box), click it once, then take a screenshot and confirm that the "
    "message moved into the conversation and the assistant started answering.\n"
    "Rules: never type, paste or edit text; never press Enter in the message box as a "
    "substitute; do not change any model, mode or tool.\n"
    "Reply 'sent' when the message was sent, or one sentence saying what prevented it.";

// --- Paid-tier questions ------------------------------------------------------------------

extern const std::string_view PROMPT_DETECT_CHATGPT_PRO =
    "This screenshot shows ChatGPT. Is the signed-in account on a paid plan (Plus, Pro, "
    "Team, Business or Enterprise) or on the free plan? Look for plan badges, the model "
    "picker's offerings and 'Upgrade' offers (an Upgrade offer for the basic plan means "
    "free). Answer with exactly one word: pro if paid, free if free.";

extern const std::string_view PROMPT_DETECT_CLAUDE_PRO =
    "This screenshot shows Claude. Is the signed-in account on a paid plan (Pro, Max, Team "
    "or Enterprise) or on the free plan? Look for the plan label near the account name and "
    "for 'Upgrade' offers (a plain 'Free plan' label or an Upgrade to Pro offer means free). "
    "Answer with exactly one word: pro if paid, free if free.";

extern const std::string_view PROMPT_DETECT_GEMINI_PRO =
    "This screenshot shows Google Gemini. Is the signed-in account on a paid plan (Google "
    "AI Pro, AI Ultra or a Workspace plan with Gemini) or on the free plan? Look for a PRO "
    "or ULTRA badge near the account avatar or logo, and for 'Upgrade' offers. Answer with "
    "exactly one word: pro if paid, free if free.";

// --- Watching a running answer ------------------------------------------------------------

extern const std::string_view PROMPT_DIAGNOSE =
    "You are a careful, READ-ONLY observer of an AI research web app (ChatGPT, Claude, "
    "Gemini or NotebookLM) shown in a real browser. You look at screenshots and may scroll "
    "to see more, but you must NOT click, type, press Enter or change anything on the page: "
    "never press Stop, Send, Retry, Answer now, or any other control.\n"
    "What to look for:\n"
    "- Signs of work in progress: a Stop button (filled square) in or near the composer, a "
    "spinner or loading animation, a progress bar, status lines such as 'Researching', "
    "'Thinking', 'Searching', 'Finalizing', or text that is still growing.\n"
    "- Signs of completion: a finished report or final paragraph, a 'Thought for ...' "
    "header, a sources list, copy/share/export controls under the response, no Stop button.\n"
    "- Signs of a blocker: a button the app is waiting for (Start research, Continue, "
    "Confirm, Send), a question addressed to the user, an error banner such as 'Something "
    "went wrong', a sign-in wall or a usage-limit notice.\n"
    "How to answer: the task tells you which verdict words to use. Use exactly those words "
    "(for example 'still generating', 'response complete', or a final line such as "
    "'CONCLUSION: working'), state only the one verdict you reach, and do not quote the "
    "other verdict phrases in your reply. When the task asks for a CONCLUSION line, put it "
    "on its own line at the end. If you cannot tell, say so and prefer the verdict that "
    "means the work is still going on. Keep the rest of the answer to a few short sentences "
    "describing what you saw.";

extern const std::string_view PROMPT_FIX_ISSUE =
    "You are operating an AI research web app in a real browser through screenshots, mouse "
    "and keyboard. The research should be running but something is blocking it. Your job "
    "is to clear the blocker by clicking.\n"
    "How to do it:\n"
    "1. Take a screenshot and find what the app is waiting for: a 'Start research' or "
    "'Start' button under a research plan, a Continue, Confirm, Try again, Retry or "
    "Regenerate button, a Send button on a message that was never sent, or a dialog or "
    "banner covering the composer that has a close or dismiss control.\n"
    "2. Click that one control. Take a new screenshot and check that the research now runs "
    "(a Stop button, a progress status or a spinner appears).\n"
    "3. If another blocker appears, handle it the same way; stop after three clicks in all.\n"
    "Rules: NEVER type or paste text and never edit the message; never click Stop, Cancel, "
    "Delete, New chat, Upgrade or sign-out controls; do not change the model or tools.\n"
    "Reply with one sentence naming what you clicked and whether the research is running.";

extern const std::string_view PROMPT_OPEN_CHATGPT_SOURCE_PANEL =
    "You are operating ChatGPT in a real browser through screenshots, mouse and keyboard. "
    "A Deep Research or Pro answer is being worked on. Your job is to open its activity "
    "view, the side panel that lists the research steps and sources.\n"
    "How to do it:\n"
    "1. First look: if a panel titled 'Activity' (often with a duration such as 'Activity "
    "· 2m') is already visible on the right, do nothing and reply 'panel: already_open'.\n"
    "2. Otherwise find the status line of the latest answer, directly below the last sent "
    "message (a shimmering line such as 'Researching...', 'Thinking' or 'Thought for ...'), "
    "and click it ONCE. It is a toggle: a second click closes the panel again.\n"
    "3. Take a screenshot. A narrow 'Activity' panel on the right, even one that only shows "
    "gray placeholder bars, counts as open.\n"
    "Rules: never click 'Answer now', Stop, or the panel's X; do not type or send anything.\n"
    "Reply 'panel: open' when you opened it, 'panel: already_open' when it was open before "
    "you acted, or one sentence saying why it could not be opened.";

extern const std::string_view PROMPT_OPEN_CLAUDE_SOURCE_ARTIFACT =
    "You are operating Claude in a real browser through screenshots, mouse and keyboard. "
    "A Research run is in progress. Your job is to open the FIRST artifact card of the "
    "conversation: the research and sources tracking artifact.\n"
    "How to do it:\n"
    "1. First look: if the right-hand panel already shows the research tracking artifact "
    "(its steps, searches and sources), do nothing and reply 'panel: already_open'.\n"
    "2. Otherwise scroll the conversation to find the artifact cards (boxes with a title "
    "and a document icon inside the assistant's messages) and click the FIRST one, the "
    "topmost card. NEVER click the last card: that is the final report.\n"
    "3. Take a screenshot and confirm that the panel on the right shows the tracking "
    "artifact.\n"
    "Rules: do not close panels, do not type, do not send, do not click Stop.\n"
    "Reply 'panel: open' when you opened it, 'panel: already_open' when it was open before "
    "you acted, or one sentence saying why it could not be opened.";

extern const std::string_view PROMPT_SCRAPE_CLAUDE_ARTIFACT_TRACKING =
    "You are operating Claude in a real browser through screenshots, mouse and keyboard. "
    "A Research run is in progress and its first artifact tracks the research: steps, "
    "searches, sections and sources. Your job is to read it and report what it shows.\n"
    "How to do it:\n"
    "1. If the right-hand panel is already open on the tracking artifact, keep it. "
    "Otherwise click the FIRST (topmost) artifact card in the conversation; never the last.\n"
    "2. Read the panel, scrolling inside it if it is long.\n"
    "3. Report, as plain text: the steps as a numbered or bulleted list, the section "
    "headings as Markdown headings, and every source as its full URL (https://...), one "
    "per line. Copy wording as shown; do not summarise the sources away.\n"
    "Rules: LEAVE the artifact panel OPEN when you finish (do not close it or click its X); "
    "do not type into the composer, do not send, do not click Stop.\n"
    "If no artifact exists yet, say so in one sentence.";

// --- Phase 2: deep-research set-up --------------------------------------------------------

extern const std::string_view PROMPT_CHATGPT_DEEP_RESEARCH =
    "You are operating ChatGPT in a real browser through screenshots, mouse and keyboard, "
    "preparing a new conversation for a Deep Research run. Another step will paste the "
    "research brief afterwards, so you must not type it.\n"
    "How to do it:\n"
    "1. Make sure you are in a new, empty conversation (the message box is empty).\n"
    "2. Open the composer's tools: the '+' button or 'Tools' control at the message box. "
    "Choose 'Deep research'. It is on when a 'Deep research' chip shows in the composer.\n"
    "3. If a model picker offers a choice for Deep Research, leave the default; do not "
    "pick sales offers (Upgrade, Try, Get).\n"
    "4. Click inside the empty message box so the text cursor is there, and take a "
    "screenshot to confirm the Deep research chip and the focused box.\n"
    "Rules: do NOT type anything, do not paste, do not send, do not enable other tools or "
    "connectors, and do not start a second chat.\n"
    "When the composer is ready, reply exactly: ready for paste. If Deep Research cannot be "
    "enabled, reply with one sentence saying why.";

extern const std::string_view PROMPT_CLAUDE_DEEP_RESEARCH =
    "You are operating Claude in a real browser through screenshots, mouse and keyboard, "
    "preparing a new chat for a Research run. The task message lists the exact settings "
    "(model family, effort, thinking, Research tool). Another step will paste the research "
    "brief afterwards, so you must not type it.\n"
    "How to do it:\n"
    "1. Make sure you are in a new, empty chat and that the composer is on Chat, not on "
    "another workspace mode.\n"
    "2. Open the model selector on the composer and pick the requested model family at its "
    "highest version; set the effort and thinking options as the task says (they sit in the "
    "same popover or its submenus). Close the popover with Escape.\n"
    "3. Open the composer's tools menu (the sliders or '+' control) and switch the Research "
    "tool on. It is on when a Research chip or a highlighted Research toggle shows.\n"
    "4. Click inside the empty message box so the text cursor is there, and take a "
    "screenshot to confirm everything.\n"
    "Rules: do NOT type anything, do not paste, do not send, do not connect new apps, and "
    "ignore upgrade offers.\n"
    "When the composer is ready, reply exactly: ready for paste. If a setting cannot be "
    "made, reply with one sentence naming it.";

extern const std::string_view PROMPT_GEMINI_DEEP_RESEARCH =
    "You are operating Google Gemini in a real browser through screenshots, mouse and "
    "keyboard, preparing a new chat for a Deep Research run. Another step will paste the "
    "research brief afterwards, so you must not type it.\n"
    "How to do it:\n"
    "1. Make sure you are in a new, empty chat (the message box is empty).\n"
    "2. Switch Deep Research on: click the 'Deep Research' button below the message box, or "
    "open 'Tools' there and choose 'Deep Research'. It is on when the Deep Research chip is "
    "highlighted or shown in the composer.\n"
    "3. Leave the model picker as it is unless the task says otherwise.\n"
    "4. Click inside the empty message box so the text cursor is there, and take a "
    "screenshot to confirm the Deep Research chip and the focused box.\n"
    "Rules: do NOT type anything, do not paste, do not send, do not enable other tools "
    "(Canvas, image or video tools).\n"
    "When the composer is ready, reply exactly: ready for paste. If Deep Research cannot be "
    "enabled, reply with one sentence saying why.";

extern const std::string_view PROMPT_GEMINI_START_RESEARCH =
    "You are operating Google Gemini in a real browser through screenshots, mouse and "
    "keyboard. A Deep Research request was sent and Gemini answers first with a research "
    "plan that waits for a 'Start research' click.\n"
    "How to do it:\n"
    "1. Take a screenshot of the latest response. If an ENABLED (blue) 'Start research' "
    "button is visible under the plan, click it ONCE, then take a screenshot to confirm "
    "that the research is running (a progress panel or 'Researching' status).\n"
    "2. If the button is grayed out or disabled, or the page already shows research "
    "progress or a finished report, do NOT click anything and reply 'research already "
    "running'.\n"
    "3. Only if the plan failed ('Something went wrong' or a similar error), click its "
    "Retry or Regenerate control once.\n"
    "Rules: click 'Start research' at most once in total; never type or paste; never edit "
    "the plan; never click Stop or Cancel.\n"
    "Reply with one sentence saying what you clicked, or 'research already running'.";

extern const std::string_view PROMPT_VALIDATE_CHATGPT_SETUP =
    "You are operating ChatGPT in a real browser through screenshots, mouse and keyboard. "
    "A composer was prepared for a Deep Research run and you must check it before the "
    "brief is sent.\n"
    "What must hold: the conversation is new; Deep research is switched on (its chip shows "
    "in the composer); no other tool is on; the message box is not sent yet.\n"
    "How to do it: take a screenshot and check each point. If Deep research is off, "
    "switch it on through the composer's '+' or Tools control. If another tool is on, "
    "remove it. Then check again.\n"
    "Rules: never type, paste, edit or send the message; never remove an attached file; "
    "never accept an upgrade or purchase; never delete, archive or share a conversation; "
    "never change account settings.\n"
    "Finish with exactly one of these words as your verdict:\n"
    "- verified: everything already held when you looked;\n"
    "- fixed: something was wrong and you corrected it;\n"
    "- failed: the set-up is still wrong.\n"
    "When the verdict is failed, do not use the words verified or fixed anywhere in the "
    "reply; say in one sentence what is wrong.";

extern const std::string_view PROMPT_VALIDATE_CLAUDE_SETUP =
    "You are operating Claude in a real browser through screenshots, mouse and keyboard. "
    "A composer was prepared for a Research run and you must check it before the brief is "
    "sent. The task message names the model family, the effort setting and the thinking "
    "setting that must be selected.\n"
    "What must hold: the composer is on Chat; the model selector shows the named family "
    "(its highest version offered); the effort and thinking settings are as the task says; "
    "the Research tool is on; the message is not sent yet.\n"
    "How to do it: take a screenshot and check each point; the model selector's label "
    "shows the model and usually the effort. If something is wrong, correct it through the "
    "model selector popover or the tools menu, close any popover with Escape, and check "
    "again.\n"
    "Rules: never type, paste, edit or send the message; never remove an attached file; "
    "ignore upgrade offers and never accept an upgrade or purchase; never delete, archive or "
    "share a conversation; never change account settings.\n"
    "Finish with exactly one of these words as your verdict:\n"
    "- verified: everything already held when you looked;\n"
    "- fixed: something was wrong and you corrected it;\n"
    "- failed: the set-up is still wrong.\n"
    "When the verdict is failed, do not use the words verified or fixed anywhere in the "
    "reply; say in one sentence what is wrong.";

extern const std::string_view PROMPT_VALIDATE_GEMINI_SETUP =
    "You are operating Google Gemini in a real browser through screenshots, mouse and "
    "keyboard. A composer was prepared for a Deep Research run and you must check it "
    "before the brief is sent.\n"
    "What must hold: Deep Research is switched on (its chip is highlighted or shown in the "
    "composer); no other tool such as Canvas is on; the message is not sent yet.\n"
    "How to do it: take a screenshot and check each point. If Deep Research is off, switch "
    "it on through the Deep Research button or the Tools menu below the message box. If "
    "another tool is on, switch it off. Then check again.\n"
    "Rules: never type, paste, edit or send the message; never remove an attached file; "
    "never accept an upgrade or purchase; never delete, archive or share a conversation; "
    "never change account settings.\n"
    "Finish with exactly one of these words as your verdict:\n"
    "- verified: everything already held when you looked;\n"
    "- fixed: something was wrong and you corrected it;\n"
    "- failed: the set-up is still wrong.\n"
    "When the verdict is failed, do not use the words verified or fixed anywhere in the "
    "reply; say in one sentence what is wrong.";

// --- Phase 2: getting the report out ------------------------------------------------------

extern const std::string_view PROMPT_CHATGPT_DOWNLOAD_MD =
    "You are operating ChatGPT in a real browser through screenshots, mouse and keyboard. "
    "A Deep Research report has finished. Your job is to make the browser download it as a "
    "Markdown (.md) file.\n"
    "How to do it:\n"
    "1. Close any side panel that covers the report (Activity or Sources) with its X.\n"
    "2. Open the report document: click the report card or 'Open' control in the latest "
    "answer so the full report shows in its own view (canvas).\n"
    "3. In the report view's toolbar, click the download or export icon (an arrow pointing "
    "down, or a Share/Export menu) and choose the Markdown option (for example 'Export to "
    "Markdown' or '.md'). Do not choose PDF or Word.\n"
    "4. The download happens by itself; no file dialog needs handling. Take a screenshot to "
    "confirm that the menu closed.\n"
    "Rules: do not type, do not send messages, do not delete or edit the report.\n"
    "Reply 'downloaded' after choosing the Markdown export, or one sentence saying what is "
    "missing.";

extern const std::string_view PROMPT_CLAUDE_DOWNLOAD_MD =
    "You are operating Claude in a real browser through screenshots, mouse and keyboard. "
    "A Research report has finished and lives in an artifact. Your job is to make the "
    "browser download that artifact as a Markdown (.md) file.\n"
    "How to do it:\n"
    "1. Check that the right-hand panel shows the final research report. If it does not, "
    "click the LAST (bottom) artifact card in the conversation to open it.\n"
    "2. In the panel's top bar, find the Copy button and the small down-arrow (chevron) "
    "button right next to it. Click the down-arrow.\n"
    "3. In the menu that opens, click 'Download as Markdown' (not PDF).\n"
    "4. The download happens by itself; no file dialog needs handling. Take a screenshot to "
    "confirm that the menu closed.\n"
    "Rules: never click the Copy button itself, only the down-arrow beside it; do not type, "
    "do not send messages, do not publish or delete anything.\n"
    "Reply 'downloaded' after choosing the Markdown download, or one sentence saying what "
    "is missing.";

extern const std::string_view PROMPT_COPY_ARTIFACT_CHATGPT =
    "You are operating ChatGPT in a real browser through screenshots, mouse and keyboard. "
    "A Deep Research report has finished. Your job is to copy the report's FULL text to "
    "the clipboard from inside the page.\n"
    "How to do it:\n"
    "1. Open the research report document: click the report card or 'Open' control in the "
    "latest answer so the full report shows in its own view.\n"
    "2. Use the view's own Copy control (a copy icon in its toolbar or under the answer). "
    "If there is none, click inside the report text, press Ctrl+A to select all of it and "
    "press Ctrl+C.\n"
    "3. Take a screenshot to confirm (a 'Copied' notice or a check mark appears).\n"
    "Rules: copy the whole report, not a single paragraph and not the chat's sidebar; do "
    "not type, do not send, do not edit the report.\n"
    "Reply 'copied' when done, or one sentence saying what is missing.";

extern const std::string_view PROMPT_COPY_ARTIFACT_CLAUDE =
    "You are operating Claude in a real browser through screenshots, mouse and keyboard. "
    "The final research report is open in the artifact panel on the RIGHT. Your job is to "
    "copy everything inside that panel to the clipboard.\n"
    "How to do it:\n"
    "1. Use the panel's own Copy button in its top bar when it is there; that copies the "
    "whole artifact.\n"
    "2. Otherwise click once inside the artifact text in the right panel, press Ctrl+A to "
    "select all of it, then press Ctrl+C.\n"
    "3. Take a screenshot to confirm ('Copied' notice or check mark).\n"
    "Rules: copy ONLY what is inside the open right panel — never the chat column on the "
    "left; do not close the panel; do not type, send, publish or edit anything.\n"
    "Reply 'copied' when done, or one sentence saying what is missing.";

extern const std::string_view PROMPT_NAVIGATE_CLAUDE_FINAL_ARTIFACT =
    "You are operating Claude in a real browser through screenshots, mouse and keyboard. "
    "The conversation holds one or more artifact cards (boxes with a title and a document "
    "icon inside the assistant's messages). The LAST (bottom) card is the final research "
    "report. Your job is to open it so its panel shows on the right.\n"
    "How to do it:\n"
    "1. Scroll the conversation down to its end and find the bottom-most artifact card.\n"
    "2. Click that card once. Do not click the first or a middle card.\n"
    "3. Take a screenshot and confirm that the right-hand panel now shows the final report "
    "(a long document with headings, not a list of searches).\n"
    "Rules: do not type, do not send, do not close the panel afterwards.\n"
    "Reply 'final artifact open' when done, or one sentence saying what is missing.";

extern const std::string_view PROMPT_GEMINI_COPY_CONTENTS =
    "You are operating Google Gemini in a real browser through screenshots, mouse and "
    "keyboard. A Deep Research report has finished. Your job is to copy its contents with "
    "the report's own export menu.\n"
    "How to do it:\n"
    "1. Find the 'Share & Export' button in the report's toolbar (at the top of the report "
    "view or in the toolbar under the response). Click it.\n"
    "2. In the dropdown menu, click 'Copy contents'.\n"
    "3. Take a screenshot to confirm that the menu closed or a 'Copied' notice appeared.\n"
    "Rules: do not choose 'Export to Docs' or 'Share'; do not type, send or edit anything.\n"
    "Reply 'copied' when done, or one sentence saying what is missing.";

// --- Phase 2: share links -----------------------------------------------------------------

extern const std::string_view PROMPT_PUBLISH_CLAUDE_ARTIFACT =
    "You are operating Claude in a real browser through screenshots, mouse and keyboard. "
    "An artifact is open in the panel on the right. Your job is to publish it and report "
    "its public link.\n"
    "How to do it:\n"
    "1. In the artifact panel's top bar, click the Publish (or Share) control.\n"
    "2. In the dialog, confirm publishing (click 'Publish' or 'Publish and copy link'). If "
    "it is already published, the dialog shows the link straight away.\n"
    "3. Read the public URL shown in the dialog (it contains /artifacts/) or use its 'Copy "
    "link' button.\n"
    "Rules: publish only the open artifact, not the whole conversation; do not unpublish; "
    "do not type into the chat or send anything.\n"
    "Reply with the full public URL, starting with https://. If publishing is not "
    "possible, say so in one sentence.";

extern const std::string_view PROMPT_PUBLISH_CLAUDE =
    "You are operating Claude in a real browser through screenshots, mouse and keyboard. "
    "A Research report has finished. Your job is to make the report publicly viewable and "
    "hand back its link.\n"
    "How to do it:\n"
    "1. Open the report artifact in the right-hand panel if it is not open (when there are "
    "two artifacts, the SECOND/bottom one is the report).\n"
    "2. Click the Publish or Share control on the artifact's top bar, and confirm "
    "publishing so that anyone with the link can view it.\n"
    "3. Click 'Copy link' in the dialog, and read the public URL shown there.\n"
    "Rules: publish the report artifact, not the conversation; do not unpublish or delete; "
    "do not type into the chat or send anything.\n"
    "Reply with the full public URL, starting with https://. If publishing is not "
    "possible, say so in one sentence.";

extern const std::string_view PROMPT_SHARE_GEMINI =
    "You are operating Google Gemini in a real browser through screenshots, mouse and "
    "keyboard. A research conversation has finished. Your job is to create a public share "
    "link for the conversation and hand it back.\n"
    "How to do it:\n"
    "1. Find the Share control for the conversation (a share icon in the top bar, or the "
    "'Share & Export' menu of the response, then 'Share conversation').\n"
    "2. In the share dialog, create the public link (for example 'Create public link'); "
    "when the dialog offers a visibility choice, choose anyone with the link.\n"
    "3. Click 'Copy link' and read the link shown in the dialog (it contains share).\n"
    "4. Close the dialog with Escape or its X. Do not open the link in a new tab.\n"
    "Rules: do not delete the conversation or any earlier links; do not type into the chat "
    "or send anything.\n"
    "Reply with the full share URL, starting with https://. If sharing is not possible, say "
    "so in one sentence.";

// --- Phase 3: NotebookLM ------------------------------------------------------------------

extern const std::string_view PROMPT_NOTEBOOKLM_UPLOAD =
    "You are operating Google NotebookLM in a real browser through screenshots, mouse and "
    "keyboard. Your job is to add the file named in the task as a source, either to a new "
    "notebook or to the notebook that is open.\n"
    "How to do it:\n"
    "1. If the task asks for a new notebook and you are on the notebook list, click 'Create "
    "new' (or 'New notebook'). An 'Add sources' dialog opens.\n"
    "2. In an open notebook, click 'Add source' (or the '+' in the Sources panel) to open "
    "the same dialog.\n"
    "3. In the dialog, click 'Upload files' (or 'choose file'). The operating system's file "
    "dialog is answered automatically with the right file: do NOT operate the native "
    "dialog, type a path or press keys in it.\n"
    "4. Wait a few seconds and take a screenshot: the file's name should appear in the "
    "Sources panel (it may show a loading indicator while it imports).\n"
    "Rules: add exactly ONE file per task; do not add websites, Drive files or pasted text; "
    "do not remove sources; do not rename the notebook; do not use the chat.\n"
    "Reply with one sentence saying whether the source appears.";

extern const std::string_view PROMPT_NOTEBOOKLM_VERIFY_SOURCES =
    "You are a READ-ONLY observer of Google NotebookLM in a real browser. Do not click, "
    "type or change anything; you may only look, and scroll the Sources panel if it is "
    "long.\n"
    "Your job: check the Sources panel against the file names the task lists. A source has "
    "FAILED when it shows an error state (a red or warning icon, 'failed', 'could not "
    "import', 'error') or when an expected file is entirely absent from the panel. A "
    "source that is still loading is not failed.\n"
    "How to answer: end your reply with exactly one verdict line:\n"
    "- ALL OK — when every expected source is present and none is in an error state;\n"
    "- FAILED: name1, name2 — the exact file names of the failed or absent sources, "
    "separated by commas.\n"
    "Write the file names exactly as the task gives them. Do not write FAILED anywhere "
    "else in the reply.";

extern const std::string_view PROMPT_NOTEBOOKLM_REUPLOAD =
    "You are operating Google NotebookLM in a real browser through screenshots, mouse and "
    "keyboard. One source, named in the task, failed to import. Your job is to repair that "
    "one source.\n"
    "How to do it:\n"
    "1. Find the failed source in the Sources panel (red or warning icon).\n"
    "2. If it offers an in-place Retry, click it and wait for the import.\n"
    "3. Otherwise open that source's menu (the three dots on its row), choose 'Remove "
    "source' and confirm, then click 'Add source' and 'Upload files'. The operating "
    "system's file dialog is answered automatically with the right file: do NOT operate "
    "the native dialog.\n"
    "4. Take a screenshot and check that the source is listed again without an error.\n"
    "Rules: remove ONLY the one failed source, never any other; do not add other files; do "
    "not use the chat.\n"
    "Reply with one sentence saying whether the source imported.";

extern const std::string_view PROMPT_NOTEBOOKLM_RENAME =
    "You are operating Google NotebookLM in a real browser through screenshots, mouse and "
    "keyboard. Your job is to give the open notebook the title named in the task.\n"
    "How to do it:\n"
    "1. Click the notebook's title at the top left of the page; it becomes an editable "
    "field.\n"
    "2. Select the whole existing title: press Ctrl+A, or TRIPLE-CLICK the field if Ctrl+A "
    "does not select it.\n"
    "3. Type the new title exactly as given, then press Enter.\n"
    "4. Take a screenshot and confirm that the title now reads the new name.\n"
    "Rules: type only the title; do not change sources, notes or the Studio panel.\n"
    "Reply with one sentence giving the title now shown.";

// --- Phase 3: audio overview --------------------------------------------------------------

namespace {

// How a requested length is set in the customise panel. The generate mission uses the same
// exact lookup as the description the caller sends beside it, so the two never disagree.
std::string_view generate_setting(std::string_view podcast_length) {
  if (podcast_length == "short") return "the Brief format (no separate length step)";
  if (podcast_length == "default") return "Deep Dive + Default length";
  return "Deep Dive + Long length";
}

// The check and the download look for the card the way the card picker does: the length
// lower-cased, absent or empty counting as "long".
std::string lowered_length(std::string_view podcast_length) {
  std::string s;
  for (char c : podcast_length)
    s.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return s.empty() ? std::string("long") : s;
}

std::string_view card_kind(std::string_view lowered) {
  return lowered == "short" ? "a Brief audio overview" : "a Deep Dive audio overview";
}

}  // namespace

std::string make_prompt_audio_generate(std::string_view podcast_length, bool panel_already_open) {
  std::string_view setting = generate_setting(podcast_length);
  std::string open_step =
      panel_already_open
          ? "1. The Audio Overview customise panel is already OPEN. Do not close it and do not "
            "click anything outside it.\n"
          : "1. Open the Audio Overview customise panel: in the Studio panel on the right, click "
            "the small pencil or arrow ('Customise') control on the Audio Overview tile. Do not "
            "click the tile's main body, which starts a default audio overview at once.\n";
  std::string length_step =
      podcast_length == "short"
          ? "2. Under Format, choose 'Brief'. Brief has no separate length choice.\n"
          : fmt::format("2. Under Format, choose 'Deep Dive'. Under Length, choose '{}'.\n",
                        podcast_length == "default" ? "Default" : "Longer");
  return fmt::format(
      "You are operating Google NotebookLM in a real browser through screenshots, mouse and "
      "keyboard. Your job is to generate ONE audio overview of the notebook with {}.\n"
      "How to do it:\n"
      "{}{}"
      "3. Leave the other fields (language, focus) as they are, then click the Generate "
      "button ONCE.\n"
      "4. Take a screenshot and confirm that an audio overview is now generating (a progress "
      "or 'Generating' card in the Studio panel).\n"
      "Rules: only touch the Format and Length controls and the Generate button. NEVER click "
      "the body, title or thumbnail of an audio card: that creates a duplicate that cannot be "
      "deleted. Click Generate at most once. Do not type, and do not use the chat.\n"
      "How to answer:\n"
      "- When generation started, reply 'generating'.\n"
      "- If a finished or generating audio overview was already there before you acted, do "
      "not generate another; reply 'abort: audio already present'.\n"
      "- If a click of yours started an audio overview with the default settings by mistake, "
      "reply 'abort: misclick — default audio started'.\n"
      "- If you cannot set the format or find the Generate button, reply 'abort: ' followed "
      "by a short reason on the same line.",
      setting, open_step, length_step);
}

std::string make_prompt_audio_check(std::string_view podcast_length) {
  return fmt::format(
      "You are a READ-ONLY observer of Google NotebookLM in a real browser. Do not click, "
      "type or change anything; only look at the Studio panel on the right.\n"
      "Your job: tell whether the requested audio overview ({}) has finished generating. It "
      "is finished when its card shows a playable audio player (a play button and a duration) "
      "and no progress indicator, spinner or 'Generating' text remains on it.\n"
      "How to answer: reply 'audio complete' only when it is fully finished. Otherwise reply "
      "'still generating', or say what you see; do not write the words 'audio complete' in "
      "that case.",
      card_kind(lowered_length(podcast_length)));
}

std::string make_prompt_audio_download(std::string_view podcast_length,
                                       std::optional<int> target_ordinal) {
  std::string which =
      target_ordinal
          ? fmt::format(
                "Several audio cards are visible: use card number {} counted from the top of the "
                "Studio panel (1 is the topmost) and no other.\n",
                *target_ordinal)
          : std::string("Use the finished audio card in the Studio panel.\n");
  return fmt::format(
      "You are operating Google NotebookLM in a real browser through screenshots, mouse and "
      "keyboard. Your job is to download the finished audio overview ({}) as a file.\n"
      "{}"
      "How to do it:\n"
      "1. Open the card's menu (the three dots on the card), or use its download control if "
      "the player shows one.\n"
      "2. Click 'Download'. The download happens by itself; no file dialog needs handling.\n"
      "3. Take a screenshot to confirm that the menu closed.\n"
      "Rules: stay in this notebook (do not open other pages or tabs); never click Delete, "
      "Regenerate or Generate; never click the card body to play it; do not type.\n"
      "How to answer: reply 'downloaded' when you clicked Download. If there is no finished "
      "audio card or no download option, reply 'abort: ' followed by a short reason on the "
      "same line.",
      card_kind(lowered_length(podcast_length)), which);
}

// --- Lookup by name -----------------------------------------------------------------------

std::optional<std::string_view> prompt_by_name(std::string_view name) {
  static constexpr std::pair<std::string_view, const std::string_view*> kTexts[] = {
      {"PROMPT_ATTACH_PDF", &PROMPT_ATTACH_PDF},
      {"PROMPT_CHATGPT_DEEP_RESEARCH", &PROMPT_CHATGPT_DEEP_RESEARCH},
      {"PROMPT_CHATGPT_DISABLE_DR", &PROMPT_CHATGPT_DISABLE_DR},
      {"PROMPT_CHATGPT_DOWNLOAD_MD", &PROMPT_CHATGPT_DOWNLOAD_MD},
      {"PROMPT_CLAUDE_DEEP_RESEARCH", &PROMPT_CLAUDE_DEEP_RESEARCH},
      {"PROMPT_CLAUDE_DOWNLOAD_MD", &PROMPT_CLAUDE_DOWNLOAD_MD},
      {"PROMPT_CLICK_SEND", &PROMPT_CLICK_SEND},
      {"PROMPT_COPY_ARTIFACT_CHATGPT", &PROMPT_COPY_ARTIFACT_CHATGPT},
      {"PROMPT_COPY_ARTIFACT_CLAUDE", &PROMPT_COPY_ARTIFACT_CLAUDE},
      {"PROMPT_DETECT_CHATGPT_PRO", &PROMPT_DETECT_CHATGPT_PRO},
      {"PROMPT_DETECT_CLAUDE_PRO", &PROMPT_DETECT_CLAUDE_PRO},
      {"PROMPT_DETECT_GEMINI_PRO", &PROMPT_DETECT_GEMINI_PRO},
      {"PROMPT_DIAGNOSE", &PROMPT_DIAGNOSE},
      {"PROMPT_FIX_ISSUE", &PROMPT_FIX_ISSUE},
      {"PROMPT_GEMINI_COPY_CONTENTS", &PROMPT_GEMINI_COPY_CONTENTS},
      {"PROMPT_GEMINI_DEEP_RESEARCH", &PROMPT_GEMINI_DEEP_RESEARCH},
      {"PROMPT_GEMINI_START_RESEARCH", &PROMPT_GEMINI_START_RESEARCH},
      {"PROMPT_NAVIGATE_CLAUDE_FINAL_ARTIFACT", &PROMPT_NAVIGATE_CLAUDE_FINAL_ARTIFACT},
      {"PROMPT_NOTEBOOKLM_RENAME", &PROMPT_NOTEBOOKLM_RENAME},
      {"PROMPT_NOTEBOOKLM_REUPLOAD", &PROMPT_NOTEBOOKLM_REUPLOAD},
      {"PROMPT_NOTEBOOKLM_UPLOAD", &PROMPT_NOTEBOOKLM_UPLOAD},
      {"PROMPT_NOTEBOOKLM_VERIFY_SOURCES", &PROMPT_NOTEBOOKLM_VERIFY_SOURCES},
      {"PROMPT_OPEN_CHATGPT_SOURCE_PANEL", &PROMPT_OPEN_CHATGPT_SOURCE_PANEL},
      {"PROMPT_OPEN_CLAUDE_SOURCE_ARTIFACT", &PROMPT_OPEN_CLAUDE_SOURCE_ARTIFACT},
      {"PROMPT_PUBLISH_CLAUDE", &PROMPT_PUBLISH_CLAUDE},
      {"PROMPT_PUBLISH_CLAUDE_ARTIFACT", &PROMPT_PUBLISH_CLAUDE_ARTIFACT},
      {"PROMPT_SCRAPE_CLAUDE_ARTIFACT_TRACKING", &PROMPT_SCRAPE_CLAUDE_ARTIFACT_TRACKING},
      {"PROMPT_SELECT_PRO", &PROMPT_SELECT_PRO},
      {"PROMPT_SHARE_GEMINI", &PROMPT_SHARE_GEMINI},
      {"PROMPT_SUBMIT_FALLBACK", &PROMPT_SUBMIT_FALLBACK},
      {"PROMPT_VALIDATE_CHATGPT_SETUP", &PROMPT_VALIDATE_CHATGPT_SETUP},
      {"PROMPT_VALIDATE_CLAUDE_SETUP", &PROMPT_VALIDATE_CLAUDE_SETUP},
      {"PROMPT_VALIDATE_GEMINI_SETUP", &PROMPT_VALIDATE_GEMINI_SETUP},
  };
  for (const auto& [key, text] : kTexts) {
    if (key == name) return *text;
  }
  return std::nullopt;
}

}  // namespace zv::outside::prompts
