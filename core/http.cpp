/*
 * Carries out one blocking HTTP exchange per call on a fresh libcurl handle and reports either a
 * response or a classified error. http_request opens the optional upload file, sets the options
 * and runs the transfer; meanwhile libcurl calls back into the small functions above it, which
 * collect headers and body, feed the upload and decide whether to stop. Each callback works on
 * state that http_request keeps alive until the transfer is over, and the flags left there then
 * help choose the error kind and text. Error text passes through redact_url, and transfer errors
 * through redact as well, before it is returned.
 */
#include "core/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>

#include "core/loop.hpp"
#include "core/url.hpp"

namespace zv::core {

namespace {

// libcurl's process-wide setup must run before a handle is made. Threads that arrive during the
// first call wait in call_once until it is done.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lengths are compared first, so std::equal cannot read past the end of `b`. The casts matter
// because std::tolower is undefined for a negative char.
bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The data has no terminating NUL, so the length is passed on. Returning any other count than the
// one received would make libcurl end the transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Lets on_body_sink ask the handle for the status, and lets http_request tell a sink that said no
// from other write errors.
struct SinkState {
  CURL* curl = nullptr;
  const std::function<bool(long, std::string_view)>* sink = nullptr;
  bool refused = false;
};

size_t on_body_sink(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<SinkState*>(user);
  long status = 0;
  // Headers come before the body, so the status is known by the first chunk and the sink can treat
  // an error page differently from the data it wanted.
  curl_easy_getinfo(st->curl, CURLINFO_RESPONSE_CODE, &status);
  if (!(*st->sink)(status, std::string_view(data, size * n))) {
    st->refused = true;
    return 0;  // makes libcurl stop with a write error
  }
  return size * n;
}

// What the progress callback watches: the job being given up, and when bytes last moved.
struct ProgressState {
  std::chrono::milliseconds idle_limit{0};
  // The clock starts when the state is built, before connecting, so time spent waiting for a
  // connection counts as idle too.
  std::chrono::steady_clock::time_point last_moved = std::chrono::steady_clock::now();
  curl_off_t down = 0, up = 0;
  bool idle = false;  // ended because nothing moved for `idle_limit`
};

// Ends the transfer once the abandonable job it runs in has been given up, or once no byte has
// moved either way for the request's inactivity limit (libcurl calls this about once a second
// while a transfer waits).
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  // Checked ahead of the idle limit, so a given-up job ends even when the request sets no limit.
  if (current_job_abandoned()) return 1;
  auto* st = static_cast<ProgressState*>(user);
  if (st->idle_limit.count() <= 0) return 0;
  const auto now = std::chrono::steady_clock::now();
  // Compares for difference, not growth, so a counter that falls back also counts as movement.
  if (dlnow != st->down || ulnow != st->up) {
    st->down = dlnow;
    st->up = ulnow;
    st->last_moved = now;
    return 0;
  }
  // With a limit of 5000 ms, a call 4.9 s after the last movement lets the transfer go on and the
  // next, about a second later, ends it. The flag is needed because libcurl reports this ending
  // with the same code as an abandoned job.
  if (now - st->last_moved >= st->idle_limit) {
    st->idle = true;
    return 1;
  }
  return 0;
}

// libcurl takes 0 as the end of the upload, so a read error has to be told apart from the end of
// the file and answered with an abort.
size_t on_read_file(char* buffer, size_t size, size_t n, void* user) {
  auto* f = static_cast<std::FILE*>(user);
  size_t got = std::fread(buffer, 1, size * n, f);
  if (got == 0 && std::ferror(f)) return CURL_READFUNC_ABORT;
  return got;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<Headers*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new response (after a redirect or 100 Continue)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    auto trim = [](std::string_view s) {
      while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
      while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
      return s;
    };
    headers->emplace_back(std::string(trim(line.substr(0, colon))),
                          std::string(trim(line.substr(colon + 1))));
  }
  return size * n;
}

// A host on this machine: "localhost" (and names under it), 127.0.0.0/8 and ::1.
bool loopback_host(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost") || host == "::1") return true;
  // The digit check keeps a name such as "127.example.com" from passing as a local address.
  return host.starts_with("127.") && std::all_of(host.begin(), host.end(), [](char c) {
           return c == '.' || (c >= '0' && c <= '9');
         });
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ieq(k, name)) return v;
  return {};
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    // Very short values would match ordinary text, and an empty one would match at every position
    // and never let the loop below end.
    if (s.size() < 4) continue;
    // The search resumes after the three stars just written, so a replacement is not scanned
    // again.
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 3))
      text.replace(at, s.size(), "***");
  }
  return text;
}

