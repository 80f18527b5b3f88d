/*
 * Relays plain TCP connections accepted on a loopback port to a TLS server at a fixed numeric
 * address, checking its certificate against a TlsTrust's authorities and its name against the
 * configured host. Everything runs on the GLib main context given in the options: State owns the
 * listening socket and one Carried per accepted connection, each with its own source. Each
 * connection moves through connecting, handshake and relay phases, and Step advances it whenever a
 * descriptor is ready or its deadline passes. TLS traffic goes through a custom BIO that sends
 * with MSG_NOSIGNAL, and dropping a Carried closes both sockets and its source.
 */
#include "rtc/turn_tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <list>

#include "rtc/dtls.h"

namespace zelk::rtc::internal {

bool IsAddressLiteral(const std::string& host) {
  // in6_addr is large enough for either family, so one buffer serves both parse attempts.
  in6_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1 || inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

namespace {

// Both timeouts are in microseconds, matching g_get_monotonic_time: 5 s to connect and 10 s for
// the handshake.
constexpr gint64 kConnectTimeoutUs = 5'000'000;
constexpr gint64 kHandshakeTimeoutUs = 10'000'000;
// Bytes carried per direction per step; a connection gives the loop back
// after this many rounds even while both sides stay ready.
constexpr std::size_t kChunk = 16384;
// With 16 rounds of up to kChunk bytes each, one dispatch moves at most 262144 bytes per direction
// before yielding.
constexpr int kRoundsPerDispatch = 16;
// 100 ms between accept attempts after the process or system runs out of descriptors or memory.
constexpr gint64 kAcceptRetryUs = 100'000;

// EINTR counts as "try later" here too, so an interrupted call just waits for the next readiness
// event.
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// A GSource that only carries a pointer back to its owner; dispatched when
// one of its descriptors is ready or its ready time has come.
struct OwnedSource {
  // Must be the first member, so the GSource* that GLib hands back can be cast to OwnedSource.
  GSource base;
  void (*step)(void*);
  void* owner;
};

// Called both for descriptor readiness and for the ready time. Returning G_SOURCE_CONTINUE keeps
// the source alive; only DropSource removes it.
gboolean DispatchOwned(GSource* source, GSourceFunc, gpointer) {
  auto* s = reinterpret_cast<OwnedSource*>(source);
  s->step(s->owner);  // may destroy the source: nothing touches it after
  return G_SOURCE_CONTINUE;
}

// Without prepare or check callbacks, readiness comes only from the unix fds added to the source
// and from its ready time.
GSourceFuncs kOwnedFuncs = {nullptr, nullptr, DispatchOwned, nullptr, nullptr, nullptr};

// A new source attached to `context`; the caller keeps a reference.
GSource* NewOwnedSource(GMainContext* context, void (*step)(void*), void* owner, const char* name) {
  // g_source_new allocates sizeof(OwnedSource), which leaves room for the step and owner fields
  // after the GSource header.
  GSource* source = g_source_new(&kOwnedFuncs, sizeof(OwnedSource));
  auto* s = reinterpret_cast<OwnedSource*>(source);
  s->step = step;
  s->owner = owner;
  g_source_set_name(source, name);
  g_source_attach(source, context);
  return source;
}

// Destroying first stops further dispatch. The unref then releases the reference NewOwnedSource
// returned, and nulling the field makes repeated calls harmless.
void DropSource(GSource*& source) {
  if (source == nullptr) return;
  g_source_destroy(source);
  g_source_unref(source);
  source = nullptr;
}

// Connects `fd` (non-blocking) to the numeric `address`; 0, EINPROGRESS or
// an errno value.
int StartConnect(int fd, const std::string& address, std::uint16_t port) {
  // sockaddr_storage holds either family; len stays 0 only on the rejected path.
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return EAFNOSUPPORT;
  }
  // On a non-blocking socket this usually yields EINPROGRESS, and completion is then detected
  // through writability and SO_ERROR in Step.
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return 0;
  return errno;
}

// OpenSSL's socket BIO writes with write(2): a server that has reset the
// connection would raise SIGPIPE in whatever process hosts the stack.
// This one sends with MSG_NOSIGNAL; the descriptor stays the caller's.
int NoSignalWrite(BIO* bio, const char* data, int n) {
  // The retry flags are cleared first so that a failure without EAGAIN reports as a real error,
  // not a retry.
  BIO_clear_retry_flags(bio);
  // The descriptor travels as an integer stored in the BIO's data pointer by NewSocketBio.
  ssize_t w = send(static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))), data,
                   static_cast<std::size_t>(n), MSG_NOSIGNAL);
  // Setting the retry flag is what lets SSL_get_error report SSL_ERROR_WANT_WRITE instead of a
  // failure.
  if (w < 0 && WouldBlock()) BIO_set_retry_write(bio);
  return static_cast<int>(w);
}

