// DTLS 1.2 over datagrams that the caller carries (ICE below, SCTP above).
//
// Every operation takes the transport's own lock; datagrams to send are
// handed back in a Batch so the caller sends them after the lock is
// released.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "rtc/certificate.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;
typedef struct bio_method_st BIO_METHOD;

namespace zelk::rtc::internal {

// The text of OpenSSL's oldest queued error ("unknown error" when none),
// clearing the queue for the next call.
std::string OpenSslText();

// A source/sink BIO method of ours, ready once made (no create step of its
// own); made once per kind and kept for the process's life.
BIO_METHOD* NewBioMethod(const char* name, int (*write)(BIO*, const char*, int), int (*read)(BIO*, char*, int),
                         long (*ctrl)(BIO*, int, long, void*));

// Reusable datagram buffers: `count` of `items` are filled.
struct Batch {
  std::vector<std::vector<std::uint8_t>> items;
  std::size_t count = 0;

  void Clear() { count = 0; }
  std::vector<std::uint8_t>& Next() {
    if (count == items.size()) items.emplace_back();
    return items[count++];
  }
  void Add(std::span<const std::uint8_t> data) {
    auto& v = Next();
    v.assign(data.begin(), data.end());
  }
};

class Dtls {
 public:
  enum class State { kHandshaking, kConnected, kClosed, kFailed };

  // `client` takes the DTLS client role.
  static base::Result<std::unique_ptr<Dtls>> New(const Certificate& certificate, bool client);
  ~Dtls();

  // Starts the handshake (the client's first flight goes to `out`).
  base::Error Start(Batch& out) ZELK_EXCLUDES(mu_);

  // One datagram from the peer. Decrypted application records go to
  // `plain`, datagrams to send to `out`. Returns the state afterwards; a
  // handshake failure sets `error`.
  State Receive(std::span<const std::uint8_t> datagram, Batch& out, Batch& plain, base::Error& error)
      ZELK_EXCLUDES(mu_);

  // Encrypts one application record.
  base::Error Send(std::span<const std::uint8_t> data, Batch& out) ZELK_EXCLUDES(mu_);

  // Retransmits a handshake flight when due; returns how long until the
  // next call is due (none when no timer is running).
  std::optional<std::chrono::milliseconds> HandleTimeout(Batch& out) ZELK_EXCLUDES(mu_);

  // The peer certificate's digest with the named algorithm; empty before
  // the handshake or for an unknown algorithm.
  std::string PeerDigest(std::string_view algorithm) ZELK_EXCLUDES(mu_);

  // Sends close_notify.
  void Shutdown(Batch& out) ZELK_EXCLUDES(mu_);

  State state() ZELK_EXCLUDES(mu_);

 private:
  friend struct DtlsBio;

  Dtls() = default;
  State PumpHandshake(base::Error& error) ZELK_REQUIRES(mu_);

  base::Mutex mu_;
  // Made by New, then used only under mu_.
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* bio_ = nullptr;
  State state_ ZELK_GUARDED_BY(mu_) = State::kHandshaking;
  bool started_ ZELK_GUARDED_BY(mu_) = false;
  bool client_ = false;
  // Where the BIO puts what OpenSSL writes, and what it reads from, during
  // a call.
  Batch* out_ ZELK_GUARDED_BY(mu_) = nullptr;
  std::span<const std::uint8_t> in_ ZELK_GUARDED_BY(mu_);
};

}  // namespace zelk::rtc::internal
