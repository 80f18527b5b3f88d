// Servers for the http tests: a scripted HTTP/1.1 server whose handler sees
// each parsed request, and nginx with a test certificate.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "caps/tcp/testutil_test.h"
#include "testkit/free_port.h"
#include "testkit/wait.h"

// environ is passed to posix_spawn and posix_spawnp so that children inherit the test process's
// environment.
extern char** environ;

namespace zelk::caps::http::testutil {

using tcp::testutil::WriteAll;

// One request as the server read it.
struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  // Set when the only transfer-encoding value is exactly "chunked"; body then holds the chunk
  // payloads joined together, without sizes.
  bool chunked = false;

  // The values of `name`, joined with "\n"; "<none>" when absent.
  std::string Header(std::string_view name) const {
    // name must be lower case, because stored names are; for example headers x: a and x: b give
    // "a\nb".
    std::string out;
    for (const auto& [n, v] : headers) {
      if (n != name) continue;
      if (!out.empty()) out += "\n";
      out += v;
    }
    return out.empty() && !Has(name) ? "<none>" : out;
  }
  bool Has(std::string_view name) const {
    for (const auto& h : headers) {
      if (h.first == name) return true;
    }
    return false;
  }
};

// Buffered reads of one connection.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  int fd() const { return fd_; }

  // A line without its CRLF; false at the end of input.
  bool Line(std::string& line) {
    for (;;) {
      // Only CRLF ends a line; more is read until one arrives.
      size_t nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        return true;
      }
      if (!fill()) return false;
    }
  }
  // Exactly n bytes; anything after them stays buffered for the next request on the connection.
  bool Bytes(size_t n, std::string& out) {
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    out = buf_.substr(0, n);
    buf_.erase(0, n);
    return true;
  }
  // The next request; false when the client closed first.
  bool Read(Request& r) {
    // Reset first, so a failed read leaves no fields from an earlier request.
    r = Request{};
    std::string line;
    if (!Line(line)) return false;
    std::istringstream first(line);
    // The version word is not read.
    first >> r.method >> r.target;
    // Headers end at the empty line, or at the end of input, in which case the body step below
    // still runs.
    while (Line(line) && !line.empty()) {
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      // Only leading spaces are removed; tabs and trailing bytes stay.
      value.erase(0, value.find_first_not_of(' '));
      r.headers.emplace_back(name, value);
    }
    if (r.Header("transfer-encoding") == "chunked") {
      r.chunked = true;
      for (;;) {
        if (!Line(line)) return false;
        // The size is hexadecimal, and stoul stops at the first non-hex byte, such as a ';' before
        // chunk extensions.
        size_t size = std::stoul(line, nullptr, 16);
        std::string chunk;
        if (!Bytes(size, chunk)) return false;
        r.body += chunk;
        // Consumes the CRLF after the data; for the zero-size chunk this is the line ending the
        // body.
        if (!Line(line)) return false;
        if (size == 0) break;
      }
    } else if (r.Has("content-length")) {
      if (!Bytes(std::stoul(r.Header("content-length")), r.body)) return false;
    }
    return true;
  }

 private:
  // Reads up to 64 KiB, retries on EINTR, and returns false on end of input or an error.
  bool fill() {
    char tmp[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }
  int fd_;
  std::string buf_;
};

// A server on `ip` (127.0.0.1 unless told) that runs `serve` on a thread
// for each connection and closes the connection after it.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(Conn&)> serve) : ScriptedServer("127.0.0.1", std::move(serve)) {}
  ScriptedServer(const char* ip, std::function<void(Conn&)> serve)
      : server_(ip, [serve = std::move(serve)](int fd) {
          // Conn does not close fd.
          Conn conn(fd);
          serve(conn);
          ::shutdown(fd, SHUT_RDWR);
        }) {}
  uint16_t port() const { return server_.port(); }
  int accepted() { return server_.accepted(); }

 private:
  tcp::testutil::LoopbackServer server_;
};

// A port of 127.0.0.1 that was free a moment ago.
inline uint16_t freePort() { return static_cast<uint16_t>(testkit::FreePort()); }

