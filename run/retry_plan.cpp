#include "run/retry_plan.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "cdp/errors.hpp"
#include "core/login_marker.hpp"
#include "core/text.hpp"
#include "run/checkpoint.hpp"
#include "run/hand_over.hpp"

namespace zv::run {

namespace fs = std::filesystem;

namespace {

std::string type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace

bool _is_browser_close_error(const std::exception& e) {
  if (dynamic_cast<const cdp::TargetClosedError*>(&e) != nullptr) return true;
  const std::string text = core::to_lower_ascii(e.what());
  for (const char* part : {"target page", "page, context", "context or browser has been closed",
                           "browser has been closed", "bring_to_front"})
    if (text.find(part) != std::string::npos) return true;
  return core::to_lower_ascii(type_name(typeid(e))).find("targetclosed") != std::string::npos;
}

bool _is_browser_close_error(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return _is_browser_close_error(ex);
  } catch (...) {
    return false;
  }
}

AutoRetryPlan _plan_pipeline_auto_retry(const std::optional<fs::path>& queue_dir,
                                        const std::optional<fs::path>& resume_folder,
                                        const std::string& failure_kind, int crash_count) {
  const bool crash = failure_kind == "browser_crash";
  const AutoRetryPlan refuse{false, 0, crash};
  if (!queue_dir || queue_dir->empty()) return refuse;
  const bool budget_left = crash_count < BROWSER_CRASH_MAX_RETRIES;
  const bool fresh = !resume_folder || resume_folder->empty();
  if (!fresh && !(crash && budget_left)) return refuse;
  const std::string status = delivery_status(*queue_dir);
  if (delivered_or_handing_over(status) || status == "stopped" || status == "paused") return refuse;
  std::error_code ec;
  if (fs::exists(*queue_dir / ".stop", ec) || fs::exists(*queue_dir / ".pause", ec)) return refuse;
  if (core::_login_interrupt_active()) return refuse;
  const int phase = detect_resume_phase(*queue_dir).first;
  const bool will = (phase > 1 && phase <= 4) || (crash && phase >= 0 && phase <= 4);
  return {will, phase, crash};
}

}  // namespace zv::run
