#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/fileio.hpp"
#include "core/http.hpp"
#include "testkit/http_server.hpp"
#include "testkit/testkit.hpp"

using namespace std::chrono_literals;
using zv::core::HttpErrorKind;
using zv::core::HttpRequest;

TEST(Http, RequestCarriesMethodHeadersBodyAndReadsTheAnswer) {
  zv::testkit::LoopbackServer peer;
  std::string seen_body, seen_key, seen_method;
  peer.server().Post("/v1/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seen_body = req.body;
    seen_key = req.get_header_value("x-api-key");
    res.status = 201;
    res.set_header("X-Reply", "yes");
    res.set_content("{\"ok\":true}", "application/json");
  });
  peer.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("nope", "text/plain");
  });
  peer.start();

  HttpRequest req;
  req.method = "POST";
  req.url = peer.url() + "/v1/echo";
  req.headers = {{"x-api-key", "sk-secret-1234"}, {"Content-Type", "application/json"}};
  req.body = std::string(3 << 20, 'b');
  auto r = zv::core::http_request(req);
  ASSERT_TRUE(r.response) << r.error;
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.response->status, 201);
  EXPECT_EQ(r.response->header("x-reply"), "yes");
  EXPECT_EQ(r.response->body, "{\"ok\":true}");
  EXPECT_EQ(seen_body.size(), size_t(3 << 20));
  EXPECT_EQ(seen_key, "sk-secret-1234");

  auto missing = zv::core::http_request({.url = peer.url() + "/missing"});
  ASSERT_TRUE(missing.response);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.response->status, 404);
}

TEST(Http, FailuresAreKindsWhoseTextHoldsNoSecret) {
  zv::testkit::LoopbackServer peer;
  peer.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);
    res.set_content("late", "text/plain");
  });
  peer.start();

  HttpRequest slow{.url = peer.url() + "/slow?key=AIzaSECRETVALUE&alt=json",
                   .headers = {{"Authorization", "Bearer tok-SECRET-XYZ"}},
                   .timeout = 200ms};
  auto r = zv::core::http_request(slow);
  EXPECT_FALSE(r.response);
  EXPECT_EQ(r.error_kind, HttpErrorKind::Timeout);
  EXPECT_EQ(r.error.find("AIzaSECRETVALUE"), std::string::npos) << r.error;
  EXPECT_EQ(r.error.find("tok-SECRET-XYZ"), std::string::npos) << r.error;
  EXPECT_NE(r.error.find("alt=json"), std::string::npos) << r.error;

  auto refused = zv::core::http_request({.url = "http://127.0.0.1:1/x", .connect_timeout = 2000ms});
  EXPECT_EQ(refused.error_kind, HttpErrorKind::Connect);
}

TEST(Http, RedactionAndEncoding) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://h/p?key=abc&x=1", "https://h/p?key=***&x=1"},
      {"https://h/p?id_token=t&refresh_token=r", "https://h/p?id_token=***&refresh_token=***"},
      {"https://h/p", "https://h/p"},
      {"https://h/p?flag", "https://h/p?flag"},
  };
  for (const auto& c : cases) EXPECT_EQ(zv::core::redact_url(c.in), c.want);
  EXPECT_EQ(zv::core::redact("token sk-ant-123 here", {"sk-ant-123"}), "token *** here");
  EXPECT_EQ(zv::core::url_encode("dev/1 é?"), "dev%2F1%20%C3%A9%3F");
}

TEST(Http, BodiesStreamFromAFileAndIntoASink) {
  zv::testkit::LoopbackServer peer;
  std::string seen;
  peer.server().Post("/up", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req.body;
    res.set_content(std::string(1 << 20, 'r'), "application/octet-stream");
  });
  peer.server().Get("/err", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("busy", "text/plain");
  });
  peer.start();
  zv::testkit::TempDir dir;
  std::string data(2 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  zv::core::write_file_atomic(dir.path() / "in.bin", data);

  std::string got;
  long status_seen = 0;
  auto r = zv::core::http_request({.method = "POST",
                                   .url = peer.url() + "/up",
                                   .headers = {{"Content-Type", "application/octet-stream"}},
                                   .body = "ignored when a file is given",
                                   .body_file = dir.path() / "in.bin",
                                   .body_sink = [&](long status, std::string_view chunk) {
                                     status_seen = status;
                                     got.append(chunk);
                                     return true;
                                   }});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(seen == data);
  EXPECT_EQ(status_seen, 200);
  EXPECT_EQ(got.size(), size_t(1 << 20));
  EXPECT_TRUE(r.response->body.empty());  // it went to the sink

  // The sink learns the status, so an error answer can be told from the content.
  long err_status = 0;
  auto e = zv::core::http_request(
      {.url = peer.url() + "/err", .body_sink = [&](long status, std::string_view) {
         err_status = status;
         return true;
       }});
  ASSERT_TRUE(e.response);
  EXPECT_EQ(e.response->status, 503);
  EXPECT_EQ(err_status, 503);

  // A sink that refuses stops the transfer; a body file that is missing fails before sending.
  auto refused = zv::core::http_request(
      {.method = "POST", .url = peer.url() + "/up", .body_sink = [](long, std::string_view) {
         return false;
       }});
  EXPECT_FALSE(refused.response);
  EXPECT_EQ(refused.error_kind, HttpErrorKind::Other);
  EXPECT_NE(refused.error.find("could not be stored"), std::string::npos) << refused.error;
  seen = "untouched";
  auto missing = zv::core::http_request(
      {.method = "POST", .url = peer.url() + "/up", .body_file = dir.path() / "nope"});
  EXPECT_FALSE(missing.response);
  EXPECT_EQ(missing.error_kind, HttpErrorKind::Other);
  EXPECT_EQ(seen, "untouched");  // nothing reached the server
}
