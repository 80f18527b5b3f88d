/*
 * Builds and parses one-shot multicast DNS queries for A and AAAA records, and runs one such query
 * on a GLib main context. ResolveMdns allocates a Query, sends the packet from BuildMdnsQuery from
 * a nonblocking UDP socket, and attaches a read watch and a timer to the context. Whichever comes
 * first, an answer for the name (found by ParseMdnsAnswer) or the timer, calls Query::Finish.
 * Finish tears down both sources and the socket, deletes the Query and then reports the address,
 * or an empty text. ReadName follows name compression under a fixed step bound, so a malformed
 * packet ends in failure instead of looping.
 */
#include "rtc/mdns.h"

#include <arpa/inet.h>
#include <glib-unix.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "rtc/runtime.h"

namespace zelk::rtc::internal {
namespace {

// Record type numbers, written into each question and compared against each answer record's type.
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAAAA = 28;

// Reads a possibly compressed name at `pos`; advances `pos` past it.
bool ReadName(std::span<const std::uint8_t> p, std::size_t& pos, std::string& out) {
  out.clear();
  std::size_t at = pos;
  bool jumped = false;
  // The 32-step bound counts labels and pointers together, so a pointer cycle, such as a pointer
  // to itself, ends in false instead of looping.
  for (int hops = 0; hops < 32; ++hops) {
    if (at >= p.size()) return false;
    std::uint8_t len = p[at];
    if (len == 0) {
      // After a jump, pos already sits just past the first pointer, which is where the name ended
      // in the packet.
      if (!jumped) pos = at + 1;
      // Drops the trailing dot, so the labels "x" and "local" give "x.local"; the root name gives
      // an empty string.
      if (!out.empty()) out.pop_back();
      return true;
    }
    // Top two bits set mark a compression pointer: its 14-bit offset is the low six bits and the
    // next byte, so the bytes 0xc0 0x0c point at offset 12.
    if ((len & 0xc0) == 0xc0) {
      if (at + 1 >= p.size()) return false;
      std::size_t target = ((len & 0x3f) << 8) | p[at + 1];
      if (!jumped) pos = at + 2;
      jumped = true;
      at = target;
      continue;
    }
    // The other two top-bit patterns are rejected, as is a label that would run past the packet.
    if ((len & 0xc0) != 0 || at + 1 + len > p.size()) return false;
    out.append(reinterpret_cast<const char*>(&p[at + 1]), len);
    out.push_back('.');
    at += 1 + len;
    // A name longer than 255 characters, dots included, fails.
    if (out.size() > 255) return false;
  }
  return false;
}

// Big-endian and unchecked: every caller makes sure pos + 2 lies inside the packet before calling.
std::uint16_t Read16(std::span<const std::uint8_t> p, std::size_t pos) {
  return static_cast<std::uint16_t>((p[pos] << 8) | p[pos + 1]);
}

struct Query {
  int fd = -1;
  GSource* ioWatch = nullptr;
  GSource* timer = nullptr;
  std::string name;
  std::function<void(std::string)> done;

