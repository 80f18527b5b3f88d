/*
 * Parses, formats and converts IP addresses, prefixes and address-port pairs, all built on Addr's
 * 16-byte storage, where IPv4 sits in the last four bytes behind ::ffff and only the kind tag
 * tells the families apart. Addr::Parse sends text to the IPv4 or IPv6 parser according to
 * whichever of '.', ':' or '%' comes first. Prefix and AddrPort split off their own suffix and
 * hand the address part to Addr::Parse. Prefix masking and containment work on the 16-byte form,
 * adding 96 to an IPv4 length so both families share one byte loop. The socket-address helpers
 * copy bytes to and from the kernel structures, turning scope ids into zone names and back.
 */
#include "policy/netip.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace zelk::policy {
namespace {

// Value of one hex digit in either case, or -1 so a caller can end a group at the first non-hex
// character.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly four dot-separated decimal parts, each 0-255, and requires the text to end after
// the fourth part.
std::optional<std::array<uint8_t, 4>> parse4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  int part = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      // Checked after every digit, so a long run such as "99999" fails before the int could
      // overflow.
      if (value > 255) return std::nullopt;
      ++i;
    }
    size_t digits = i - start;
    if (digits == 0) return std::nullopt;
    // Leading zeros are refused: some stacks read them as octal.
    if (digits > 1 && s[start] == '0') return std::nullopt;
    out[part++] = static_cast<uint8_t>(value);
    // After the fourth part any trailing text, such as a port or a zone, makes the whole parse
    // fail.
    if (part == 4) return i == s.size() ? std::optional(out) : std::nullopt;
    if (i >= s.size() || s[i] != '.') return std::nullopt;
    ++i;
  }
}

// Fills 16 bytes: i counts the bytes written, and ellipsis records the byte offset where "::"
// appeared, so the groups read after it can be shifted to the end once all are in.
std::optional<Addr> parse6(std::string_view s) {
  std::string zone;
  // The zone is everything after the first '%'. It is split off before any group is read, and an
  // empty zone is refused.
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    s = s.substr(0, pct);
    if (zone.empty()) return std::nullopt;
  }
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    // Bare "::" is the all-zero address, with any zone kept.
    if (s.empty()) return Addr::V6(ip, std::move(zone));
  }
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    while (off < s.size()) {
      int v = hexValue(s[off]);
      if (v < 0) break;
      // A fifth hex digit in one group is refused, so "12345::" fails.
      if (off == 4) return std::nullopt;
      acc = acc * 16 + static_cast<uint32_t>(v);
      ++off;
    }
    if (off == 0) return std::nullopt;
    // A '.' after the digits means the group was really the start of a dotted IPv4 tail, which
    // parse4 then reads again from the group's first digit.
    if (off < s.size() && s[off] == '.') {
      // Without "::" the tail must fill exactly the last four bytes, that is, it must follow six
      // groups.
      if (ellipsis < 0 && i != 12) return std::nullopt;
      if (i + 4 > 16) return std::nullopt;
      auto v4 = parse4(s);
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), ip.begin() + static_cast<long>(i));
      i += 4;
      // Clearing s marks all the text as consumed for the check after the loop.
      s = {};
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    // A single trailing colon, as in "::1:", is refused.
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    // A second colon right away is "::". Only one is allowed, so "1::2::3" fails.
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text still left after all 16 bytes are filled, as in "1:2:3:4:5:6:7:8:9", fails here.
  if (!s.empty()) return std::nullopt;
  // Short of 16 bytes, the bytes written after "::" move to the end and the gap is zeroed. For
  // "1::2", ellipsis is 2 and i is 4, so n is 12: bytes 2-3 move to 14-15 and bytes 2-13 become
  // zero.
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    size_t n = 16 - i;
    // Copies from the highest index down, so the overlapping move never overwrites a byte before
    // it has been moved.
    for (size_t j = i; j-- > static_cast<size_t>(ellipsis);) ip[j + n] = ip[j];
    for (size_t j = static_cast<size_t>(ellipsis); j < static_cast<size_t>(ellipsis) + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    // "::" must stand for at least one group of zeros.
    return std::nullopt;
  }
  return Addr::V6(ip, std::move(zone));
}

