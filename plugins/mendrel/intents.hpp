// The intent contracts: the nine built-in ones and the operator's manifest that may replace
// them whole.
#pragma once

#include <string>
#include <vector>

#include "core/plugin_api.hpp"

namespace zv::mendrel {

const std::vector<std::string>& PLATFORMS();
const std::vector<std::string>& INTENT_TYPES();
const std::vector<std::string>& KNOWN_TIERS();

// The built-in table, keyed "platform.intent_id".
const Record& _INTENTS();

// Gives `manifest` back unchanged when every member is a valid contract; otherwise throws
// std::invalid_argument naming the first violation in file order.
const Record& _validate_intents(const Record& manifest);

// A fresh copy of the manifest's contracts when it is valid, else of the built-in table (one
// warning unless the file is simply missing). Never throws.
Record load_intents();

}  // namespace zv::mendrel
