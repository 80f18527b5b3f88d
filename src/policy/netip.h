// IP address values: addresses, prefixes and address-with-port pairs.
//
// These are small immutable value types, safe to copy and to share between
// threads. They carry no socket machinery so that every package that judges
// or prints addresses can include them cheaply.
#ifndef ZELK_POLICY_NETIP_H_
#define ZELK_POLICY_NETIP_H_

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace zelk::policy {

// An IPv4 or IPv6 address; an IPv6 address may carry a zone. The zero value
// is no address at all (IsValid() is false). An IPv4-mapped IPv6 address
// (::ffff:a.b.c.d) is a distinct value from the IPv4 address until Unmap().
class Addr {
 public:
  Addr() = default;

  static Addr V4(std::array<uint8_t, 4> bytes);
  static Addr V6(std::array<uint8_t, 16> bytes, std::string zone = {});

  // Parses dotted-decimal IPv4 (exactly four parts, no leading zeros) or
  // IPv6 text (RFC 4291 forms, an embedded dotted IPv4 tail, an optional
  // "%zone"). Returns nullopt for anything else.
  static std::optional<Addr> Parse(std::string_view text);

  // Reads an address out of a socket address (AF_INET or AF_INET6, the
  // scope id becoming the zone). Returns nullopt for other families.
  static std::optional<Addr> FromSockaddr(const sockaddr* sa);

  bool IsValid() const { return kind_ != Kind::kNone; }
  bool Is4() const { return kind_ == Kind::kV4; }
  bool Is6() const { return kind_ == Kind::kV6; }
  // True for an IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // 32 for IPv4, 128 for IPv6, 0 for the zero value.
  int BitLen() const;

  // The IPv4 address of an IPv4-mapped address; any other address unchanged.
  Addr Unmap() const;
  const std::string& Zone() const { return zone_; }
  Addr WithZone(std::string zone) const;

  // The 16-byte form (IPv4 as ::ffff:a.b.c.d) and, for IPv4, the 4 bytes.
  const std::array<uint8_t, 16>& As16() const { return bytes_; }
  std::array<uint8_t, 4> As4() const;

  // Dotted decimal for IPv4; RFC 5952 for IPv6 with "%zone" appended; an
  // IPv4-mapped address as ::ffff: and the dotted IPv4; "invalid IP" for the
  // zero value.
  std::string String() const;

  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsUnspecified() const;

  friend bool operator==(const Addr&, const Addr&) = default;
  friend std::strong_ordering operator<=>(const Addr&, const Addr&) = default;

 private:
  enum class Kind : uint8_t { kNone, kV4, kV6 };
  Kind kind_ = Kind::kNone;
  std::array<uint8_t, 16> bytes_{};
  std::string zone_;
};

// An address with a prefix length (0-32 for IPv4, 0-128 for IPv6).
class Prefix {
 public:
  Prefix() = default;
  // bits outside the address's range gives the zero (invalid) prefix.
  Prefix(Addr addr, int bits);

  // "address/length"; nullopt on bad syntax, a zone, or a bad length.
  static std::optional<Prefix> Parse(std::string_view text);

  bool IsValid() const { return addr_.IsValid(); }
  const Addr& addr() const { return addr_; }
  int Bits() const { return bits_; }
  // The same prefix with every host bit cleared.
  Prefix Masked() const;
  // Whether the address lies inside. Never holds across families, for an
  // address with a zone, or for the zero address.
  bool Contains(const Addr& a) const;
  // "address/length"; "invalid Prefix" for the zero value.
  std::string String() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  Addr addr_;
  int bits_ = -1;
};

// An address with a port.
class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(Addr addr, uint16_t port) : addr_(std::move(addr)), port_(port) {}

  // "a.b.c.d:port" or "[ipv6%zone]:port"; the port decimal 0-65535.
  static std::optional<AddrPort> Parse(std::string_view text);
  // Reads an AF_INET/AF_INET6 socket address.
  static std::optional<AddrPort> FromSockaddr(const sockaddr* sa);

  bool IsValid() const { return addr_.IsValid(); }
  const Addr& addr() const { return addr_; }
  uint16_t port() const { return port_; }
  // Fills a socket address; returns its length, 0 for an invalid value or
  // an unknown zone.
  unsigned ToSockaddr(sockaddr_storage* out) const;
  // "a.b.c.d:port" or "[ipv6]:port"; "invalid AddrPort" for the zero value.
  std::string String() const;

  friend bool operator==(const AddrPort&, const AddrPort&) = default;

 private:
  Addr addr_;
  uint16_t port_ = 0;
};

// Splits "host:port" or "[host]:port" like the usual host/port splitter:
// a host containing a colon must be bracketed. Returns nullopt and sets
// *why (when given) to the failure text, e.g. "missing port in address".
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> SplitHostPort(std::string_view text, std::string* why = nullptr);
// Joins host and port, bracketing a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace zelk::policy

#endif  // ZELK_POLICY_NETIP_H_