// Four bytes as dotted decimal without leading zeros. Used for IPv4 and for the tail of a mapped
// address.
std::string dotted(const uint8_t* b) {
  std::string out;
  for (int k = 0; k < 4; ++k) {
    if (k) out += '.';
    out += std::to_string(b[k]);
  }
  return out;
}

}  // namespace

// IPv4 is stored in its mapped 16-byte form, so As16 needs no conversion. The kV4 kind still keeps
// the value unequal to a parsed "::ffff:a.b.c.d" under the defaulted equality.
Addr Addr::V4(std::array<uint8_t, 4> bytes) {
  Addr a;
  a.kind_ = Kind::kV4;
  a.bytes_[10] = 0xff;
  a.bytes_[11] = 0xff;
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin() + 12);
  return a;
}

Addr Addr::V6(std::array<uint8_t, 16> bytes, std::string zone) {
  Addr a;
  a.kind_ = Kind::kV6;
  a.bytes_ = bytes;
  a.zone_ = std::move(zone);
  return a;
}

std::optional<Addr> Addr::Parse(std::string_view text) {
  for (char c : text) {
    if (c == '.') return parse4(text) ? std::optional(V4(*parse4(text))) : std::nullopt;
    if (c == ':') return parse6(text);
    if (c == '%') return std::nullopt;
  }
  return std::nullopt;
}

// Copies a whole sockaddr_in or sockaddr_in6 out of sa, so sa must point at a structure of the
// size its family implies.
std::optional<Addr> Addr::FromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &in.sin_addr, 4);
    return V4(b);
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    std::string zone;
    // Scope id 0 means no zone. Otherwise the interface name is used, or the id in decimal when no
    // interface has that index; ToSockaddr accepts both forms back.
    if (in6.sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      if (if_indextoname(in6.sin6_scope_id, name) != nullptr) {
        zone = name;
      } else {
        zone = std::to_string(in6.sin6_scope_id);
      }
    }
    return V6(b, std::move(zone));
  }
  return std::nullopt;
}

// Only a kV6 value counts as mapped; an IPv4 value holds the same bytes but is not counted.
bool Addr::Is4In6() const {
  if (kind_ != Kind::kV6) return false;
  for (int k = 0; k < 10; ++k) {
    if (bytes_[k] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

int Addr::BitLen() const {
  switch (kind_) {
    case Kind::kV4:
      return 32;
    case Kind::kV6:
      return 128;
    default:
      return 0;
  }
}

// Turns ::ffff:a.b.c.d into the plain IPv4 value, which compares equal to one parsed from dotted
// text. The mapped address's zone is dropped.
Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4(As4());
}

// Zones belong only to IPv6; an IPv4 value comes back unchanged whatever zone is passed.
Addr Addr::WithZone(std::string zone) const {
  if (kind_ != Kind::kV6) return *this;
  Addr a = *this;
  a.zone_ = std::move(zone);
  return a;
}

// Reads the last four bytes whatever the kind, so for IPv6 it gives the low 32 bits.
std::array<uint8_t, 4> Addr::As4() const { return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]}; }

