/*
 * Fills @@name@@ markers in page scripts from one constant table, and recognises the Deep Research
 * frame by two of the same constants. The table is constexpr, so a global in another file may call
 * `with_hosts` during its own initialisation.
 */
#include "browser/hosts.hpp"

#include <stdexcept>

#include "core/record.hpp"

namespace zv::browser {

namespace {

constexpr HostEntry kHosts[] = {
    {"chatgpt_host", hosts::chatgpt},
    {"chatgpt_company", hosts::chatgpt_company},
    {"chatgpt_old_host", hosts::chatgpt_old},
    {"chatgpt_sandbox_label", hosts::chatgpt_sandbox_label},
    {"chatgpt_dr_connector", hosts::chatgpt_dr_connector},
    {"gemini_host", hosts::gemini},
    {"gemini_app_path", hosts::gemini_app_path},
    {"google_signin_host", hosts::google_signin},
    {"claude_host", hosts::claude},
    {"claude_company", hosts::claude_company},
    {"claude_publish_host", hosts::claude_publish},
    {"claude_maker", hosts::claude_maker},
};

}  // namespace

std::span<const HostEntry> host_table() { return kHosts; }

// One pass over the script: plain text up to a marker is copied, then the quoted value, which is
// not scanned again. `h === @@claude_maker@@` becomes `h === "anthropic"`, so a script must not
// put its own quotes round a marker.
std::string with_hosts(std::string_view script) {
  std::string out;
  out.reserve(script.size());
  size_t i = 0;
  while (i < script.size()) {
    auto open = script.find("@@", i);
    if (open == std::string_view::npos) break;
    auto close = script.find("@@", open + 2);
    if (close == std::string_view::npos) throw std::logic_error("unclosed @@ in a page script");
    auto name = script.substr(open + 2, close - open - 2);
    const HostEntry* hit = nullptr;
    for (auto& e : kHosts)
      if (e.name == name) hit = &e;
    if (!hit) throw std::logic_error("page script names an unknown host: " + std::string(name));
    out.append(script.substr(i, open - i));
    out += Record(std::string(hit->value)).dump();
    i = close + 2;
  }
  // Copies what follows the last marker, or the whole script when it has none.
  out.append(script.substr(i));
  return out;
}

// The search is case-sensitive, hence the lower-cased address.
bool is_deep_research_frame_url(std::string_view lower_url) {
  return lower_url.find(hosts::chatgpt_dr_connector) != std::string_view::npos ||
         lower_url.find(hosts::chatgpt_sandbox_label) != std::string_view::npos;
}

}  // namespace zv::browser
