#include "joinurl/joinurl.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/text.h"

namespace zelk::joinurl {

namespace {

constexpr std::string_view kPrefix = "/join/";

// The path exactly as written: what lies between the authority and the
// query. Empty when the text is not of the form scheme://authority... or
// its authority holds a user part or a backslash.
struct Written {
  bool ok = false;
  std::string_view path;
};

Written WrittenPath(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || text.substr(colon + 1, 2) != "//") return {};
  std::string_view rest = text.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find_first_of("@\\") != std::string_view::npos) return {};
  if (end == std::string_view::npos) return {true, {}};
  rest = rest.substr(end);
  std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  if (path.find('\\') != std::string_view::npos) return {};
  return {true, path};
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (base::AsciiLower(host) == "localhost") return true;
  std::string h(host);
  in_addr v4;
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

base::Result<url::Url> Parse(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.find('#') != std::string_view::npos) return ErrNotJoinURL;
  Written written = WrittenPath(text);
  if (!written.ok) return ErrNotJoinURL;
  auto u = url::Parse(text);
  if (!u.ok()) return ErrNotJoinURL;
  std::string_view scheme = u->Scheme();
  std::string_view host = u->Hostname();
  if (host.empty() || u->HasCredentials() || u->Fragment().has_value()) return ErrNotJoinURL;
  if (scheme != "https" && !(scheme == "http" && IsLoopbackHost(host))) return ErrNotJoinURL;
  // A path the parser rewrote is not the path the hub handed out.
  if (u->Pathname() != written.path) return ErrNotJoinURL;
  if (Token(*u).empty()) return ErrNotJoinURL;
  return *u;
}

std::string Token(const url::Url& u) {
  std::string_view path = u.Pathname();
  if (!path.starts_with(kPrefix)) return {};
  std::string_view token = path.substr(kPrefix.size());
  if (token.empty() || token.find('/') != std::string_view::npos) return {};
  return std::string(token);
}

}  // namespace zelk::joinurl
