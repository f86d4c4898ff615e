#include "core/lazy_module.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/paths.hpp"

namespace {

std::mutex g_mu;
// The load error of each module that failed, and the one the throwing function below reports
// on the thread whose call it replaces.
std::map<const zv_lazy_module*, std::string> g_errors;
thread_local std::string t_error;

[[noreturn]] void throw_load_error() { throw std::runtime_error(t_error); }

// Under g_mu: opens the module and fills its slots; on failure records why.
void load_locked(zv_lazy_module& m) {
  if (m.state != 0) return;
  std::string path = m.system ? m.file : (zv::core::_main_module_dir() / m.file).string();
  auto fail = [&](const std::string& why) {
    g_errors[&m] = std::string(m.what) + " (" + path + ") could not be loaded: " + why;
    m.state = 2;
  };
  ::dlerror();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* e = ::dlerror();
    return fail(e ? e : "cannot open the file");
  }
  std::vector<void*> found(m.count);
  for (unsigned long i = 0; i < m.count; ++i) {
    found[i] = ::dlsym(handle, m.names[i]);
    if (found[i] == nullptr) return fail(std::string("it has no function ") + m.names[i]);
  }
  // Other threads may be jumping through the slots meanwhile: each one is replaced whole.
  for (unsigned long i = 0; i < m.count; ++i)
    __atomic_store_n(&m.slots[i], found[i], __ATOMIC_RELEASE);
  m.state = 1;
}

}  // namespace

extern "C" void* zv_lazy_bind(zv_lazy_module* module, unsigned long index) noexcept {
  try {
    std::lock_guard lk(g_mu);
    load_locked(*module);
    if (module->state == 1) return module->slots[index];
    t_error = g_errors[module];
  } catch (const std::exception& e) {
    t_error = std::string(module->what) + " could not be loaded: " + e.what();
  }
  return reinterpret_cast<void*>(&throw_load_error);
}

namespace zv::core {

void load_lazy_module(zv_lazy_module& module) {
  std::lock_guard lk(g_mu);
  load_locked(module);
  if (module.state != 1) throw std::runtime_error(g_errors[&module]);
}

}  // namespace zv::core
