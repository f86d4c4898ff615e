#include "peers/package_index_peer.hpp"

namespace zv::peers {

namespace package_index {

Record project_document(const std::string& project, const std::string& version) {
  Record file = {
      {"comment_text", ""},
      {"digests",
       {{"blake2b_256", "5c1f0e8a3b"},
        {"md5", "9e107d9d372bb6826bd81d3542a419d6"},
        {"sha256", "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"}}},
      {"filename", project + "-" + version + "-py3-none-any.whl"},
      {"packagetype", "bdist_wheel"},
      {"python_version", "py3"},
      {"requires_python", ">=3.10"},
      {"size", 1843200},
      {"upload_time", "2026-12-01T09:12:44"},
      {"upload_time_iso_8601", "2026-12-01T09:12:44.123456Z"},
      {"yanked", false},
      {"yanked_reason", nullptr},
  };
  Record info = {
      {"author", ""},
      {"classifiers", Record::array({"Programming Language :: Python :: 3"})},
      {"description_content_type", "text/markdown"},
      {"home_page", ""},
      {"license", "Proprietary"},
      {"name", project},
      {"package_url", "/project/" + project + "/"},
      {"project_url", "/project/" + project + "/"},
      {"release_url", "/project/" + project + "/" + version + "/"},
      {"requires_dist", Record::array()},
      {"requires_python", ">=3.10"},
      {"summary", "Device backend"},
      {"version", version},
      {"yanked", false},
      {"yanked_reason", nullptr},
  };
  return Record{
      {"info", info},
      {"last_serial", 26011234},
      {"releases", Record{{version, Record::array({file})}}},
      {"urls", Record::array({file})},
      {"vulnerabilities", Record::array()},
  };
}

Reply project(const std::string& name, const std::string& version) {
  return Reply{200, core::dumps_compact(project_document(name, version))};
}

Reply not_found() { return Reply{404, R"({"message": "Not Found"})"}; }

}  // namespace package_index

PackageIndexPeer::PackageIndexPeer() {
  server().Get(R"(/pypi/([^/]+)/json)",
               [this](const httplib::Request& req, httplib::Response& res) {
                 std::string name = req.matches[1];
                 serve(
                     req, res, [](RecordedRequest&) {},
                     [](const RecordedRequest&) { return std::optional<Reply>(); },
                     [this, name]() {
                       std::lock_guard lk(mu_);
                       return published_.empty() ? package_index::not_found()
                                                 : package_index::project(name, published_);
                     });
               });
  start();
}

void PackageIndexPeer::publish(std::string version) {
  std::lock_guard lk(mu_);
  published_ = std::move(version);
}

}  // namespace zv::peers
