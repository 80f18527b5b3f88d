// DTLS 1.2 over datagrams that the caller carries (ICE below, SCTP above).
//
// Every operation takes the transport's own lock; datagrams to send are
// handed back in a Batch so the caller sends them after the lock is
// released.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "rtc/certificate.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace zelk::rtc::internal {

// The text of OpenSSL's oldest queued error ("unknown error" when none),
// clearing the queue for the next call.
std::string OpenSslText();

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
  base::Error Start(Batch& out);

  // One datagram from the peer. Decrypted application records go to
  // `plain`, datagrams to send to `out`. Returns the state afterwards; a
  // handshake failure sets `error`.
  State Receive(std::span<const std::uint8_t> datagram, Batch& out, Batch& plain, base::Error& error);

  // Encrypts one application record.
  base::Error Send(std::span<const std::uint8_t> data, Batch& out);

  // Retransmits a handshake flight when due; returns how long until the
  // next call is due (none when no timer is running).
  std::optional<std::chrono::milliseconds> HandleTimeout(Batch& out);

  // The peer certificate's digest with the named algorithm; empty before
  // the handshake or for an unknown algorithm.
  std::string PeerDigest(std::string_view algorithm);

  // Sends close_notify.
  void Shutdown(Batch& out);

  State state();

 private:
  Dtls() = default;
  State PumpHandshake(Batch& out, base::Error& error);

  std::mutex mu_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* bio_ = nullptr;
  State state_ = State::kHandshaking;
  bool started_ = false;
  bool client_ = false;

 public:
  // Used by the BIO callbacks (under mu_).
  Batch* out_ = nullptr;
  std::span<const std::uint8_t> in_;
};

}  // namespace zelk::rtc::internal
