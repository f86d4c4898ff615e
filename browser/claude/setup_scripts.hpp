// The page scripts of Claude's set-up that read and set the composer's segment and model: the
// Chat segment, the model trigger, the popover opener, the row picker and the newer-model
// probe. Visible means at least one client rectangle; outside popovers means no ancestor-or-self
// matching [role="menu"], [role="listbox"], [role="dialog"]. Versions parse family first
// ("Opus 5"), then number first ("5 Opus").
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
// Family: clicks the model trigger (the first visible button outside popovers naming the
// family, else one naming another model), skipping upsell chips; true when it clicked one.
extern const std::string _CLAUDE_OPEN_POPOVER_JS;
// {pin, below, fam, triggerText}: clicks the best family row inside a visible menu, listbox or
// dialog; {label, version}, or null when no popover shows or no row qualifies.
extern const std::string _CLAUDE_PICK_OPUS_JS;
// {fam}: {menu, n, highest} of the open popovers' versioned family rows; clicks nothing.
extern const std::string _CLAUDE_PROBE_OPUS_JS;

}  // namespace zv::browser::claude
