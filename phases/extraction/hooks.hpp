// Installs report extraction's functions in the browser layer's hook table.
#pragma once

namespace zv::phases {

// Sets the conversion and the selector route of browser::ExtractionHooks, keeping the
// table's other members.
void install_extraction_hooks();

}  // namespace zv::phases
