/*
 * Builds the HTTP requests for storing, describing and fetching objects, and turns each result
 * into a value or a RestError. Both public uploads only fill in a request body and then meet in
 * upload(), which adds the address, headers and timeout. Upload and metadata answers pass through
 * object_result, while a download goes chunk by chunk through a sink and is judged after the
 * request returns. The ID token goes along as a secret wherever an error is built from the result.
 */
#include "firebase/storage_rest.hpp"

#include <cstdio>
#include <memory>

#include "core/http.hpp"
#include "core/record_fields.hpp"
#include "core/text.hpp"

namespace zv::firebase {

namespace {

StorageObject object_from(const Record& body) {
  StorageObject obj;
  auto text = [&](const char* key) { return core::text_at(body, key); };
  obj.name = text("name");
  obj.bucket = text("bucket");
  obj.content_type = text("contentType");
  obj.md5_hash = text("md5Hash");
  obj.generation = text("generation");
  // The size may come as a JSON integer or as decimal text, so "1024" and 1024 both give 1024.
  // Text that stoll refuses gives 0, the same as a missing size.
  if (auto it = body.find("size"); it != body.end()) {
    if (it->is_number_integer()) {
      obj.size = it->get<std::int64_t>();
    } else if (it->is_string()) {
      try {
        obj.size = std::stoll(it->get<std::string>());
      } catch (...) {
        obj.size = 0;
      }
    }
  }
  std::string tokens = text("downloadTokens");
  // The last token has no comma, so the end of the text stands in for one, and at = comma + 1 then
  // passes the size and ends the loop. "a, b" yields "a" from 0 to 1 and "b" from 2 to 4, then
  // stops at 5. Empty text makes one pass and adds nothing.
  for (size_t at = 0; at <= tokens.size();) {
    size_t comma = tokens.find(',', at);
    if (comma == std::string::npos) comma = tokens.size();
    std::string token = core::strip(std::string_view(tokens).substr(at, comma - at));
    if (!token.empty()) obj.download_tokens.push_back(std::move(token));
    at = comma + 1;
  }
  obj.raw = body;
  return obj;
}

RestResult<StorageObject> object_result(const core::HttpResult& res,
                                        const std::vector<std::string>& secrets) {
  if (!res.response || res.response->status != 200) return detail::error_from(res, secrets);
  auto body = core::parse_record(res.response->body);
  if (!body || !body->is_object()) {
    // A 200 whose body is not an object still counts as a failure. The error is built from the
    // result first, then its status and message are replaced.
    RestError err = detail::error_from(res, secrets);
    err.status = "INTERNAL";
    err.message = "the answer is not a JSON object";
    return err;
  }
  return object_from(*body);
}

}  // namespace

std::string encode_object_name(std::string_view name) { return core::url_encode(name); }

StorageRest::StorageRest(StorageRestOptions options) : options_(std::move(options)) {}

std::string StorageRest::base() const { return rest_base(options_.base_url, &storage_rest_base); }

std::string StorageRest::object_url(std::string_view name) const {
  return base() + "/v0/b/" + core::url_encode(options_.bucket) + "/o/" + encode_object_name(name);
}

std::string StorageRest::download_url(std::string_view name,
                                      std::string_view download_token) const {
  // The token is encoded as well, since a raw "&" or "+" in it would change the meaning of the
  // query.
  return object_url(name) + "?alt=media&token=" + core::url_encode(download_token);
}

// Expects a request whose body is already set, and overwrites its method, address and timeout. The
// object name travels in the query here, not in the path as in object_url.
RestResult<StorageObject> StorageRest::upload(std::string_view name, core::HttpRequest req,
                                              std::string_view content_type,
                                              std::string_view id_token) const {
  req.method = "POST";
  req.url = base() + "/v0/b/" + core::url_encode(options_.bucket) +
            "/o?uploadType=media&name=" + encode_object_name(name);
  req.timeout = options_.upload_timeout;
  if (!id_token.empty())
    req.headers.emplace_back("Authorization", "Firebase " + std::string(id_token));
  req.headers.emplace_back("Content-Type", content_type.empty() ? "application/octet-stream"
                                                                : std::string(content_type));
  return object_result(core::http_request(req), {std::string(id_token)});
}

RestResult<StorageObject> StorageRest::upload_file(std::string_view name,
                                                   const std::filesystem::path& file,
                                                   std::string_view content_type,
                                                   std::string_view id_token) const {
  std::error_code ec;
  // The error_code overload does not throw, so a missing path, a folder and a failed lookup all
  // end here, before any request is made.
  if (!std::filesystem::is_regular_file(file, ec))
    return detail::local_error("cannot read the file to upload: " + file.string());
  core::HttpRequest req;
  req.body_file = file;
  return upload(name, std::move(req), content_type, id_token);
}

RestResult<StorageObject> StorageRest::upload_bytes(std::string_view name, std::string bytes,
                                                    std::string_view content_type,
                                                    std::string_view id_token) const {
  core::HttpRequest req;
  req.body = std::move(bytes);
  return upload(name, std::move(req), content_type, id_token);
}

RestResult<StorageObject> StorageRest::metadata(std::string_view name,
                                                std::string_view id_token) const {
  core::HttpRequest req;
  req.url = object_url(name);
  req.timeout = options_.metadata_timeout;
  if (!id_token.empty())
    req.headers.emplace_back("Authorization", "Firebase " + std::string(id_token));
  return object_result(core::http_request(req), {std::string(id_token)});
}

RestResult<std::int64_t> StorageRest::download_to_file(std::string_view name,
                                                       const std::filesystem::path& dest,
                                                       std::string_view id_token) const {
  // unique_ptr calls this only for a non-null pointer, so fclose never gets null, and an opened
  // file is closed on every way out.
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> out;
  bool open_failed = false, write_failed = false;
  std::int64_t written = 0;
  std::string error_body;
  // Opening with "wb" truncates, so it waits until a 200 is known. The file is opened at most
  // once, and a failed attempt is remembered, not repeated.
  auto open_dest = [&] {
    if (!out && !open_failed) {
      out.reset(std::fopen(dest.c_str(), "wb"));
      open_failed = !out;
    }
    return !open_failed;
  };

  core::HttpRequest req;
  req.url = object_url(name) + "?alt=media";
  req.timeout = options_.download_timeout;
  if (!id_token.empty())
    req.headers.emplace_back("Authorization", "Firebase " + std::string(id_token));
  req.body_sink = [&](long status, std::string_view chunk) {
    if (status != 200) {
      // Keeps at most 65536 bytes of an error answer: with 65000 held, a chunk of 1000 adds only
      // 536. Later chunks are accepted but dropped.
      if (error_body.size() < 65536) error_body.append(chunk.substr(0, 65536 - error_body.size()));
      return true;
    }
    if (!open_dest()) return false;
    if (!chunk.empty() && std::fwrite(chunk.data(), 1, chunk.size(), out.get()) != chunk.size()) {
      write_failed = true;
      return false;
    }
    written += static_cast<std::int64_t>(chunk.size());
    return true;
  };
  auto res = core::http_request(req);
  std::vector<std::string> secrets{std::string(id_token)};

  // Failures once the service had answered 200: the destination, or the body cut short.
  auto after_ok = [&](std::string message) {
    RestError err = detail::local_error(std::move(message));
    err.http_status = 200;
    err.transport = res.error_kind;
    return err;
  };
  // The flags come before the response, so a transfer that the sink itself stopped is reported as
  // a destination failure and not as a network one.
  if (open_failed) return after_ok("cannot write " + dest.string());
  if (write_failed) return after_ok("writing " + dest.string() + " failed");
  if (!res.response) {
    // The file is open only if a chunk arrived under status 200, which tells a broken download
    // from a request that failed earlier.
    if (out) return after_ok("the download broke off: " + core::redact(res.error, secrets));
    return detail::error_from(res, secrets);
  }
  if (res.response->status != 200) {
    // The sink took the bytes, so the collected error text is put back into the response before
    // the error is built from it.
    res.response->body = std::move(error_body);
    return detail::error_from(res, secrets);
  }
  // Without a single chunk the sink never ran, so the file is created here with zero length. If it
  // is already open this does nothing.
  if (!open_dest()) return after_ok("cannot write " + dest.string());  // an empty object
  // fwrite may only have filled the stream's buffer, so a full disk can first show up at this
  // flush.
  if (std::fflush(out.get()) != 0 || std::ferror(out.get()))
    return after_ok("writing " + dest.string() + " failed");
  return written;
}

}  // namespace zv::firebase
