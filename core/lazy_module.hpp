// Modules loaded on first use: a library beside the main module (or an outside library) that the
// program does not link, so that starting the program does not map it and what it brings. Calls
// into it go through stubs made at build time (zv_lazy_stubs in cmake/zv.cmake); the first call
// through any of them opens the library, looks up every function the stubs stand for and fills
// their slots, and from then on a stub is one indirect jump. When the library cannot be opened or
// lacks one of the functions, that call, and every later one, throws std::runtime_error naming the
// library and the loader's reason.
#pragma once

extern "C" {

// One module, as its generated stubs describe it.
struct zv_lazy_module {
  const char* file;          // file name, in the folder of the main module
  const char* what;          // what it is, for the error ("the Firestore client")
  int system;                // 1: an outside library, `file` its SONAME for the loader to find
  unsigned long count;       // number of stubs
  const char* const* names;  // the functions' symbol names, one a stub
  void** slots;              // where each stub jumps
  int state;                 // 0 not tried yet, 1 loaded, 2 failed (under the module lock)
};

// Called by a stub's first call: loads the module if no call has yet, and returns the function
// for stub `index`, or a function that throws the load error.
void* zv_lazy_bind(zv_lazy_module* module, unsigned long index) noexcept;
}

namespace zv::core {

// Loads the module now, as a first call would; throws std::runtime_error when it cannot.
void load_lazy_module(zv_lazy_module& module);

}  // namespace zv::core
