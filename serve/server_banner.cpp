// The worker's console banner: who and which device, where the API listens, then how to stop
// it and what to do next. Plain prints (no log stamps); colour only on a colour terminal.
#include <cstdio>
#include <string>

#include "core/console.hpp"
#include "core/context_strip.hpp"
#include "core/record_fields.hpp"
#include "core/text.hpp"
#include "core/worker.hpp"
#include "serve/heartbeat.hpp"
#include "serve/server.hpp"

namespace zv::serve::detail {

namespace {
void line(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
}
}  // namespace

void banner_first_half_with(int port, const std::string& paired_uid, const std::string& device_id,
                            const Record& meta, const std::string& battery) {
  using core::_BOLD, core::_DIM, core::_OK, core::_c;
  const std::string email = core::text_at(meta, "ownerEmail");
  const std::string name = core::text_at(meta, "ownerDisplayName");
  std::string paired_val;
  if (!name.empty() && !email.empty())
    paired_val = _c(_BOLD, name) + "  " + _c(_DIM, "(" + email + ")");
  else if (!email.empty())
    paired_val = _c(_BOLD, email);
  else if (!paired_uid.empty())
    paired_val = _c(_DIM, core::cut_chars(paired_uid, 8) + "…");
  else
    paired_val = _c(_DIM, "(not paired)");

  std::string device_name;
  for (const char* key : {"name", "machineName", "hostname"})
    if (device_name.empty()) device_name = core::text_at(meta, key);
  if (device_name.empty()) device_name = device_id.empty() ? "(none)" : core::cut_chars(device_id, 8) + "…";
  const std::string os = core::text_at(meta, "os");
  std::string device_val;
  if (!device_id.empty() && !os.empty())
    device_val = _c(_BOLD, device_name) + "  " + _c(_DIM, "(" + os + ")") + "  " + _c(_OK, "(active)");
  else if (!device_id.empty())
    device_val = _c(_BOLD, device_name) + "  " + _c(_OK, "(active)");
  else
    device_val = _c(_DIM, "(none)");

  core::ContextRows rows{{"Paired to", paired_val},
                         {"Device", device_val},
                         {"Local API", _c(_BOLD, "http://localhost:" + std::to_string(port))},
                         {"Heartbeat", _c(_BOLD, std::to_string(HEARTBEAT_INTERVAL_SEC) + "s cadence")}};
  if (!battery.empty()) rows.emplace_back("Power", _c(_DIM, battery));
  core::_render_context_strip(rows);
  std::fflush(stdout);
}

void banner_second_half_with(bool paired, bool supervised) {
  using core::_BOLD, core::_ACCENT, core::_DIM, core::_WARN, core::_c;
  const std::string prog(core::_CHECKOUT_INVOCATION);
  line("");
  line("  " + _c(_BOLD + _ACCENT, "  Listening for pipeline jobs.") + "  " + _c(_DIM, "Keep this terminal open."));
  line("");
  line("  " + _c(_DIM, "Stop:") + "  " + _c(_BOLD, "Ctrl+C"));
  if (paired) {
    if (supervised)
      core::_render_next_actions({{prog + " --retire", "disable On Startup"},
                                  {prog + " --unpair", "fully disconnect this machine"}});
    else
      core::_render_next_actions({{prog + " --resurrect", "enable On Startup (auto-start in background)"},
                                  {prog + " --unpair", "fully disconnect this machine"}});
  } else {
    line("");
    line("  " + _c(_WARN, "⚠") + "  Not paired yet — jobs will be ignored until this machine is paired.");
    core::_render_next_actions({{prog + " --pair", "pair this machine to your account"}});
  }
  std::fflush(stdout);
}

}  // namespace zv::serve::detail