std::string redact_url(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q + 1));
  std::string_view query = url.substr(q + 1);
  bool first = true;
  while (true) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    auto eq = part.find('=');
    std::string name(part.substr(0, eq));
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    bool secret = lower == "key" || lower.find("token") != std::string::npos ||
                  lower.find("secret") != std::string::npos ||
                  lower.find("password") != std::string::npos || lower == "auth" ||
                  lower == "sig" || lower == "signature";
    if (!first) out += '&';
    first = false;
    out += (secret && eq != std::string_view::npos) ? name + "=***" : std::string(part);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// Works byte by byte: "a/b" gives "a%2Fb", since '/' is 0x2F and its halves pick '2' and 'F'. The
// unsigned type keeps both indexes within 0 to 15 for bytes above 127.
std::string url_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

HttpResult http_request(const HttpRequest& req) {
  global_init();
  HttpResult result;
  CURL* curl = curl_easy_init();
  if (!curl) {
    result.error_kind = HttpErrorKind::Other;
    result.error = "could not create an HTTP handle";
    return result;
  }
  std::FILE* upload = nullptr;
  curl_off_t upload_size = 0;
  if (!req.body_file.empty()) {
    std::error_code ec;
    auto size = std::filesystem::file_size(req.body_file, ec);
    upload = ec ? nullptr : std::fopen(req.body_file.c_str(), "rb");
    if (!upload) {
      // This early return releases the handle itself, as the clean-up at the end is not reached.
      curl_easy_cleanup(curl);
      result.error_kind = HttpErrorKind::Other;
      result.error = req.method + " " + redact_url(req.url) + ": cannot read the body file " +
                     req.body_file.string();
      return result;
    }
    upload_size = static_cast<curl_off_t>(size);
  }
  HttpResponse resp;
  SinkState sink{curl, &req.body_sink};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* hdrs = nullptr;
  // Every request header value is treated as a secret, because libcurl's messages end up in the
  // error text.
  std::vector<std::string> secrets;
  for (const auto& [k, v] : req.headers) {
    hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
    secrets.push_back(v);
  }
  // "Expect: 100-continue" costs a round trip on every large body.
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, hdrs);
  // Keeps libcurl from using signals for its timeouts, which matters when requests run on several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  ProgressState progress;
  progress.idle_limit = req.idle_timeout;
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &progress);
  // libcurl does not call the progress function unless this is switched off, and abandonment and
  // the idle limit both depend on it.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  // A proxy from the environment is for the outside: a request to this machine (a health
  // probe, a local peer) goes straight there.
  if (auto host = url_hostname(req.url); host && loopback_host(*host))
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (req.body_sink) {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body_sink);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  } else {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &resp.body);
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &resp.headers);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  if (req.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (upload) {
      // POST with a read callback; the custom method above names the verb actually sent.
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read_file);
      curl_easy_setopt(curl, CURLOPT_READDATA, upload);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, upload_size);
    } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT" ||
               req.method == "PATCH") {
      // An empty POST, PUT or PATCH comes here too and announces a length of 0. libcurl keeps only
      // the pointer, so `req.body` must stay unchanged during the transfer; the explicit size lets
      // it contain NUL bytes.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }
  // A 404 or 500 still counts as CURLE_OK here and yields a response; the else branch is for
  // transfers that broke off.
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resp.status);
    result.response = std::move(resp);
  } else {
    result.error_kind = (rc == CURLE_OPERATION_TIMEDOUT || progress.idle) ? HttpErrorKind::Timeout
                        : (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                           rc == CURLE_COULDNT_RESOLVE_PROXY)
                            ? HttpErrorKind::Connect
                            : HttpErrorKind::Other;
    // The flags are tested before the code, since an idle ending also carries
    // CURLE_ABORTED_BY_CALLBACK. libcurl may leave the buffer empty, hence the general text as a
    // last resort.
    std::string msg = sink.refused                      ? std::string("the response body could not be stored")
                      : progress.idle ? "no data moved for " + std::to_string(req.idle_timeout.count()) + " ms"
                      : rc == CURLE_ABORTED_BY_CALLBACK ? std::string("the request was abandoned")
                      : errbuf[0]  ? std::string(errbuf)
                                   : std::string(curl_easy_strerror(rc));
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
    result.error = redact(req.method + " " + redact_url(req.url) + ": " + msg, secrets);
  }
  // libcurl uses the header list and the file without copying them, so both are released only
  // after the transfer.
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(curl);
  if (upload) std::fclose(upload);
  return result;
}

}  // namespace zv::core
