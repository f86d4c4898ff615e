// Installs report extraction's functions in the browser layer's hook table.
#pragma once

namespace zv::phases {

// Sets the conversion, the selector route and the Claude artifact publishing of
// browser::ExtractionHooks, keeping the table's other members.
void install_extraction_hooks();

}  // namespace zv::phases
