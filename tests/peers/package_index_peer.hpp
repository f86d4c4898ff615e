// Loopback stand-in for the public package index's JSON API: GET /pypi/{project}/json answers
// with the project document ({info, last_serial, releases, urls, vulnerabilities}); an
// unknown project gets the index's 404 {"message": "Not Found"}. Each request takes the next
// scripted reply; with none queued the peer publishes `published` (if set).
#pragma once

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

 private:
  std::mutex mu_;
  std::string published_;
};

namespace package_index {

// The project document of `project` whose newest release is `version`.
Record project_document(const std::string& project, const std::string& version);
Reply project(const std::string& project, const std::string& version);
// 404 {"message": "Not Found"}.
Reply not_found();

}  // namespace package_index

}  // namespace zv::peers