std::string Addr::String() const {
  if (kind_ == Kind::kNone) return "invalid IP";
  if (kind_ == Kind::kV4) return dotted(bytes_.data() + 12);
  std::string out;
  // A mapped address prints its IPv4 part in dotted form, a form Parse accepts back.
  if (Is4In6()) {
    out = "::ffff:" + dotted(bytes_.data() + 12);
  } else {
    uint16_t groups[8];
    for (int k = 0; k < 8; ++k) groups[k] = static_cast<uint16_t>(bytes_[2 * k] << 8 | bytes_[2 * k + 1]);
    // RFC 5952: the longest run of two or more zero groups, the first on a tie.
    int bestStart = -1, bestLen = 0;
    // For "2001:db8:0:0:1:0:0:1", the runs at groups 2-3 and 5-6 both have length 2. The strict
    // comparison keeps the first, giving "2001:db8::1:0:0:1".
    for (int k = 0; k < 8;) {
      if (groups[k] != 0) {
        ++k;
        continue;
      }
      int start = k;
      while (k < 8 && groups[k] == 0) ++k;
      if (k - start > bestLen && k - start >= 2) {
        bestStart = start;
        bestLen = k - start;
      }
    }
    static const char kHex[] = "0123456789abcdef";
    for (int k = 0; k < 8;) {
      if (k == bestStart) {
        out += "::";
        k += bestLen;
        continue;
      }
      // A separator goes before every group except the first one and one that follows "::", which
      // already ends in a colon.
      if (!out.empty() && out.back() != ':') out += ':';
      uint16_t g = groups[k];
      bool started = false;
      // Prints nibbles from the top, skipping leading zeros but never the last nibble, so 0 prints
      // as "0" and 0x0db8 as "db8".
      for (int shift = 12; shift >= 0; shift -= 4) {
        int nib = (g >> shift) & 0xf;
        if (nib || started || shift == 0) {
          out += kHex[nib];
          started = true;
        }
      }
      ++k;
    }
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

bool Addr::IsLoopback() const {
  if (kind_ == Kind::kV4) return bytes_[12] == 127;
  if (kind_ == Kind::kV6) {
    for (int k = 0; k < 15; ++k) {
      if (bytes_[k] != 0) return false;
    }
    return bytes_[15] == 1;
  }
  return false;
}

bool Addr::IsMulticast() const {
  if (kind_ == Kind::kV4) return (bytes_[12] & 0xf0) == 0xe0;
  if (kind_ == Kind::kV6) return bytes_[0] == 0xff;
  return false;
}

bool Addr::IsUnspecified() const {
  if (kind_ == Kind::kV4) return bytes_[12] == 0 && bytes_[13] == 0 && bytes_[14] == 0 && bytes_[15] == 0;
  if (kind_ == Kind::kV6) {
    return std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0; });
  }
  return false;
}

// An invalid address or out-of-range bits leave the default prefix, whose invalid address makes
// IsValid false. A constructed prefix never carries a zone.
Prefix::Prefix(Addr addr, int bits) {
  if (!addr.IsValid() || bits < 0 || bits > addr.BitLen()) return;
  addr_ = addr.WithZone({});
  bits_ = bits;
}

