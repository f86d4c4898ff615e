/*
 * Builds package index documents and serves them over loopback HTTP, together with the archives
 * they list. A project request goes through the base class's serve, so scripted replies win; the
 * fallback then looks for a published archive, next for the plain published version, and ends in a
 * 404. A published archive is held in memory and listed under a URL that leads back to the second
 * route, which counts the downloads. The lock taken here belongs to this class and guards its
 * releases and version; the base class has its own for the script.
 */
#include "peers/package_index_peer.hpp"

#include <openssl/evp.h>
#include <sys/utsname.h>

#include "core/fileio.hpp"

namespace zv::peers {

namespace package_index {

// Builds a document with one wheel, placed both in "urls" and under the version in "releases".
// Size and digests are fixed values that describe no real bytes, so a caller that serves an
// archive must replace both entries.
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

// The machine part comes from uname, so the name changes with the host: project "app", version
// "1.2.0" on an x86_64 machine gives "app-1.2.0-linux-x86_64.tar.gz".
std::string archive_filename(const std::string& project, const std::string& version) {
  utsname u{};
  ::uname(&u);
  return project + "-" + version + "-linux-" + u.machine + ".tar.gz";
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  // Each byte gives two digits, high half first: 0xa7 becomes "a7". The 32 bytes of a SHA-256 make
  // 64 characters.
  for (unsigned int i = 0; i < len; ++i) {
    s += hex[md[i] >> 4];
    s += hex[md[i] & 15];
  }
  return s;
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
                       // Runs only when no scripted reply, rule or default answered. The base
                       // class calls it without holding its own lock.
                       std::lock_guard lk(mu_);
                       if (auto it = releases_.find(name); it != releases_.end()) {
                         const Release& r = it->second;
                         // The document starts from the fixed wheel; both places that list it are
                         // then overwritten, so the client sees the archive alone, with its true
                         // size.
                         Record doc = package_index::project_document(name, r.version);
                         Record file = {{"filename", r.filename},
                                        {"packagetype", "linux_tar"},
                                        {"size", r.bytes.size()},
                                        {"url", url() + "/files/" + r.filename},
                                        {"digests", {{"sha256", r.sha256}}},
                                        {"yanked", false}};
                         doc["urls"] = Record::array({file});
                         doc["releases"][r.version] = Record::array({file});
                         return Reply{200, core::dumps_compact(doc)};
                       }
                       return published_.empty() ? package_index::not_found()
                                                 : package_index::project(name, published_);
                     });
               });
  // This route does not go through serve: a download is not recorded as a request and uses up no
  // scripted reply.
  server().Get(R"(/files/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu_);
    for (auto& [project, r] : releases_) {
      if (r.filename == req.matches[1]) {
        ++r.downloads;
        res.set_content(r.bytes, "application/gzip");
        return;
      }
    }
    res.status = 404;
    res.set_content(R"({"message": "Not Found"})", "application/json");
  });
  // Both routes are registered before the server starts, so no request can arrive ahead of its
  // handler.
  start();
}

void PackageIndexPeer::publish_archive(const std::string& project, const std::string& version,
                                       const std::filesystem::path& archive, std::string digest) {
  Release r;
  r.version = version;
  r.filename = package_index::archive_filename(project, version);
  // When the file gives no content, the release is published with empty bytes. Reading and hashing
  // happen before the lock is taken, so requests are not held up by them.
  r.bytes = core::read_file(archive).value_or("");
  r.sha256 = digest.empty() ? package_index::sha256_hex(r.bytes) : std::move(digest);
  std::lock_guard lk(mu_);
  // Replaces an earlier release of the project as a whole, which also sets its download count back
  // to 0.
  releases_[project] = std::move(r);
}

int PackageIndexPeer::downloads(const std::string& project) {
  std::lock_guard lk(mu_);
  auto it = releases_.find(project);
  return it == releases_.end() ? 0 : it->second.downloads;
}

void PackageIndexPeer::publish(std::string version) {
  std::lock_guard lk(mu_);
  published_ = std::move(version);
}

}  // namespace zv::peers
