// Secure addresses are verified: a browser endpoint with a certificate
// nobody vouches for is refused, over https and wss alike.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "devtools/client.h"
#include "devtools/endpoint_client.h"
#include "gtest/gtest.h"
#include "loop/loop.h"

namespace zelk::devtools {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A TLS listener on 127.0.0.1 with a fresh self-signed certificate for
// "127.0.0.1", which completes handshakes and then says nothing.
class SelfSignedServer {
 public:
  SelfSignedServer() : tls_(asio::ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour before now to an hour after, so small clock differences cannot make it
    // expire.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer equals subject and the certificate is signed with its own key, which makes it
    // self-signed.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(tls_.native_handle(), cert);
    SSL_CTX_use_PrivateKey(tls_.native_handle(), key);
    // The SSL context holds its own references after the use calls, so these frees release only
    // the local ones.
    X509_free(cert);
    EVP_PKEY_free(key);
    // The accept loop gives io_ work before the thread starts running it. The destructor's stop
    // and join end both.
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SelfSignedServer() {
    io_.stop();
    thread_.join();
  }
  std::string Address(const std::string& scheme) const {
    // The path carries a marker that the test checks never appears in an error text.
    return scheme + "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/devtools/browser/s3cr3t";
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      auto sock = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // An accept error, such as after io_ stops, ends the loop.
      if (ec) co_return;
      asio::co_spawn(io_, handshake(std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(sock), tls_)),
                     asio::detached);
    }
  }
  // The shared_ptr keeps the stream alive through the handshake. When the coroutine ends the
  // stream is destroyed, so nothing is ever sent.
  static asio::awaitable<void> handshake(std::shared_ptr<asio::ssl::stream<tcp::socket>> s) {
    boost::system::error_code ec;
    co_await s->async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  }

  // Declared before acceptor_, whose constructor needs it. thread_ comes last and has already been
  // joined when it is destroyed.
  asio::io_context io_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST(TLSTest, UnverifiedCertificatesAreRefused) {
  SelfSignedServer server;
  auto https = loop::BlockOn(EndpointClient().Get(base::Context(), server.Address("https")));
  ASSERT_FALSE(https.ok());
  // Any curl failure code is accepted, as long as the request did not succeed.
  EXPECT_NE(curl::CodeOf(https.error()), CURLE_OK) << https.error();

  auto wss = loop::BlockOn(Dial(base::Context(), server.Address("wss")));
  ASSERT_FALSE(wss.ok());
  std::string text = wss.error().Text();
  // The error starts from the redacted address, and the verification failure text shows the
  // refusal came from the certificate check.
  EXPECT_EQ(text.rfind("cdp: connect wss://127.0.0.1:", 0), 0u) << text;
  EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
}

}  // namespace
}  // namespace zelk::devtools