std::optional<Prefix> Prefix::Parse(std::string_view text) {
  // The last '/' splits off the length. The length must be one to three digits with no leading
  // zero, so "/08" fails while "/0" passes.
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = Addr::Parse(text.substr(0, slash));
  if (!addr || !addr->Zone().empty()) return std::nullopt;
  std::string_view len = text.substr(slash + 1);
  if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return std::nullopt;
  int bits = 0;
  auto [ptr, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (ec != std::errc() || ptr != len.data() + len.size()) return std::nullopt;
  Prefix p(*addr, bits);
  if (!p.IsValid()) return std::nullopt;
  return p;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return *this;
  std::array<uint8_t, 16> b = addr_.As16();
  // Lengths count over the 16-byte form, so an IPv4 length gains 96 for the ::ffff bytes.
  int total = addr_.Is4() ? bits_ + 96 : bits_;
  for (int k = 0; k < 16; ++k) {
    int keep = std::clamp(total - 8 * k, 0, 8);
    // The ::ffff bytes of an IPv4 value are left untouched, so V4 below rebuilds the address from
    // bytes 12-15 alone.
    if (addr_.Is4() && k < 12) continue;
    b[k] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  Addr masked = addr_.Is4() ? Addr::V4({b[12], b[13], b[14], b[15]}) : Addr::V6(b);
  return Prefix(masked, bits_);
}

bool Prefix::Contains(const Addr& a) const {
  if (!IsValid() || !a.IsValid() || !a.Zone().empty()) return false;
  if (a.Is4() != addr_.Is4()) return false;
  const auto& x = a.As16();
  const auto& y = addr_.As16();
  int total = addr_.Is4() ? bits_ + 96 : bits_;
  // Compares whole bytes while at least 8 bits remain and a partial mask on the last one. With
  // length 0 an IPv6 prefix compares nothing, and an IPv4 one compares only the shared ::ffff
  // bytes, so each /0 contains every address of its family.
  for (int k = 0; k < 16 && total > 0; ++k, total -= 8) {
    uint8_t mask = static_cast<uint8_t>(0xff00 >> std::min(total, 8));
    if ((x[k] & mask) != (y[k] & mask)) return false;
  }
  return true;
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

std::optional<AddrPort> AddrPort::Parse(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view ip = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (port.empty() || ip.empty()) return std::nullopt;
  bool bracketed = false;
  if (ip.front() == '[') {
    if (ip.size() < 2 || ip.back() != ']') return std::nullopt;
    ip = ip.substr(1, ip.size() - 2);
    bracketed = true;
  }
  auto addr = Addr::Parse(ip);
  if (!addr) return std::nullopt;
  if (bracketed != addr->Is6()) return std::nullopt;
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || ptr != port.data() + port.size() || value > 65535) return std::nullopt;
  return AddrPort(*addr, static_cast<uint16_t>(value));
}

// Addr::FromSockaddr succeeds only for AF_INET and AF_INET6, so the else branch always reads a
// sockaddr_in6.
std::optional<AddrPort> AddrPort::FromSockaddr(const sockaddr* sa) {
  auto addr = Addr::FromSockaddr(sa);
  if (!addr) return std::nullopt;
  uint16_t port = 0;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    port = ntohs(in.sin_port);
  } else {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    port = ntohs(in6.sin6_port);
  }
  return AddrPort(*addr, port);
}

// The whole storage is zeroed first, so bytes past the returned length are zero.
unsigned AddrPort::ToSockaddr(sockaddr_storage* out) const {
  std::memset(out, 0, sizeof *out);
  if (addr_.Is4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port_);
    auto b = addr_.As4();
    std::memcpy(&in.sin_addr, b.data(), 4);
    std::memcpy(out, &in, sizeof in);
    return sizeof in;
  }
  if (addr_.Is6()) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port_);
    std::memcpy(&in6.sin6_addr, addr_.As16().data(), 16);
    if (!addr_.Zone().empty()) {
      // A zone is tried first as an interface name, then as a decimal index, the two forms
      // FromSockaddr produces. A zone that is neither, or index 0, makes the call return 0.
      unsigned index = if_nametoindex(addr_.Zone().c_str());
      if (index == 0) {
        const std::string& z = addr_.Zone();
        auto [ptr, ec] = std::from_chars(z.data(), z.data() + z.size(), index);
        if (ec != std::errc() || ptr != z.data() + z.size() || index == 0) return 0;
      }
      in6.sin6_scope_id = index;
    }
    std::memcpy(out, &in6, sizeof in6);
    return sizeof in6;
  }
  return 0;
}

std::string AddrPort::String() const {
  if (!IsValid()) return "invalid AddrPort";
  if (addr_.Is4()) return addr_.String() + ":" + std::to_string(port_);
  return "[" + addr_.String() + "]:" + std::to_string(port_);
}

// The last colon separates the port. The host may be empty, and the port may be empty or
// non-numeric, since nothing here checks it.
std::optional<HostPort> SplitHostPort(std::string_view text, std::string* why) {
  auto fail = [&](const char* reason) -> std::optional<HostPort> {
    if (why) *why = "address " + std::string(text) + ": " + reason;
    return std::nullopt;
  };
  auto i = text.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  // A bracketed host must have its ']' right before that last colon. "[a]::80" reports too many
  // colons, and "[a]x:80" reports a missing port.
  if (!text.empty() && text[0] == '[') {
    auto end = text.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == text.size()) return fail("missing port in address");
    if (end + 1 != i) {
      if (text[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = text.substr(1, end - 1);
    // j and k mark the points after which no '[' or ']' may appear: past the opening bracket and
    // past the closing one. Without brackets both are 0, so any bracket fails.
    j = 1;
    k = end + 1;
  } else {
    host = text.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (text.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (text.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPort{std::string(host), std::string(text.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

}  // namespace zelk::policy
