// A real STUN/TURN server for tests: Debian's coturn ("turnserver") run on
// 127.0.0.1 with free ports, a configuration and database of its own in a
// temporary folder, long-term credentials and, for TLS, a throwaway
// certificate authority and server certificate made at start.
//
// The server runs in a process group of its own and is ended (SIGTERM, then
// SIGKILL) by Stop or the destructor, which also remove the folder; the
// kernel ends it too when the thread that started it exits. Start refuses
// with ErrTurnServerMissing when coturn is not installed (tests skip then).
//
// Thread-safety: the accessors may be called from any thread; Stop and the
// destructor must not race with other calls.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace zelk::rtc::testing {

inline const base::Error ErrTurnServerMissing =
    base::Error::New("coturn (turnserver) is not installed; tools/install-deps installs it");

inline constexpr char kTurnServerPath[] = "/usr/bin/turnserver";

struct TurnServerOptions {
  std::string user = "zelk";
  std::string password = "relay-secret";
  std::string realm = "zelk.test";
  // Longest allocation the server grants, in seconds (coturn's
  // max-allocate-lifetime); 0: its default.
  int maxAllocateLifetime = 0;
  // Serve coturn's management interface (telnet, password protected) on a
  // free port of 127.0.0.1, for CancelSessions.
  bool cli = false;
};

// Writes into `dir` a throwaway authority ("ca.pem"), a certificate it
// signed for 127.0.0.1 and "localhost" ("server.pem", "server.key") and
// another authority ("other-ca.pem").
base::Error MakeCertificates(const std::string& dir);

class TurnServer {
 public:
  static base::Result<std::unique_ptr<TurnServer>> Start(TurnServerOptions options = {});
  ~TurnServer();
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;

  // "stun:127.0.0.1:<port>", "turn:...?transport=udp", "turn:...?transport=tcp",
  // "turns:127.0.0.1:<tls port>".
  std::string StunUrl() const;
  std::string TurnUdpUrl() const;
  std::string TurnTcpUrl() const;
  std::string TurnsUrl() const;
  const TurnServerOptions& options() const { return options_; }

  // PEM file of the authority that signed the server's certificate (for
  // 127.0.0.1 and "localhost").
  std::string CaFile() const;
  // A PEM file of another authority, which did not sign it.
  std::string OtherCaFile() const;

  // What the server logged so far.
  std::string Log() const;

  // Sends `signal` to the server (SIGSTOP makes it hang, SIGCONT resumes it).
  void Signal(int signal);

  // Cancels every session (allocation) the server holds, through its
  // management interface (TurnServerOptions::cli), while it keeps running.
  // The number cancelled.
  base::Result<int> CancelSessions();

  // Whether the server process is still running.
  bool Running();

  // Ends the server. Idempotent.
  void Stop();

 private:
  TurnServer() = default;
  // Starts the server on ports chosen now: true once it listens on them
  // alone, false when they turned out to be taken (the server is then
  // still to be stopped).
  base::Result<bool> Launch();

  TurnServerOptions options_;
  pid_t pid_ = -1;
  std::string dir_;
  std::uint16_t port_ = 0;
  std::uint16_t tlsPort_ = 0;
  std::uint16_t cliPort_ = 0;
  std::string cliPassword_;
};

}  // namespace zelk::rtc::testing
