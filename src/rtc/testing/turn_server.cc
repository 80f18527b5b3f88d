#include "rtc/testing/turn_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "testkit/free_port.h"

namespace zelk::rtc::testing {
namespace {

using namespace std::chrono_literals;

// A port of 127.0.0.1 free for both UDP and TCP at this moment, and below
// the relay range coturn allocates from.
base::Result<std::uint16_t> FreePort() {
  int port = testkit::FreePort(/*udp=*/true);
  if (port == 0) return base::Error::New("turn server: no free port");
  return static_cast<std::uint16_t>(port);
}

// The inodes of the sockets of this machine on port `port` of any local
// address: listening TCP sockets and connections accepted on it, and UDP
// sockets. Sockets without an inode (a connection in TIME_WAIT) are left
// out.
std::set<unsigned long> SocketsOn(std::uint16_t port) {
  std::set<unsigned long> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/udp"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      auto colon = local.find(':');
      if (colon == std::string::npos || inode == 0) continue;
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) out.insert(inode);
    }
  }
  return out;
}

// The inodes of the sockets process `pid` holds.
std::set<unsigned long> SocketsOf(pid_t pid) {
  std::set<unsigned long> out;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) out.insert(std::strtoul(target.c_str() + 8, nullptr, 10));
  }
  return out;
}

bool Accepts(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

struct Key {
  EVP_PKEY* p = EVP_EC_gen("P-256");
  ~Key() { EVP_PKEY_free(p); }
};

struct Cert {
  X509* p = X509_new();
  ~Cert() { X509_free(p); }
};

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext != nullptr) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

void Fill(X509* cert, EVP_PKEY* key, const char* cn, long serial) {
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
}

bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                            : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  return ok;
}