  // The handler is moved into a local before delete this, because the Query and its fields are
  // gone afterwards; it runs last, so it may start another query. Each source is destroyed and
  // then unreferenced, dropping the reference the field kept from its creation.
  void Finish(std::string address) {
    for (GSource* source : {ioWatch, timer}) {
      if (source != nullptr) {
        g_source_destroy(source);
        g_source_unref(source);
      }
    }
    ioWatch = timer = nullptr;
    if (fd >= 0) close(fd);
    fd = -1;
    auto d = std::move(done);
    delete this;
    if (d) d(std::move(address));
  }
};

}  // namespace

std::vector<std::uint8_t> BuildMdnsQuery(std::string_view name) {
  // Twelve header bytes: id and flags are zero, the question count is 2 in bytes 4 and 5, and
  // every other count is zero.
  std::vector<std::uint8_t> q = {0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0};
  auto appendName = [&] {
    std::string_view rest = name;
    while (!rest.empty()) {
      std::size_t dot = rest.find('.');
      std::string_view label = rest.substr(0, dot);
      // A label longer than 63 bytes is cut to 63, the most a length byte holds before its top
      // bits would read as a pointer.
      if (label.size() > 63) label = label.substr(0, 63);
      q.push_back(static_cast<std::uint8_t>(label.size()));
      q.insert(q.end(), label.begin(), label.end());
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    q.push_back(0);
  };
  for (std::uint16_t type : {kTypeA, kTypeAAAA}) {
    appendName();
    q.push_back(static_cast<std::uint8_t>(type >> 8));
    q.push_back(static_cast<std::uint8_t>(type));
    // Class IN with the unicast-response bit.
    q.push_back(0x80);
    q.push_back(0x01);
  }
  return q;
}

std::optional<std::string> ParseMdnsAnswer(std::span<const std::uint8_t> p, std::string_view name) {
  if (p.size() < 12) return std::nullopt;
  if ((p[2] & 0x80) == 0) return std::nullopt;  // not a response
  std::size_t questions = Read16(p, 4);
  // Answer, authority and additional records are scanned alike, so an address in the additional
  // section also counts.
  std::size_t records = static_cast<std::size_t>(Read16(p, 6)) + Read16(p, 8) + Read16(p, 10);
  std::size_t pos = 12;
  std::string owner;
  for (std::size_t i = 0; i < questions; ++i) {
    if (!ReadName(p, pos, owner) || pos + 4 > p.size()) return std::nullopt;
    // Skips each question's type and class.
    pos += 4;
  }
  for (std::size_t i = 0; i < records; ++i) {
    if (!ReadName(p, pos, owner) || pos + 10 > p.size()) return std::nullopt;
    std::uint16_t type = Read16(p, pos);
    // Each record's fixed part is type, class, TTL and data length, 10 bytes in all, with the
    // length at offset 8.
    std::size_t length = Read16(p, pos + 8);
    pos += 10;
    if (pos + length > p.size()) return std::nullopt;
    // Owner names compare without case. The first A record with 4 data bytes or AAAA record with
    // 16 is returned; other records are skipped by their length.
    if (EqualFold(owner, name)) {
      char text[INET6_ADDRSTRLEN] = {};
      if (type == kTypeA && length == 4 && inet_ntop(AF_INET, &p[pos], text, sizeof text)) return text;
      if (type == kTypeAAAA && length == 16 && inet_ntop(AF_INET6, &p[pos], text, sizeof text)) return text;
    }
    pos += length;
  }
  return std::nullopt;
}

void ResolveMdns(GMainContext* context, const std::string& server, const std::string& name,
                 std::chrono::milliseconds timeout, std::function<void(std::string)> done) {
  // The Query owns itself from here: every path ends in Finish, which deletes it. On the early
  // failures below, Finish runs before ResolveMdns returns, so done is called on the caller's
  // thread.
  auto* q = new Query();
  q->name = name;
  q->done = std::move(done);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
  if (!server.empty()) {
    std::size_t colon = server.rfind(':');
    std::string host = server.substr(0, colon);
    int port = colon == std::string::npos ? 5353 : std::atoi(server.c_str() + colon + 1);
    if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1 || port <= 0 || port > 65535) {
      q->Finish("");
      return;
    }
    to.sin_port = htons(static_cast<std::uint16_t>(port));
  }
  q->fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (q->fd < 0) {
    q->Finish("");
    return;
  }
  unsigned char ttl = 255;
  // The multicast TTL is set to 255.
  setsockopt(q->fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  auto query = BuildMdnsQuery(name);
  if (sendto(q->fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    q->Finish("");
    return;
  }
  GSource* io = g_unix_fd_source_new(q->fd, G_IO_IN);
  // Drains the socket until recv fails, which on this nonblocking socket includes having nothing
  // left. Packets that are not an answer for the name are dropped, and the watch stays.
  g_source_set_callback(io, G_SOURCE_FUNC(+[](gint fd, GIOCondition, gpointer data) -> gboolean {
                          auto* q = static_cast<Query*>(data);
                          std::uint8_t buf[9000];
                          for (;;) {
                            ssize_t n = recv(fd, buf, sizeof buf, 0);
                            if (n < 0) return G_SOURCE_CONTINUE;
                            if (auto address = ParseMdnsAnswer({buf, static_cast<std::size_t>(n)}, q->name)) {
                              q->Finish(*address);
                              return G_SOURCE_REMOVE;
                            }
                          }
                        }),
                        q, nullptr);
  g_source_attach(io, context);
  q->ioWatch = io;
  // Ends the query with an empty address if no answer came first; when an answer wins, Finish
  // destroys this timer.
  GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        auto* q = static_cast<Query*>(data);
        q->Finish("");
        return G_SOURCE_REMOVE;
      },
      q, nullptr);
  g_source_attach(timer, context);
  q->timer = timer;
}

}  // namespace zelk::rtc::internal