int NoSignalRead(BIO* bio, char* data, int n) {
  BIO_clear_retry_flags(bio);
  ssize_t r =
      recv(static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))), data, static_cast<std::size_t>(n), 0);
  if (r < 0 && WouldBlock()) BIO_set_retry_read(bio);
  return static_cast<int>(r);
}

// Nothing is buffered in this BIO, so a flush always succeeds. Every other control command is
// answered with 0.
long NoSignalCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO* NewSocketBio(int fd) {
  // The method is built once, on first use, and shared by every connection's BIO.
  static BIO_METHOD* method = NewBioMethod("zelk turns socket", NoSignalWrite, NoSignalRead, NoSignalCtrl);
  BIO* bio = BIO_new(method);
  if (bio != nullptr) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  return bio;
}

int FamilyOf(const std::string& address) {
  in6_addr a{};
  // Anything that does not parse as IPv4 is taken as IPv6. StartConnect then rejects addresses
  // that are neither with EAFNOSUPPORT.
  return inet_pton(AF_INET, address.c_str(), &a) == 1 ? AF_INET : AF_INET6;
}

}  // namespace

// --- TlsTrust ------------------------------------------------------------

base::Result<std::shared_ptr<TlsTrust>> TlsTrust::Load(const std::string& caFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return base::Errorf("turns: new context: {}", OpenSslText());
  // The context is wrapped at once, so the early return below frees it through the destructor.
  std::shared_ptr<TlsTrust> trust(new TlsTrust(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Lets SSL_write accept part of a buffer, which Relay tracks through upOff.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE);
  // Clears leftover errors so that OpenSslText describes this load's failure only.
  ERR_clear_error();
  // An empty caFile means the system's default trust store.
  int loaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                              : SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
  if (loaded != 1) return base::Errorf("turns: trust store {:?}: {}", caFile, OpenSslText());
  return trust;
}

TlsTrust::~TlsTrust() { SSL_CTX_free(ctx_); }

// --- TlsTunnel -------------------------------------------------------------

namespace {

// One connection from libnice, carried to the server.
struct Carried {
  enum class Phase { kConnecting, kHandshake, kRelay };

  // Back pointer used by OnCarried to reach the owning State.
  TlsTunnel::State* tunnel = nullptr;
  GSource* source = nullptr;
  // Tags from g_source_add_unix_fd, used to change or query each socket's watched conditions.
  gpointer clientTag = nullptr;
  gpointer serverTag = nullptr;
  int client = -1;
  int server = -1;
  SSL* ssl = nullptr;
  Phase phase = Phase::kConnecting;
  // A single field serves both phases because only one deadline is pending at a time.
  gint64 deadline = 0;  // of the connect, then of the handshake

  // libnice -> server: read from the client, not yet taken by SSL_write.
  char up[kChunk];
  // upOff counts bytes of up already accepted by SSL_write. Both are reset to 0 once the chunk is
  // fully sent, which is when recv may refill it.
  std::size_t upLen = 0, upOff = 0;
  // server -> libnice: decrypted, not yet sent to the client.
  char down[kChunk];
  // Same scheme in the other direction: downOff counts bytes already sent to the client.
  std::size_t downLen = 0, downOff = 0;
  // What the last SSL_read / SSL_write waits for on the server socket.
  GIOCondition readWants = G_IO_IN;
  // No write is pending at first, so the server socket is not watched for writability.
  GIOCondition writeWants = static_cast<GIOCondition>(0);

  // The source goes first so it cannot dispatch on closed descriptors. SSL_free also frees the
  // BIO, which does not close the server socket, so it is closed here.
  ~Carried() {
    DropSource(source);
    if (ssl != nullptr) SSL_free(ssl);
    if (server >= 0) close(server);
    if (client >= 0) close(client);
  }
};

}  // namespace

struct TlsTunnel::State {
  TlsTunnelOptions options;
  int listenFd = -1;
  std::uint16_t port = 0;
  GSource* listener = nullptr;
  gpointer listenTag = nullptr;
  // Each entry owns its connection. The list lets Drop remove one entry without moving the others.
  std::list<std::unique_ptr<Carried>> carried;
  // Makes the "too many connections" warning appear only once per tunnel.
  bool warnedFull = false;

  ~State() {
    // Connections are destroyed before the listener, each dropping its own source.
    carried.clear();
    DropSource(listener);
    if (listenFd >= 0) close(listenFd);
  }

  template <class... Args>
  void Error(fmt::format_string<Args...> format, Args&&... args) {
    options.log.Logf(Level::kError, "turns server {}:{}: {}", options.host, options.port,
                     fmt::format(format, std::forward<Args>(args)...));
  }

  static void OnListener(void* p) { static_cast<State*>(p)->Accept(); }
  static void OnCarried(void* p) {
    auto* c = static_cast<Carried*>(p);
    c->tunnel->Step(c);
  }

  void Accept() {
    // Undoes a retry backoff left by an earlier failed accept: no timer, and watch for incoming
    // connections again.
    g_source_set_ready_time(listener, -1);
    g_source_modify_unix_fd(listener, listenTag, G_IO_IN);
    for (;;) {
      // Accepts until the queue is empty (EAGAIN), since one readiness event may cover several
      // queued connections.
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // The connection stays queued and would wake the loop at once
          // again: look again a little later instead.
          g_source_modify_unix_fd(listener, listenTag, static_cast<GIOCondition>(0));
          // Example: on EMFILE, the socket is no longer watched and the source fires 100 ms later,
          // at which point the top of Accept rearms G_IO_IN and tries again.
          g_source_set_ready_time(listener, g_get_monotonic_time() + kAcceptRetryUs);
        }
        return;
      }
      // Connections over the limit are closed at once, so libnice sees a closed connection instead
      // of a stalled one.
      if (carried.size() >= kMaxTunnelConnections) {
        if (!warnedFull) {
          warnedFull = true;
          options.log.Logf(Level::kWarn, "turns server {}:{}: more than {} connections at once; closing the rest",
                           options.host, options.port, kMaxTunnelConnections);
        }
        close(fd);
        continue;
      }
      Open(fd);
    }
  }

  void Open(int client) {
    auto c = std::make_unique<Carried>();
    c->tunnel = this;
    c->client = client;
    // The upstream socket's family follows the server address, while the listener itself is always
    // IPv4 loopback.
    c->server = socket(FamilyOf(options.address), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (c->server < 0) {
      Error("connect: {}", std::strerror(errno));
      return;  // closes the client: libnice sees the server as unreachable
    }
    int one = 1;
    // Disables Nagle's algorithm so small STUN/TURN messages are not held back; a failure here is
    // ignored.
    setsockopt(c->server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc = StartConnect(c->server, options.address, options.port);
    if (rc != 0 && rc != EINPROGRESS) {
      Error("connect: {}", std::strerror(rc));
      // Returning discards c, which closes both the client and the new server socket.
      return;
    }
    c->source = NewOwnedSource(options.context, &State::OnCarried, c.get(), "rtc-turn-tls");
    // The client is not watched for data until the relay starts, so anything libnice sends waits
    // in the socket buffer meanwhile.
    c->clientTag = g_source_add_unix_fd(c->source, c->client, static_cast<GIOCondition>(0));
    // Writability of the server socket signals that the non-blocking connect has finished, whether
    // it succeeded or failed.
    c->serverTag = g_source_add_unix_fd(c->source, c->server, G_IO_OUT);
    c->deadline = g_get_monotonic_time() + kConnectTimeoutUs;
    // The ready time wakes Step at the deadline even if the socket never becomes ready.
    g_source_set_ready_time(c->source, c->deadline);
    carried.push_back(std::move(c));
  }

  void Drop(Carried* c) {
    // Destroys the Carried, closing its sockets and source. The caller must not touch c
    // afterwards.
    carried.remove_if([c](const auto& p) { return p.get() == c; });
  }

  // Any progress `c` can make now; may destroy it.
  void Step(Carried* c) {
    // libnice reset its end, or the server reset ours: nothing more can pass.
    constexpr auto kBroken = static_cast<GIOCondition>(G_IO_ERR | G_IO_HUP);
    if ((g_source_query_unix_fd(c->source, c->clientTag) & kBroken) != 0) return Drop(c);
    // While connecting, ERR or HUP on the server socket is handled below through SO_ERROR, which
    // gives the precise error.
    if (c->phase == Carried::Phase::kRelay && (g_source_query_unix_fd(c->source, c->serverTag) & kBroken) != 0) {
      return Drop(c);
    }
    gint64 now = g_get_monotonic_time();
    if (c->phase == Carried::Phase::kConnecting) {
      GIOCondition ready = g_source_query_unix_fd(c->source, c->serverTag);
      if ((ready & (G_IO_OUT | G_IO_ERR | G_IO_HUP)) == 0) {
        // A wake-up with nothing ready and the deadline not yet reached is ignored.
        if (now < c->deadline) return;
        Error("connect: {}", std::strerror(ETIMEDOUT));
        return Drop(c);
      }
      int err = 0;
      socklen_t len = sizeof err;
      // SO_ERROR holds the result of the finished connect, for example ECONNREFUSED.
      if (getsockopt(c->server, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        Error("connect: {}", std::strerror(err));
        return Drop(c);
      }
      // No return after a successful StartTls: the handshake is attempted right away in the same
      // dispatch.
      if (!StartTls(c)) return Drop(c);
    }
    if (c->phase == Carried::Phase::kHandshake) {
      switch (Handshake(c, now)) {
        case HandshakeStep::kFailed:
          return Drop(c);
        case HandshakeStep::kWaiting:
          return;
        case HandshakeStep::kDone:
          break;
      }
    }
    if (!Relay(c)) Drop(c);
  }

  bool StartTls(Carried* c) {
    c->ssl = SSL_new(options.trust->context());
    // The BIO is created only if SSL_new succeeded. Either failure is reported the same way, and
    // c's destructor frees the SSL.
    BIO* bio = c->ssl != nullptr ? NewSocketBio(c->server) : nullptr;
    if (bio == nullptr) {
      Error("tls: {}", OpenSslText());
      return false;
    }
    // The same BIO serves reads and writes, and SSL_free releases it once.
    SSL_set_bio(c->ssl, bio, bio);
    // Without the name (or address) to check, any certificate from a trusted
    // authority would do: a failure to set it ends the connection.
    bool named = IsAddressLiteral(options.host)
                     ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl), options.host.c_str()) == 1
                     : SSL_set_tlsext_host_name(c->ssl, options.host.c_str()) == 1 &&
                           SSL_set1_host(c->ssl, options.host.c_str()) == 1;
    if (!named) {
      Error("tls: set the name to check for {}: {}", options.host, OpenSslText());
      return false;
    }
    // From here the ready time serves as the handshake deadline.
    c->phase = Carried::Phase::kHandshake;
    c->deadline = g_get_monotonic_time() + kHandshakeTimeoutUs;
    g_source_set_ready_time(c->source, c->deadline);
    return true;
  }

  enum class HandshakeStep { kDone, kWaiting, kFailed };

  HandshakeStep Handshake(Carried* c, gint64 now) {
    // The network thread runs DTLS too: the error queue may hold its leftovers.
    ERR_clear_error();
    // Repeated on every wake-up until it completes. Each call continues where the previous one
    // blocked.
    int rc = SSL_connect(c->ssl);
    if (rc == 1) {
      c->phase = Carried::Phase::kRelay;
      // Clears the handshake deadline so the relay phase is not woken by a timer.
      g_source_set_ready_time(c->source, -1);
      return HandshakeStep::kDone;
    }
    int err = SSL_get_error(c->ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (now >= c->deadline) {
        Error("tls: handshake: {}", std::strerror(ETIMEDOUT));
        return HandshakeStep::kFailed;
      }
      // The server socket is watched only for the direction OpenSSL is waiting on.
      g_source_modify_unix_fd(c->source, c->serverTag, err == SSL_ERROR_WANT_READ ? G_IO_IN : G_IO_OUT);
      return HandshakeStep::kWaiting;
    }
    // Checked first because a rejected certificate surfaces as a generic SSL error; the verify
    // result gives the specific reason.
    long verify = SSL_get_verify_result(c->ssl);
    std::string why =
        verify != X509_V_OK ? std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify)
        : err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 ? std::string("connection closed during the handshake")
                                                            : OpenSslText();
    Error("tls: {}", why);
    return HandshakeStep::kFailed;
  }

  // Carries what both sides have ready, then waits for what the next step
  // needs. False once either side has ended or failed.
  bool Relay(Carried* c) {
    int rounds = 0;
    // Loops while any of the four steps below moved data. The loop ends when every side would
    // block.
    for (bool progress = true; progress; ++rounds) {
      if (rounds == kRoundsPerDispatch) {
        // Still busy: let the rest of the loop run, then come back.
        g_source_set_ready_time(c->source, 0);
        break;
      }
      progress = false;
      if (c->upLen == 0) {
        // A new chunk is read only once the previous one has been fully handed to SSL_write, so up
        // is never overwritten.
        ssize_t n = recv(c->client, c->up, sizeof c->up, 0);
        // libnice closed its end, which ends the connection.
        if (n == 0) return false;
        if (n < 0 && !WouldBlock()) return false;
        if (n > 0) {
          c->upLen = static_cast<std::size_t>(n);
          c->upOff = 0;
          progress = true;
        }
      }
      if (c->upLen > 0) {
        ERR_clear_error();
        int n = SSL_write(c->ssl, c->up + c->upOff, static_cast<int>(c->upLen - c->upOff));
        if (n > 0) {
          c->upOff += static_cast<std::size_t>(n);
          if (c->upOff == c->upLen) c->upLen = c->upOff = 0;
          // A successful write clears any earlier wait, such as a write that needed to read during
          // renegotiation.
          c->writeWants = static_cast<GIOCondition>(0);
          progress = true;
        } else if (!Wants(c, n, c->writeWants)) {
          return false;
        }
      }
      if (c->downLen == 0) {
        ERR_clear_error();
        // Decrypts only when down is empty. Otherwise decrypted data would pile up with nowhere to
        // go.
        int n = SSL_read(c->ssl, c->down, sizeof c->down);
        if (n > 0) {
          c->downLen = static_cast<std::size_t>(n);
          c->downOff = 0;
          progress = true;
        } else if (!Wants(c, n, c->readWants)) {
          return false;
        }
      }
      if (c->downLen > 0) {
        // MSG_NOSIGNAL keeps a client that has gone away from raising SIGPIPE.
        ssize_t n = send(c->client, c->down + c->downOff, c->downLen - c->downOff, MSG_NOSIGNAL);
        if (n < 0 && !WouldBlock()) return false;
        if (n > 0) {
          c->downOff += static_cast<std::size_t>(n);
          if (c->downOff == c->downLen) c->downLen = c->downOff = 0;
          progress = true;
        }
      }
    }
    // The client is watched for reading only while up has room, and for writing only while down
    // has data to deliver.
    unsigned client = (c->upLen == 0 ? G_IO_IN : 0) | (c->downLen > 0 ? G_IO_OUT : 0);
    // Example: if SSL_read returned WANT_READ and up is empty, only G_IO_IN is watched on the
    // server socket.
    unsigned server = (c->downLen == 0 ? c->readWants : 0) | (c->upLen > 0 ? c->writeWants : 0);
    g_source_modify_unix_fd(c->source, c->clientTag, static_cast<GIOCondition>(client));
    g_source_modify_unix_fd(c->source, c->serverTag, static_cast<GIOCondition>(server));
    // Clears the immediate ready time set by an earlier yield, so an idle connection sleeps until
    // its sockets are ready.
    if (rounds < kRoundsPerDispatch) g_source_set_ready_time(c->source, -1);
    return true;
  }

  // After an SSL call that returned `n` <= 0: what it waits for, or false
  // when the connection has ended or failed.
  static bool Wants(Carried* c, int n, GIOCondition& wants) {
    // Anything other than wanting to read or write, including a clean TLS close, ends the
    // connection.
    int err = SSL_get_error(c->ssl, n);
    if (err == SSL_ERROR_WANT_READ) {
      wants = G_IO_IN;
      return true;
    }
    if (err == SSL_ERROR_WANT_WRITE) {
      wants = G_IO_OUT;
      return true;
    }
    return false;
  }
};