// A self-signed authority in <dir>/<name>.pem; its key is returned.
bool MakeAuthority(const std::string& path, Key& key, Cert& cert, const char* cn) {
  Fill(cert.p, key.p, cn, 1);
  X509_set_issuer_name(cert.p, X509_get_subject_name(cert.p));
  AddExtension(cert.p, cert.p, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.p, cert.p, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(cert.p, cert.p, NID_subject_key_identifier, "hash");
  return X509_sign(cert.p, key.p, EVP_sha256()) > 0 && WritePem(path, cert.p, nullptr);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

base::Error MakeCertificates(const std::string& dir) {
  Key caKey, otherKey, serverKey;
  Cert ca, other, server;
  if (caKey.p == nullptr || otherKey.p == nullptr || serverKey.p == nullptr) {
    return base::Error::New("turn server: certificate keys");
  }
  if (!MakeAuthority(dir + "/ca.pem", caKey, ca, "zelk test authority") ||
      !MakeAuthority(dir + "/other-ca.pem", otherKey, other, "zelk other authority")) {
    return base::Error::New("turn server: certificate authority");
  }
  Fill(server.p, serverKey.p, "localhost", 2);
  X509_set_issuer_name(server.p, X509_get_subject_name(ca.p));
  AddExtension(server.p, ca.p, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(server.p, ca.p, NID_key_usage, "critical,digitalSignature,keyAgreement");
  AddExtension(server.p, ca.p, NID_ext_key_usage, "serverAuth");
  AddExtension(server.p, ca.p, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  if (X509_sign(server.p, caKey.p, EVP_sha256()) <= 0 || !WritePem(dir + "/server.pem", server.p, nullptr) ||
      !WritePem(dir + "/server.key", nullptr, serverKey.p)) {
    return base::Error::New("turn server: server certificate");
  }
  return {};
}

base::Result<std::unique_ptr<TurnServer>> TurnServer::Start(TurnServerOptions options) {
  if (access(kTurnServerPath, X_OK) != 0) return ErrTurnServerMissing;
  std::unique_ptr<TurnServer> t(new TurnServer());
  t->options_ = std::move(options);
  std::string pattern = (std::filesystem::temp_directory_path() / "zelk-turn-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    return base::Errorf("turn server: temporary folder: {}", std::strerror(errno));
  t->dir_ = pattern;
  if (auto err = MakeCertificates(t->dir_)) return err;
  // The ports are chosen, not held: until the server binds them, another
  // process may take one. The server binds its listening ports shared
  // (SO_REUSEPORT), so it does not fail on a port another server of this
  // user listens on too; clients would then reach either. A start is made
  // again on other ports until the server listens on ports of its own.
  base::Error last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto ready = t->Launch();
    if (ready.ok() && *ready) return t;
    t->Stop();
    if (!ready.ok()) return ready.error();
    last = base::Errorf("turn server: its ports were taken: {}", t->Log());
  }
  return last;
}

base::Result<bool> TurnServer::Launch() {
  auto port = FreePort();
  if (!port.ok()) return port.error();
  port_ = *port;
  auto tlsPort = FreePort();
  if (!tlsPort.ok()) return tlsPort.error();
  tlsPort_ = *tlsPort;
  if (tlsPort_ == port_) return false;
  std::vector<std::uint16_t> ports{port_, tlsPort_};
  if (options_.cli) {
    auto cliPort = FreePort();
    if (!cliPort.ok()) return cliPort.error();
    cliPort_ = *cliPort;
    if (cliPort_ == port_ || cliPort_ == tlsPort_) return false;
    cliPassword_ = fmt::format("cli-{}", std::filesystem::path(dir_).filename().string());
    ports.push_back(cliPort_);
  }

  const TurnServerOptions& o = options_;
  std::string conf = fmt::format(
      "listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port={}\ntls-listening-port={}\n"
      "no-dtls\nno-rfc5780\nallow-loopback-peers\nlt-cred-mech\nfingerprint\n"
      "user={}:{}\nrealm={}\ncert={}/server.pem\npkey={}/server.key\nuserdb={}/turndb\n"
      "pidfile={}/turnserver.pid\nlog-file={}/turn.log\nsimple-log\nno-stdout-log\nlog-binding\nverbose\n",
      port_, tlsPort_, o.user, o.password, o.realm, dir_, dir_, dir_, dir_, dir_);
  if (o.maxAllocateLifetime > 0) conf += fmt::format("max-allocate-lifetime={}\n", o.maxAllocateLifetime);
  conf += o.cli ? fmt::format("cli-ip=127.0.0.1\ncli-port={}\ncli-password={}\n", cliPort_, cliPassword_)
                : std::string("no-cli\n");
  std::string confPath = dir_ + "/turnserver.conf";
  std::ofstream(confPath) << conf;
  // A new log for this start: the last one's complaints are not this one's.
  std::filesystem::remove(dir_ + "/turn.log");

  // Nothing may allocate in the child of a threaded process.
  std::string outPath = dir_ + "/stdout.log";
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return base::Errorf("turn server: fork: {}", std::strerror(errno));
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    execl(kTurnServerPath, "turnserver", "-c", confPath.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);
  pid_ = pid;
  // Ready once every port answers and every socket on it is the server's.
  // The server opens a listener per thread, some while this looks: a socket
  // not (yet) among its own counts as another's only when it stays so.
  int foreignLooks = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid_ = -1;
      return base::Errorf("turn server: exited at start: {}", Log());
    }
    if (ReadFile(dir_ + "/turn.log").find("Cannot bind") != std::string::npos) return false;
    if (std::all_of(ports.begin(), ports.end(), Accepts)) {
      // The ports' sockets first: any of the server's among them is in its
      // descriptor table by the time that is read.
      std::set<unsigned long> on;
      for (std::uint16_t p : ports) on.merge(SocketsOn(p));
      std::set<unsigned long> own = SocketsOf(pid);
      bool foreign = std::any_of(on.begin(), on.end(), [&](unsigned long inode) { return !own.contains(inode); });
      if (!foreign) return true;
      if (++foreignLooks == 25) return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return base::Errorf("turn server: not listening after 30s: {}", Log());
}

TurnServer::~TurnServer() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void TurnServer::Stop() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGCONT);  // a stopped server could not act on SIGTERM
  kill(-pid_, SIGTERM);
  for (int i = 0; i < 150; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      kill(-pid_, SIGKILL);  // anything it left in its group
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  kill(-pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void TurnServer::Signal(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

bool TurnServer::Running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

namespace {

// A line-oriented client of coturn's telnet interface.
class Cli {
 public:
  explicit Cli(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval tv{.tv_sec = 5, .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Cli() { close(fd_); }
  bool connected() const { return connected_; }

  // Reads until `marker` has arrived; what came, or an error on time-out.
  base::Result<std::string> ReadUntil(std::string_view marker) {
    std::string got;
    char buf[4096];
    while (got.find(marker) == std::string::npos) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return base::Errorf("turn server cli: no {:?} in {:?}", marker, got);
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

  // Sends a command and reads up to the next prompt.
  base::Result<std::string> Run(const std::string& line) {
    std::string out = line + "\r\n";
    if (send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
      return base::Errorf("turn server cli: send {:?}: {}", line, std::strerror(errno));
    }
    return ReadUntil("> ");
  }

 private:
  int fd_;
  bool connected_ = false;
};

}  // namespace

base::Result<int> TurnServer::CancelSessions() {
  if (!options_.cli) return base::Error::New("turn server cli: not enabled");
  Cli cli(cliPort_);
  if (!cli.connected()) return base::Errorf("turn server cli: connect: {}", std::strerror(errno));
  if (auto r = cli.ReadUntil("password"); !r.ok()) return r.error();
  if (auto r = cli.Run(cliPassword_); !r.ok()) return r.error();
  auto list = cli.Run("ps");
  if (!list.ok()) return list.error();
  // Each session is listed as "<n>) id=<digits>, user <...>:".
  int cancelled = 0;
  for (std::size_t at = list->find("id="); at != std::string::npos; at = list->find("id=", at + 3)) {
    std::size_t end = list->find_first_not_of("0123456789", at + 3);
    std::string id = list->substr(at + 3, end - (at + 3));
    if (id.empty()) continue;
    if (auto r = cli.Run("cs " + id); !r.ok()) return r.error();
    ++cancelled;
  }
  return cancelled;
}

std::string TurnServer::StunUrl() const { return fmt::format("stun:127.0.0.1:{}", port_); }
std::string TurnServer::TurnUdpUrl() const { return fmt::format("turn:127.0.0.1:{}?transport=udp", port_); }
std::string TurnServer::TurnTcpUrl() const { return fmt::format("turn:127.0.0.1:{}?transport=tcp", port_); }
std::string TurnServer::TurnsUrl() const { return fmt::format("turns:127.0.0.1:{}", tlsPort_); }
std::string TurnServer::CaFile() const { return dir_ + "/ca.pem"; }
std::string TurnServer::OtherCaFile() const { return dir_ + "/other-ca.pem"; }

std::string TurnServer::Log() const { return ReadFile(dir_ + "/turn.log") + ReadFile(dir_ + "/stdout.log"); }

}  // namespace zelk::rtc::testing
