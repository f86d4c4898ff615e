// Loopback stand-in for the public package index's JSON API: GET /pypi/{project}/json answers
// with the project document ({info, last_serial, releases, urls, vulnerabilities}); an
// unknown project gets the index's 404 {"message": "Not Found"}. Each request takes the next
// scripted reply; with none queued the peer publishes `published` (if set). Archives published
// for a project are listed in its document's "urls" (filename, url, digests.sha256) and served
// at GET /files/{filename}.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "peers/scripted_peer.hpp"

namespace zv::peers {

class PackageIndexPeer : public ScriptedPeer {
 public:
  // Starts serving on 127.0.0.1 at once.
  PackageIndexPeer();
  // The version answered when no reply is queued (empty: the project is unknown, 404).
  void publish(std::string version);
  // Publishes the bytes of `archive` as `project`'s newest release `version`, named
  // <project>-<version>-linux-<machine>.tar.gz and listed with their sha256, or with `digest`
  // when one is given (a digest that does not match). Wins over `publish` for that project.
  void publish_archive(const std::string& project, const std::string& version,
                       const std::filesystem::path& archive, std::string digest = "");
  // How many times a published archive was downloaded.
  int downloads(const std::string& project);

 private:
  struct Release {
    std::string version, filename, bytes, sha256;
    int downloads = 0;
  };
  std::mutex mu_;
  std::string published_;
  std::map<std::string, Release> releases_;  // by project
};

namespace package_index {

// The project document of `project` whose newest release is `version`.
Record project_document(const std::string& project, const std::string& version);
Reply project(const std::string& project, const std::string& version);
// The archive name the installer looks for on this machine.
std::string archive_filename(const std::string& project, const std::string& version);
// The hex SHA-256 of `bytes`.
std::string sha256_hex(const std::string& bytes);
// 404 {"message": "Not Found"}.
Reply not_found();

}  // namespace package_index

}  // namespace zv::peers
