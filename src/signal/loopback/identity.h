// This computer's loopback identity: the self-signed ECDSA certificate that
// every peer connection of a pairing session presents as its DTLS
// certificate, whose SHA-256 fingerprint travels in the pairing URL so that
// the page knows it reached this computer, and the loopback port last bound.
// It lives in "loopback-identity.json" in the configuration folder:
//
//   {
//     "version": 1,
//     "pem": "-----BEGIN CERTIFICATE-----\n...-----BEGIN PRIVATE KEY-----\n...",
//     "port": 17117,
//     "createdAt": "2026-01-31T09:15:00Z"
//   }
//
// A new identity is made when there is none or its certificate has a day
// or less left; making one forgets every paired page, since pages pinned
// the old fingerprint.
//
// Thread-safety: LoadIdentity and RememberPort block on the file system and
// the state lock (call them off the loop); an Identity's other members are
// read-only after loading. RememberPort is called by one owner at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "loop/clock.h"
#include "rtc/certificate.h"

namespace zelk::signal::loopback {

inline constexpr char kIdentityFile[] = "loopback-identity.json";
inline constexpr char kPeersFile[] = "loopback-peers.json";

// The configuration folder both files live in; fails when the system names
// none.
base::Result<std::string> DefaultDir();

class Identity {
 public:
  const rtc::Certificate& Certificate() const { return cert_; }
  // The certificate's SHA-256 fingerprint, normalised.
  const std::string& Fingerprint() const { return fingerprint_; }
  // Whether this load made the identity.
  bool Created() const { return created_; }
  // The remembered port; 0 when none.
  int Port() const { return port_; }

  // Records `port` in the identity file, unless it is remembered already or
  // another process has replaced the identity meanwhile (then nothing is
  // written and nothing fails).
  base::Error RememberPort(int port);

  struct File;

 private:
  friend base::Result<std::shared_ptr<Identity>> LoadIdentity(const std::string& folder,
                                                              std::shared_ptr<loop::Clock> clock);
  friend base::Result<std::shared_ptr<Identity>> identityFrom(const std::string& path, const File& file);
  Identity(rtc::Certificate cert, std::string fingerprint)
      : cert_(std::move(cert)), fingerprint_(std::move(fingerprint)) {}

  rtc::Certificate cert_;
  std::string fingerprint_;
  bool created_ = false;
  int port_ = 0;
  std::string path_;
  std::string pem_;
  std::string createdAt_;
  std::shared_ptr<loop::Clock> clock_;
};

// Loads the identity from `folder`, or makes a new one (and empties the
// paired-pages store beside it). An identity file that cannot be read is an
// error and is left alone. `clock` (null: the real clocks) judges the
// certificate's days left, stamps a new one and bounds the waits for the
// state lock, then and in RememberPort.
base::Result<std::shared_ptr<Identity>> LoadIdentity(const std::string& folder,
                                                     std::shared_ptr<loop::Clock> clock = nullptr);

namespace internal {
// The fingerprint of the usable identity in the file at `path`, nullopt
// when there is none; for the store's check that its identity is current.
// Call with the identity file's lock held. `clock` judges the days left.
base::Result<std::optional<std::string>> CurrentFingerprint(const std::string& path,
                                                            const std::shared_ptr<loop::Clock>& clock);
// A new self-signed certificate and key in PEM, valid from a day before
// `clock`'s time of day until `validity` after it.
base::Result<std::string> NewCertPEM(std::chrono::seconds validity, const std::shared_ptr<loop::Clock>& clock = nullptr);
}  // namespace internal

}  // namespace zelk::signal::loopback
