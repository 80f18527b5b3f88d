#include "rtc/dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>

#include "rtc/certificate_impl.h"

namespace zelk::rtc::internal {
namespace {

// Path MTU the SCTP layer also keeps to: larger datagrams are known to be
// dropped by some peers.
constexpr long kMtu = 1200;

// The peer is checked against the fingerprint of its description once the
// handshake is done; chain validation means nothing for self-signed keys.
int AcceptAny(int, X509_STORE_CTX*) { return 1; }

}  // namespace

// The BIO under the session: OpenSSL calls it only from inside our calls on
// the session, so always under its lock.
struct DtlsBio {
  static int Write(BIO* bio, const char* data, int len) {
    auto* d = static_cast<Dtls*>(BIO_get_data(bio));
    d->mu_.AssertHeld();
    if (d->out_ == nullptr || len < 0) return -1;
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len));
    if (d->pack_ > 0) {
      d->out_->Pack(bytes, d->pack_);
    } else {
      d->out_->Add(bytes);
    }
    return len;
  }

  static int Read(BIO* bio, char* data, int len) {
    auto* d = static_cast<Dtls*>(BIO_get_data(bio));
    d->mu_.AssertHeld();
    BIO_clear_retry_flags(bio);
    if (d->in_.empty()) {
      BIO_set_retry_read(bio);
      return -1;
    }
    // One datagram per read, as a datagram socket would give it.
    std::size_t n = std::min<std::size_t>(d->in_.size(), static_cast<std::size_t>(len));
    std::memcpy(data, d->in_.data(), n);
    d->in_ = {};
    return static_cast<int>(n);
  }

  static long Ctrl(BIO*, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_DGRAM_QUERY_MTU:
      case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
        return kMtu;
      default:
        return 0;
    }
  }

  static BIO_METHOD* Method() {
    static BIO_METHOD* method = NewBioMethod("zelk dtls", Write, Read, Ctrl);
    return method;
  }
};

BIO_METHOD* NewBioMethod(const char* name, int (*write)(BIO*, const char*, int), int (*read)(BIO*, char*, int),
                         long (*ctrl)(BIO*, int, long, void*)) {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
  BIO_meth_set_write(m, write);
  BIO_meth_set_read(m, read);
  BIO_meth_set_ctrl(m, ctrl);
  BIO_meth_set_create(m, [](BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  });
  return m;
}

std::string OpenSslText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

