/*
 * Reduces the URLs carried by events to a short list of distinct host names. For each event the
 * candidate URLs are gathered first, then each passes through _narration_host and the denylist,
 * and the scan stops once the limit is reached.
 */
#include "phases/narrator/hosts.hpp"

#include <algorithm>
#include <set>

#include "core/url.hpp"

namespace zv::phases {

bool _host_denied(std::string_view host) {
  return std::find(_HOST_DENYLIST.begin(), _HOST_DENYLIST.end(), host) != _HOST_DENYLIST.end();
}

std::string _narration_host(std::string_view url) {
  try {
    std::string host = core::url_hostname(url).value_or(std::string());
    // Removed before the denylist test, which compares whole names and would miss a listed host
    // with this prefix.
    if (host.starts_with("www.")) host.erase(0, 4);
    return host;
  } catch (...) {
    return {};
  }
}

std::vector<std::string> _extract_top_hosts(const std::vector<Record>& events, size_t limit) {
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (const auto& e : events) {
    const Record d = (e.is_object() && core::truthy(e, "data") && e["data"].is_object())
                         ? e["data"]
                         : Record::object();
    std::vector<const Record*> candidates;
    // The Record() branch makes the whole expression a temporary copy, which this reference keeps
    // alive until the iteration ends, so the pointers in candidates stay valid.
    const Record& urls = core::truthy(d, "source_urls") ? d["source_urls"]
                         : d.contains("sourceUrls")     ? d["sourceUrls"]
                                                        : Record();
    if (urls.is_array())
      for (const auto& u : urls) candidates.push_back(&u);
    if (e.is_object() && e.value("type", Record()) == "link_extracted" && core::truthy(d, "url"))
      candidates.push_back(&d["url"]);
    for (const Record* c : candidates) {
      if (!c->is_string()) continue;
      std::string host = _narration_host(c->get_ref<const std::string&>());
      if (host.empty() || _host_denied(host) || taken.contains(host)) continue;
      taken.insert(host);
      out.push_back(std::move(host));
      if (out.size() >= limit) return out;
    }
  }
  return out;
}

}  // namespace zv::phases
