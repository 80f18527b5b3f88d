// Device certificates: one self-signed certificate per tray hub origin in
// "tray-certs.json" in the program's configuration folder, so that the
// leader sees the same DTLS fingerprint on every link to that hub until the
// certificate nears its end. The file also remembers the name of the last
// leader this device linked with through each hub.
//
//   tray-certs.json: {"version": 1, "hubs": [{"origin", "pem", "leader"?, "createdAt"}]}
//
// The PEM holds the certificate and its PKCS#8 private key, so the file is
// the owner's alone from the moment it is created. A file that is missing,
// unreadable, not this record or of another version counts as empty; the
// next write replaces it.
//
// Thread-safety: every operation is safe from any thread; each reads the
// file afresh and does file-system work (see statefile.h): call it off the
// event loop.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "signal/tray/statefile.h"

namespace zelk::signal::tray {

struct KnownHub {
  std::string Origin;
  std::string Leader;
  // Lower-case hex SHA-256 of the certificate's DER; "" when the entry's
  // first PEM block is not a certificate.
  std::string Fingerprint;
  std::string CreatedAt;
};

class Certs {
 public:
  // "<config>/zelk/tray-certs.json", or why there is no such folder.
  static base::Result<std::string> DefaultPath();
  // Opening never touches the file. `clock` (null: the real clocks) dates
  // new entries, judges whether a certificate is still valid and times the
  // wait for the file's lock.
  static base::Result<std::shared_ptr<Certs>> OpenDefault(std::shared_ptr<loop::Clock> clock = nullptr);
  static std::shared_ptr<Certs> Open(std::string path, std::shared_ptr<loop::Clock> clock = nullptr);

  struct Loaded {
    std::string pem;
    bool created = false;
  };
  // The hub origin's usable certificate (a certificate and a PKCS#8 key
  // that parse, valid for more than another 24 hours), or a new one that
  // replaces every earlier entry of the origin (and its leader name) at the
  // front of the file.
  base::Result<Loaded> Load(std::string_view origin);
  // The leader name stored for the origin; "" when none.
  std::string Leader(std::string_view origin);
  // Stores the leader name; writes nothing when the origin has no entry or
  // already has that name.
  base::Error SetLeader(std::string_view origin, std::string_view name);
  // Removes the origin's entries; writes nothing when there are none.
  base::Error Delete(std::string_view origin);
  // Every entry, usable or not, in file order.
  std::vector<KnownHub> Known();

  const std::string& path() const { return file_.path(); }

  explicit Certs(std::string path, std::shared_ptr<loop::Clock> clock = nullptr)
      : file_(std::move(path), std::move(clock)) {}

 private:
  StateFile file_;
};

// A new device certificate: a P-256 key, a random serial below 2^127,
// subject and issuer CN=zelk, valid from a day ago for 7300 days, no
// extensions; the PEM certificate followed by the PEM PKCS#8 key.
base::Result<std::string> NewCertPEM();

// Whether a PEM text holds a certificate and a PKCS#8 key that parse (the
// last block of each kind) and the certificate is valid for more than
// another 24 hours of `clock`'s time of day (null: the system's).
bool CertUsable(std::string_view pem, const std::shared_ptr<loop::Clock>& clock = nullptr);

}  // namespace zelk::signal::tray
