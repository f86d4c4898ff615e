// Firebase Storage's REST API: simple uploads, object metadata and downloads, authenticated
// with a Firebase ID token ("Authorization: Firebase <token>"). Files are streamed, never held
// in memory whole. Honours FIREBASE_STORAGE_EMULATOR_HOST. Blocking.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "firebase/rest.hpp"
#include "core/record.hpp"

namespace zv::firebase {

// An object's metadata as the service reports it.
struct StorageObject {
  std::string name;
  std::string bucket;
  std::string content_type;
  std::int64_t size = 0;
  std::string md5_hash;  // Base64 of the MD5 digest
  std::string generation;
  // The download tokens (the service's comma-separated list, split and trimmed; may be empty).
  std::vector<std::string> download_tokens;
  Record raw = Record::object();  // the whole answer
};

struct StorageRestOptions {
  std::string bucket;
  std::string base_url;  // service address; empty: storage_rest_base() at each call
  std::chrono::milliseconds upload_timeout{120000};
  std::chrono::milliseconds download_timeout{60000};
  std::chrono::milliseconds metadata_timeout{10000};
};

// An object name percent-encoded as one path segment: every byte but ASCII letters, digits
// and "-", ".", "_", "~" as %XX, so "/" becomes %2F.
std::string encode_object_name(std::string_view name);

class StorageRest {
 public:
  explicit StorageRest(StorageRestOptions options);

  // base/v0/b/<bucket>/o/<encoded name>
  std::string object_url(std::string_view name) const;
  // The public download address: object_url?alt=media&token=<token>; it needs no
  // Authorization header.
  std::string download_url(std::string_view name, std::string_view download_token) const;

  // Uploads the file's bytes as the object `name` (one request, "uploadType=media").
  RestResult<StorageObject> upload_file(std::string_view name, const std::filesystem::path& file,
                                        std::string_view content_type,
                                        std::string_view id_token) const;
  RestResult<StorageObject> upload_bytes(std::string_view name, std::string bytes,
                                         std::string_view content_type,
                                         std::string_view id_token) const;

  RestResult<StorageObject> metadata(std::string_view name, std::string_view id_token) const;

  // Writes the object's bytes to `dest` (created or truncated once the service answers 200;
  // folders are not created). A destination that cannot be written, or a transfer cut short
  // after the answer began, is a Local failure carrying http_status 200; an error answer
  // leaves `dest` untouched. An empty token sends no Authorization header.
  RestResult<std::int64_t> download_to_file(std::string_view name,
                                            const std::filesystem::path& dest,
                                            std::string_view id_token) const;

 private:
  std::string base() const;
  RestResult<StorageObject> upload(std::string_view name, core::HttpRequest req,
                                   std::string_view content_type, std::string_view id_token) const;
  StorageRestOptions options_;
};

}  // namespace zv::firebase
