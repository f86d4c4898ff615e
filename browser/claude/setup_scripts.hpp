// The page scripts of Claude's set-up. The segment and model half: the Chat segment, the model
// trigger, the popover opener, the row picker and the newer-model probe; visible means at least
// one client rectangle, outside popovers means no ancestor-or-self matching [role="menu"],
// [role="listbox"], [role="dialog"], and versions parse family first ("Opus 5"), then number
// first ("5 Opus"). The effort and tools half: the Effort row, the Thinking switch, the Max
// row, the composer's "+" and its button dump, the Research tool. Texts compare collapsed,
// trimmed and lower-cased.
#pragma once

#include <string>

namespace zv::browser::claude {

// No argument: "already-chat", "clicked-chat" (it clicked the Chat segment) or "no-toggle".
extern const std::string _CLAUDE_ENSURE_CHAT_JS;
// No argument: "chat", "cowork" or "no-toggle".
extern const std::string _CLAUDE_VERIFY_CHAT_JS;
// {effortWord, fam}: {ver, fam, trigger_text, effort} of the model trigger; upsell chips never
// count, a version-less family word only from a model control.
extern const std::string _CLAUDE_TRIGGER_READ_JS;
// Family: clicks the model trigger among the visible buttons outside popovers, upsell chips
// skipped: the first naming the family with a version or as a model control, else one naming
// another model, else any naming the family; true when it clicked one.
extern const std::string _CLAUDE_OPEN_POPOVER_JS;
// {pin, below, fam, triggerText}: clicks the best family row inside a visible menu, listbox or
// dialog; {label, version}, or null when no popover shows or no row qualifies.
extern const std::string _CLAUDE_PICK_OPUS_JS;
// {fam}: {menu, n, highest} of the open popovers' versioned family rows; clicks nothing.
extern const std::string _CLAUDE_PROBE_OPUS_JS;

// {attr, value}: removes `attr` everywhere, then sets it to `value` on the first rendered menu
// item, button, option or list item whose text is or starts with "effort"; true when marked.
extern const std::string _CLAUDE_EFFORT_ROW_JS;
// No argument: {found: false}, or {found: true, toggled} after switching an off Thinking toggle
// on (toggled false: it was on and was left alone).
extern const std::string _CLAUDE_THINKING_TOGGLE_JS;
// No argument: clicks the rendered row reading exactly "max" (else "max effort") unless it is
// selected; "max", "max (already)", or null without such a row.
extern const std::string _CLAUDE_MAX_PICK_JS;
// No argument: clicks the composer's tools button (the first menu button near the composer
// that is neither the model selector nor Send, else an attach/tool/add/plus/upload/more
// button or a "+"); its label cut to 40, or null (no composer: nothing is clicked).
extern const std::string _CLAUDE_COMPOSER_PLUS_JS;
// No argument: up to 25 {al, t, pop, tid} of the shown buttons near the composer (of the whole
// body when there is no composer).
extern const std::string _CLAUDE_COMPOSER_BUTTONS_JS;
// No argument: switches the Research tool of the open tools menu on unless it reads on; true
// when the tool was found. Navigation rows (history, projects, settings, ...) are never
// pressed. The state is read once, before the click.
extern const std::string _CLAUDE_RESEARCH_TOGGLE_JS;

}  // namespace zv::browser::claude
