// A stand-in for web sites in browser tests: one port of 127.0.0.1 that
// speaks HTTP and HTTPS (told apart by the first byte a connection sends), with
// a certificate made when the server starts and a handler that answers by
// host and path. The browser is pointed at it with --host-resolver-rules and
// told to trust the certificate by its key (SpkiHash).
//
// Every connection answers one request and closes. Stop (and the destructor)
// shuts every socket down and joins every thread.
//
// Thread-safety: Port, SpkiHash and Requests may be called from any thread;
// the handler runs on connection threads, one per connection.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace zelk::caps::cdp::testing {

struct SiteRequest {
  bool tls = false;
  std::string method;
  std::string host;  // without the port
  std::string target;
  std::string cookie;
  std::string authorization;
};

struct SiteResponse {
  int status = 200;
  std::string contentType = "text/html";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using SiteHandler = std::function<SiteResponse(const SiteRequest&)>;

class SiteServer {
 public:
  // `names`: the DNS names the certificate is made for.
  static base::Result<std::unique_ptr<SiteServer>> Start(SiteHandler handler, const std::vector<std::string>& names) {
    std::unique_ptr<SiteServer> s(new SiteServer(std::move(handler)));
    if (auto err = s->MakeCertificate(names)) return err;
    boost::system::error_code ec;
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
    s->acceptor_.open(ep.protocol(), ec);
    if (!ec) s->acceptor_.bind(ep, ec);
    if (!ec) s->acceptor_.listen(64, ec);
    if (ec) return base::Error::New("site server: listen: " + ec.message());
    s->port_ = s->acceptor_.local_endpoint().port();
    s->accepter_ = std::thread([p = s.get()] { p->Accept(); });
    return s;
  }

  ~SiteServer() { Stop(); }
  SiteServer(const SiteServer&) = delete;
  SiteServer& operator=(const SiteServer&) = delete;

  uint16_t Port() const { return port_; }
  // The base64 SHA-256 of the certificate's public key.
  const std::string& SpkiHash() const { return spki_; }

  // The requests answered so far.
  std::vector<SiteRequest> Requests() {
    std::lock_guard l(mu_);
    return seen_;
  }
  // How many GET requests asked for `path` (the target without its query) on `host`.
  int Count(const std::string& host, const std::string& path) {
    int n = 0;
    for (const SiteRequest& r : Requests()) {
      if (r.method == "GET" && r.host == host && r.target.substr(0, r.target.find('?')) == path) ++n;
    }
    return n;
  }

  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    std::vector<Conn> conns;
    {
      std::lock_guard l(mu_);
      closing_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      conns = std::move(conns_);
    }
    room_.notify_all();
    for (Conn& c : conns) c.thread.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

 private:
  using Socket = boost::asio::ip::tcp::socket;

  explicit SiteServer(SiteHandler h) : handler_(std::move(h)), ssl_(boost::asio::ssl::context::tls_server) {}

  // A self-signed P-256 certificate for `names`, valid from an hour ago for a day.
  base::Error MakeCertificate(const std::vector<std::string>& names) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
    if (!key || !x) return base::Error::New("site server: certificate: no key");
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    X509_set_pubkey(x.get(), key.get());
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zelk test site"), -1,
                               -1, 0);
    X509_set_issuer_name(x.get(), name);
    std::string san;
    for (const std::string& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
    if (!san.empty()) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
      if (ext == nullptr) return base::Error::New("site server: certificate: names " + san);
      X509_add_ext(x.get(), ext, -1);
      X509_EXTENSION_free(ext);
    }
    if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) return base::Error::New("site server: certificate: sign");

    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(key.get(), &der);
    if (n <= 0) return base::Error::New("site server: certificate: public key");
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<size_t>(n), digest);
    OPENSSL_free(der);
    unsigned char b64[64];
    int m = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    spki_.assign(reinterpret_cast<const char*>(b64), static_cast<size_t>(m));

    std::unique_ptr<BIO, decltype(&BIO_free)> certPem(BIO_new(BIO_s_mem()), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> keyPem(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(certPem.get(), x.get());
    PEM_write_bio_PrivateKey(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    auto text = [](BIO* b) {
      char* data = nullptr;
      long len = BIO_get_mem_data(b, &data);
      return std::string(data, static_cast<size_t>(len));
    };
    std::string c = text(certPem.get()), k = text(keyPem.get());
    boost::system::error_code ec;
    ssl_.use_certificate_chain(boost::asio::buffer(c), ec);
    if (!ec) ssl_.use_private_key(boost::asio::buffer(k), boost::asio::ssl::context::pem, ec);
    if (ec) return base::Error::New("site server: certificate: load: " + ec.message());
    return {};
  }

  // One thread per connection, at most kMaxConnections at once (a browser
  // opens a handful per host); finished ones are joined as new ones come.
  void Accept() {
    for (;;) {
      auto sock = std::make_shared<Socket>(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      if (ec) return;
      std::unique_lock l(mu_);
      room_.wait(l, [&] { return closing_ || open_.size() < kMaxConnections; });
      if (closing_) return;
      std::erase_if(conns_, [](Conn& c) {
        if (!c.done->load()) return false;
        c.thread.join();
        return true;
      });
      open_.push_back(sock->native_handle());
      auto done = std::make_shared<std::atomic<bool>>(false);
      conns_.push_back({std::thread([this, sock, done] {
                          Serve(sock);
                          done->store(true);
                        }),
                        done});
    }
  }

  void Serve(const std::shared_ptr<Socket>& sock) {
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    unsigned char first = 0;
    sock->receive(boost::asio::buffer(&first, 1), Socket::message_peek, ec);
    if (!ec) {
      if (first == 0x16) {
        boost::asio::ssl::stream<Socket&> tls(*sock, ssl_);
        tls.handshake(boost::asio::ssl::stream_base::server, ec);
        if (!ec) Exchange(tls, true);
        tls.shutdown(ec);
      } else {
        Exchange(*sock, false);
      }
    }
    sock->shutdown(Socket::shutdown_both, ec);
    {
      std::lock_guard l(mu_);
      std::erase(open_, sock->native_handle());
      sock->close(ec);
    }
    room_.notify_all();
  }

  template <typename Stream>
  void Exchange(Stream& stream, bool tls) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(stream, buf, req, ec);
    if (ec) return;
    SiteRequest r;
    r.tls = tls;
    r.method = std::string(req.method_string());
    r.host = std::string(req[http::field::host]);
    if (auto colon = r.host.rfind(':'); colon != std::string::npos) r.host.resize(colon);
    r.target = std::string(req.target());
    r.cookie = std::string(req[http::field::cookie]);
    r.authorization = std::string(req[http::field::authorization]);
    SiteResponse answer = handler_(r);
    {
      std::lock_guard l(mu_);
      seen_.push_back(r);
    }
    http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
    res.set(http::field::content_type, answer.contentType);
    res.set(http::field::cache_control, "no-store");
    for (const auto& [k, v] : answer.headers) res.insert(k, v);
    res.body() = answer.body;
    res.keep_alive(false);
    res.prepare_payload();
    http::write(stream, res, ec);
  }

  SiteHandler handler_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  boost::asio::ssl::context ssl_;
  std::string spki_;
  uint16_t port_ = 0;
  bool stopped_ = false;
  std::thread accepter_;
  std::mutex mu_;
  bool closing_ = false;
  std::vector<int> open_;
  struct Conn {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  static constexpr std::size_t kMaxConnections = 32;
  std::condition_variable room_;
  std::vector<Conn> conns_;
  std::vector<SiteRequest> seen_;
};

}  // namespace zelk::caps::cdp::testing
