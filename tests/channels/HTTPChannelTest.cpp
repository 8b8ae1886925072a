// What the HTTP channel puts on the wire and how it treats answers other than 200, against a
// plain HTTP server of the test's own.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <thread>

#include "ChannelTestSupport.h"
#include "common/TestSupport.h"

using namespace kivo;
using namespace kivo::remoting;
using namespace kivo::channels;

using namespace channeltest;

namespace {

// A cpp-httplib server on a loopback port the system picks. Only POST /BIN reaches the test's
// handler.
class RawHTTPServer {
 public:
  explicit RawHTTPServer(httplib::Server::Handler handler) {
    server_.Post("/BIN", std::move(handler));
    server_.set_keep_alive_max_count(1);
    // bind_to_any_port returns the port it was given, which URL then uses.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks, so it runs on its own thread. The loop below waits until it
    // listens, so the first request cannot arrive too early.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  // stop makes listen_after_bind return, so the join that follows can end.
  ~RawHTTPServer() {
    server_.stop();
    thread_.join();
  }
  std::string URL(const std::string& path = "/BIN") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

TEST(HTTPChannel, PostsOctetStreamWithTheUserAgent) {
  std::string method, type, agent, body;
  RawHTTPServer server([&](const httplib::Request& req, httplib::Response& res) {
    method = req.method;
    type = req.get_header_value("Content-Type");
    agent = req.get_header_value("User-Agent");
    body = req.body;
    res.set_content("reply", "application/octet-stream");
  });
  TROHTTPChannel channel;
  // The defaults are checked before any URL is set.
  EXPECT_EQ(channel.UserAgent(), "RemObjects SDK");
  EXPECT_FALSE(channel.TrustInvalidCA());
  channel.SetTargetURL(server.URL());
  EXPECT_EQ(channel.Dispatch(std::string_view("request")), "reply");
  EXPECT_EQ(method, "POST");
  EXPECT_EQ(type, "application/octet-stream");
  EXPECT_EQ(agent, "RemObjects SDK");
  EXPECT_EQ(body, "request");
}

TEST(HTTPChannel, StatusOtherThan200IsATransportErrorWithTheStatus) {
  RawHTTPServer server([](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("busy", "text/plain");
  });
  TROHTTPChannel channel;
  // "/elsewhere" has no route, so httplib answers 404 before the handler can send 503.
  for (const std::string path : {"/BIN", "/elsewhere"}) {
    channel.SetTargetURL(server.URL(path));
    try {
      channel.Dispatch(std::string_view("x"));
      FAIL();
    } catch (const EROTransportError& e) {
      EXPECT_NE(std::string(e.what()).find(path == "/BIN" ? "503" : "404"), std::string::npos)
          << e.what();
    }
  }
}

TEST(HTTPChannel, APasswordInTheUrlNeverReachesAnExceptionText) {
  RawHTTPServer server([](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  TROHTTPChannel channel;
  std::string url = server.URL("/BIN");
  url.insert(url.find("://") + 3, "fax:s3cret@");
  channel.SetTargetURL(url);
  EXPECT_EQ(channel.Describe().find("s3cret"), std::string::npos) << channel.Describe();
  try {
    channel.Dispatch(std::string_view("x"));
    FAIL();
  } catch (const EROTransportError& e) {
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
    // The user stays readable and the password is masked.
    EXPECT_NE(std::string(e.what()).find("fax:********@"), std::string::npos) << e.what();
  }
}

TEST(HTTPChannel, OnlyHttpAndHttpsUrlsAreFollowed) {
  TROHTTPChannel channel;
  // A file URL must fail before anything is read.
  channel.SetTargetURL("file:///etc/passwd");
  EXPECT_THROW(channel.Dispatch(std::string_view("x")), EROTransportError);
}

// A self-signed certificate for 127.0.0.1, written to a temporary folder.
void WriteSelfSignedCertificate(const std::string& certFile, const std::string& keyFile) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // The certificate is valid from a minute ago until an hour from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // The issuer is the subject itself, so no authority vouches for the certificate.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  FILE* f = fopen(certFile.c_str(), "w");
  PEM_write_X509(f, cert);
  fclose(f);
  f = fopen(keyFile.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST(HTTPChannel, HttpsChecksTheCertificateUnlessToldToTrustAnyAuthority) {
  testsupport::TempDir dir;
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  WriteSelfSignedCertificate(cert, key);
  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  server.set_keep_alive_max_count(1);  // so that stop() need not wait for an idle connection
  server.Post("/BIN", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure reply", "application/octet-stream");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  // The thread captures the server by reference. Stop and join come before the server goes out of
  // scope.
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  TROHTTPChannel channel;
  channel.SetTargetURL("https://127.0.0.1:" + std::to_string(port) + "/BIN");
  try {
    channel.Dispatch(std::string_view("x"));
    // ADD_FAILURE and not FAIL, so the test goes on to stop the server and join the thread.
    // Returning early would destroy a joinable thread.
    ADD_FAILURE() << "a self-signed certificate was accepted";
  } catch (const EROTransportError& e) {
    EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
  }
  // The same channel, now told to trust any authority, must get the reply through.
  channel.SetTrustInvalidCA(true);
  EXPECT_EQ(channel.Dispatch(std::string_view("x")), "secure reply");
  server.stop();
  thread.join();
}

}  // namespace