base::Result<std::unique_ptr<Dtls>> Dtls::New(const Certificate& certificate, bool client) {
  std::unique_ptr<Dtls> d(new Dtls());
  d->client_ = client;
  d->ctx_ = SSL_CTX_new(DTLS_method());
  if (d->ctx_ == nullptr) return base::Errorf("dtls: new context: {}", OpenSslText());
  SSL_CTX_set_min_proto_version(d->ctx_, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(d->ctx_, certificate.impl()->cert) != 1 ||
      SSL_CTX_use_PrivateKey(d->ctx_, certificate.impl()->key) != 1) {
    return base::Errorf("dtls: certificate: {}", OpenSslText());
  }
  SSL_CTX_set_verify(d->ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAny);
  SSL_CTX_set_cipher_list(d->ctx_,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256");
  // Offering SRTP keeps browsers from logging about incomplete TLS
  // information; no SRTP is ever negotiated for data.
  SSL_CTX_set_tlsext_use_srtp(d->ctx_, "SRTP_AES128_CM_SHA1_80");
  SSL_CTX_set_options(d->ctx_, SSL_OP_NO_QUERY_MTU);
  SSL_CTX_set_read_ahead(d->ctx_, 1);
  d->ssl_ = SSL_new(d->ctx_);
  if (d->ssl_ == nullptr) return base::Errorf("dtls: new session: {}", OpenSslText());
  d->bio_ = BIO_new(DtlsBio::Method());
  BIO_set_data(d->bio_, d.get());
  SSL_set_bio(d->ssl_, d->bio_, d->bio_);
  SSL_set_mtu(d->ssl_, kMtu);
  DTLS_set_link_mtu(d->ssl_, kMtu);
  if (client) {
    SSL_set_connect_state(d->ssl_);
  } else {
    SSL_set_accept_state(d->ssl_);
  }
  return d;
}

Dtls::~Dtls() {
  SSL_free(ssl_);  // frees the BIO
  SSL_CTX_free(ctx_);
}

Dtls::State Dtls::state() {
  base::MutexLock lock(mu_);
  return state_;
}

Dtls::State Dtls::PumpHandshake(base::Error& error) {
  int rc = SSL_do_handshake(ssl_);
  if (rc == 1) {
    state_ = State::kConnected;
    return state_;
  }
  int err = SSL_get_error(ssl_, rc);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return state_;
  state_ = State::kFailed;
  error = base::Errorf("dtls: handshake: {}", OpenSslText());
  return state_;
}

base::Error Dtls::Start(Batch& out) {
  base::MutexLock lock(mu_);
  if (started_) return {};
  started_ = true;
  out_ = &out;
  base::Error error;
  PumpHandshake(error);
  out_ = nullptr;
  return error;
}

Dtls::State Dtls::Receive(std::span<const std::uint8_t> datagram, Batch& out, Batch& plain, base::Error& error) {
  base::MutexLock lock(mu_);
  if (state_ == State::kClosed || state_ == State::kFailed) return state_;
  out_ = &out;
  in_ = datagram;
  started_ = true;
  bool wasConnected = state_ == State::kConnected;
  if (state_ == State::kHandshaking) {
    PumpHandshake(error);
  }
  if (state_ == State::kConnected) {
    // On the heap of the threads that receive: a thread-local array would
    // sit in the static TLS block that every thread of the process
    // allocates and zeroes, network thread or not.
    thread_local std::vector<std::uint8_t> buf(16384 + 256);
    for (;;) {
      int n = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
      if (n > 0) {
        plain.Add({buf.data(), static_cast<std::size_t>(n)});
        // A datagram nearly always carries one record: once nothing of it
        // is left, the read that would only answer "want read" is skipped.
        // Not on the datagram that ends the handshake, after which records
        // that came early may still wait in OpenSSL's queue.
        if (wasConnected && !SSL_has_pending(ssl_)) break;
        continue;
      }
      int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_ZERO_RETURN) {
        state_ = State::kClosed;
      } else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        // A damaged record is dropped; DTLS tolerates loss.
        ERR_clear_error();
      }
      break;
    }
  }
  in_ = {};
  out_ = nullptr;
  return state_;
}

base::Error Dtls::Send(std::span<const std::uint8_t> data, Batch& out) {
  base::MutexLock lock(mu_);
  if (state_ != State::kConnected) return base::Error::New("dtls: not connected");
  out_ = &out;
  int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
  out_ = nullptr;
  if (n <= 0) return base::Errorf("dtls: write: {}", OpenSslText());
  return {};
}

base::Error Dtls::Send(const Batch& packets, Batch& out, std::size_t datagramSize) {
  base::MutexLock lock(mu_);
  if (state_ != State::kConnected) return base::Error::New("dtls: not connected");
  out_ = &out;
  pack_ = datagramSize;
  base::Error error;
  for (std::size_t i = 0; i < packets.count; ++i) {
    const auto& p = packets.items[i];
    if (SSL_write(ssl_, p.data(), static_cast<int>(p.size())) <= 0) {
      error = base::Errorf("dtls: write: {}", OpenSslText());
      break;
    }
  }
  pack_ = 0;
  out_ = nullptr;
  return error;
}

std::optional<std::chrono::milliseconds> Dtls::HandleTimeout(Batch& out) {
  base::MutexLock lock(mu_);
  if (state_ != State::kHandshaking || !started_) return std::nullopt;
  out_ = &out;
  struct timeval tv {};
  if (DTLSv1_get_timeout(ssl_, &tv) == 1 && tv.tv_sec == 0 && tv.tv_usec == 0) {
    DTLSv1_handle_timeout(ssl_);
  }
  out_ = nullptr;
  if (DTLSv1_get_timeout(ssl_, &tv) != 1) return std::chrono::milliseconds(50);
  auto ms = std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
  return std::max(ms, std::chrono::milliseconds(1));
}

std::string Dtls::PeerDigest(std::string_view algorithm) {
  base::MutexLock lock(mu_);
  X509* peer = SSL_get1_peer_certificate(ssl_);
  if (peer == nullptr) return {};
  std::string digest = CertificateDigest(peer, algorithm);
  X509_free(peer);
  return digest;
}

void Dtls::Shutdown(Batch& out) {
  base::MutexLock lock(mu_);
  if (state_ == State::kConnected) {
    out_ = &out;
    SSL_shutdown(ssl_);
    out_ = nullptr;
    ERR_clear_error();
  }
  state_ = State::kClosed;
}

}  // namespace zelk::rtc::internal