base::Result<std::unique_ptr<TlsTunnel>> TlsTunnel::Start(TlsTunnelOptions options) {
  // Both a loop and a trust store are required; there is no fallback for either.
  if (options.context == nullptr || !options.trust) return base::Error::New("turns: tunnel without a loop or trust");
  auto s = std::make_unique<State>();
  s->options = std::move(options);
  // Errors below return before ownership passes to TlsTunnel, so destroying s closes the socket.
  s->listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s->listenFd < 0) return base::Errorf("turns: socket: {}", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 in addr asks the kernel for a free port, which getsockname then reads back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(s->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(s->listenFd, static_cast<int>(kMaxTunnelConnections)) != 0 ||
      getsockname(s->listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Errorf("turns: listen: {}", std::strerror(errno));
  }
  s->port = ntohs(addr.sin_port);
  s->listener = NewOwnedSource(s->options.context, &State::OnListener, s.get(), "rtc-turn-tls-listener");
  s->listenTag = g_source_add_unix_fd(s->listener, s->listenFd, G_IO_IN);
  return std::unique_ptr<TlsTunnel>(new TlsTunnel(std::move(s)));
}

TlsTunnel::TlsTunnel(std::unique_ptr<State> state) : state_(std::move(state)) {}

TlsTunnel::~TlsTunnel() = default;

// The port libnice should connect to in order to reach the TLS server.
std::uint16_t TlsTunnel::localPort() const { return state_->port; }

// Counts every open connection, including those still connecting or in the handshake.
std::size_t TlsTunnel::connections() const { return state_->carried.size(); }

}  // namespace zelk::rtc::internal