// Connects to the loopback port and closes at once; Start polls this until both ports accept.
inline bool canConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Runs a command to its end; its exit status.
inline int run(const std::vector<std::string>& argv) {
  // The pointers refer to argv's strings, so they stay valid while argv lives; posix_spawnp needs
  // the trailing null.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's stdout and stderr go to /dev/null.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // A spawn failure gives -1, like an abnormal exit, so callers compare only with 0.
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void writeFile(const std::filesystem::path& p, std::string_view data) {
  // The temporary stream is closed, and so written out, at the end of the statement.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// nginx serving `root` on 127.0.0.1 over HTTP and over HTTPS (HTTP/2
// offered) with a certificate for "web.test" and 127.0.0.1 made for the
// run. Under /gz/ it answers with the stored .gz files, under /br/ with the
// stored .br ones (when Debian's Brotli module is there). Stopped, with its
// process group, by the destructor.
class Nginx {
 public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";
  static constexpr const char* kBrotli = "/usr/lib/nginx/modules/ngx_http_brotli_static_module.so";

  // Both checks test file access only.
  static bool Installed() { return ::access(kBinary, X_OK) == 0; }
  static bool HasBrotli() { return ::access(kBrotli, R_OK) == 0; }

  // If openssl fails, certPEM_ stays empty and Start returns false.
  explicit Nginx(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_ / "logs");
    std::string key = (dir_ / "key.pem").string(), cert = (dir_ / "cert.pem").string();
    // An unencrypted P-256 key, valid for 2 days; the subjectAltName covers both the name and the
    // IP address.
    if (run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             key, "-out", cert, "-days", "2", "-subj", "/CN=web.test", "-addext",
             "subjectAltName=DNS:web.test,IP:127.0.0.1"}) != 0) {
      return;
    }
    certPEM_ = readFile(cert);
    httpPort_ = freePort();
    httpsPort_ = freePort();
    std::ostringstream conf;
    if (HasBrotli()) conf << "load_module " << kBrotli << ";\n";
    // daemon off and master_process off keep nginx as the single spawned process, so pid_ is the
    // server that waitpid reaps; the pid file, logs and temp paths all stay under dir_.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << (dir_ / "nginx.pid").string() << ";\n"
         << "error_log " << (dir_ / "logs/error.log").string() << ";\n"
         << "events { worker_connections 256; }\n"
         << "http {\n  access_log off;\n  default_type application/octet-stream;\n"
         << "  client_body_temp_path " << (dir_ / "tmp").string() << ";\n"
         << "  proxy_temp_path " << (dir_ / "tmp").string() << ";\n"
         << "  fastcgi_temp_path " << (dir_ / "tmp").string() << ";\n"
         << "  uwsgi_temp_path " << (dir_ / "tmp").string() << ";\n"
         << "  scgi_temp_path " << (dir_ / "tmp").string() << ";\n"
         << "  server {\n    listen 127.0.0.1:" << httpPort_ << ";\n"
         << "    listen 127.0.0.1:" << httpsPort_ << " ssl http2;\n"
         << "    ssl_certificate " << cert << ";\n    ssl_certificate_key " << key << ";\n"
         << "    root " << (dir_ / "www").string() << ";\n"
         << "    location /gz/ { gzip_static always; gunzip off; }\n";
    // Emitted only when the module was loaded at the top of the config.
    if (HasBrotli()) conf << "    location /br/ { brotli_static always; }\n";
    conf << "  }\n}\n";
    writeFile(dir_ / "nginx.conf", conf.str());
    std::filesystem::create_directories(dir_ / "tmp");
  }

  // Starts the server once the files are in www/; false when it did not
  // come up.
  bool Start() {
    // An empty certificate means the constructor stopped early.
    if (certPEM_.empty()) return false;
    std::string conf = (dir_ / "nginx.conf").string(), prefix = dir_.string() + "/";
    const char* argv[] = {kBinary, "-p", prefix.c_str(), "-c", conf.c_str(), "-e", "stderr", nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A new process group whose id is the child's pid, so the destructor can signal -pid_.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // nginx's stderr, including the early errors that -e stderr selects, goes to logs/stderr.log.
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "logs/stderr.log").c_str(), O_WRONLY | O_CREAT, 0600);
    int rc = posix_spawn(&pid_, kBinary, &fa, &attr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    // Ready only once both the HTTP and the HTTPS port accept connections.
    return testkit::WaitUntil([&] { return canConnect(httpPort_) && canConnect(httpsPort_); },
                              "the web server to listen");
  }
  ~Nginx() {
    // Nothing to stop when the server was never started or its spawn failed.
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ::kill(-pid_, SIGKILL);
  }
  std::filesystem::path www() const { return dir_ / "www"; }
  std::string Log() const { return readFile(dir_ / "logs/stderr.log") + readFile(dir_ / "logs/error.log"); }
  uint16_t httpPort() const { return httpPort_; }
  uint16_t httpsPort() const { return httpsPort_; }
  const std::string& certPEM() const { return certPEM_; }

 private:
  std::filesystem::path dir_;
  std::string certPEM_;
  uint16_t httpPort_ = 0;
  uint16_t httpsPort_ = 0;
  pid_t pid_ = -1;
};

}  // namespace zelk::caps::http::testutil
