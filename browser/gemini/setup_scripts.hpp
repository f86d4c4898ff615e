// The page scripts of Gemini's Deep Research set-up: the model menu and its thinking level,
// and the ways to the Deep Research switch ("+" menu, More tools, Tools menu, direct pill,
// model dropdown). The row-picking scripts consider only rows inside an open menu (an
// ancestor-or-self matching `_GEMINI_MENU_SCOPE`), so a sidebar conversation whose title names
// a model or a tool is never taken for a menu row.
#pragma once

#include <string>

namespace zv::browser::gemini {

// The containers an open menu's rows live in.
extern const std::string _GEMINI_MENU_SCOPE;

// --- model pick and thinking level ---------------------------------------------------------

// No argument: clicks the model-menu button; true when it clicked one.
extern const std::string _GEMINI_OPEN_MENU_JS;
// Family word: the shortest shown button outside menus naming the family (the trigger), or "".
extern const std::string _GEMINI_TRIGGER_TEXT_JS;
// {below, doClick, pin, fam, reject, triggerText}: ranks the menu's family rows and clicks the
// best; {pick, version, clicked}.
extern const std::string _GEMINI_FLASH_RANK_JS;
// No argument: clicks the mode button; true when it did.
extern const std::string _GEMINI_REOPEN_JS;
// No argument: hovers and clicks a "Thinking level" row; true when it did.
extern const std::string _GEMINI_CLICK_TL_JS;
// Thinking word: clicks a direct thinking row of an open menu; its text (first 40) or "".
extern const std::string _GEMINI_CLICK_DIRECT_EXT_JS;
// Thinking word: clicks the thinking submenu's row; its text (first 40) or "".
extern const std::string _GEMINI_CLICK_EXT_RADIO_JS;
// Picked text: hovers the picked model row; its text (first 40) or "".
extern const std::string _GEMINI_HOVER_PICKED_ROW_JS;
// No argument: {openMenus, rows: [{t, hp, ex, ck}]} of the shown menu rows (at most 20).
extern const std::string _GEMINI_MENU_DUMP_JS;
// No argument: the mode button's aria-label, a space and its text, trimmed; "" without one.
extern const std::string _GEMINI_READ_MODE_JS;
// No argument: the mode button's trimmed text, or "".
extern const std::string _GEMINI_READ_TRIGGER_JS;

// --- the Deep Research switch --------------------------------------------------------------

// No argument: stamps at most five "+" candidates beside the composer with
// `data-vx-plus-cand` ("0" the best); the number stamped.
extern const std::string _GEMINI_STAMP_PLUS_JS;
// No argument: the number of shown menus, listboxes, menu items and options.
extern const std::string _GEMINI_COUNT_VISIBLE_MENUS_JS;
// Index: DOM-clicks the candidate stamped with it; true when there was one.
extern const std::string _GEMINI_CLICK_PLUS_CAND_JS;
// Count before: true when more menus show now, or a candidate reads aria-expanded="true".
extern const std::string _GEMINI_MENU_OPENED_JS;
// No argument: removes every candidate stamp.
extern const std::string _GEMINI_UNSTAMP_PLUS_JS;
// No argument: DOM-clicks an open menu's "Deep research" row; true when it did.
extern const std::string _GEMINI_DR_ITEM_JS;
// No argument: DOM-clicks an open menu's "More tools" row; true when it did.
extern const std::string _GEMINI_MORE_TOOLS_JS;
// No argument: DOM-clicks the Tools button; true when it did.
extern const std::string _GEMINI_TOOLS_BUTTON_JS;
// No argument: DOM-clicks a "Deep research" pill anywhere on the page; true when it did.
extern const std::string _GEMINI_DIRECT_PILL_JS;
// No argument: DOM-clicks an open dropdown's row naming Deep Research (rendered or not).
extern const std::string _GEMINI_DROPDOWN_ITEM_JS;
// No argument: DOM-clicks the shown "Deep research" pill to arm it; true when it did.
extern const std::string _GEMINI_ARM_PILL_JS;

}  // namespace zv::browser::gemini
