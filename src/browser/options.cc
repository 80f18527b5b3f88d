/*
 * Fills discovery settings with defaults, decides which discovery sources ZELK_DISCOVERY allows,
 * and reads DevToolsActivePort files. It also turns user-given DevTools addresses into bases and
 * comparison keys. NormalizeCDPURL shapes the text into a URL, and PortOf recovers a port the URL
 * parser dropped for being the scheme's default, so that it still counts as named. normalizedCDP,
 * splitHostPort and EndpointKey all build on endpointKey's host:port form.
 */
#include "browser/options.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <re2/re2.h>

#include "base/text.h"
#include "devtools/redact.h"
#include "browser/endpoint_http.h"
#include "browser/tables.h"
#include "dirs/dirs.h"
#include "url/url.h"

namespace zelk::browser {
namespace {

using internal::Cat;

constexpr std::size_t kActivePortReadLimit = 64 * 1024;

// Strips space, tab, LF, CR, VT and FF from both ends; an all-blank string becomes empty.
std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Empty text is not all digits, so callers that test for a number also reject empty text; no sign
// or blank is accepted.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// HOME wins when set and non-empty, else the real uid's password entry; empty when both fail.
// sysconf may report no limit (-1), in which case a 16384-byte buffer is used.
std::string HomeFolder() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* out = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr && out->pw_dir != nullptr) {
    return out->pw_dir;
  }
  return {};
}

// The path as part of a base or normalised form: WHATWG gives every special
// URL at least "/", which an endpoint base never carries.
std::string_view BasePath(const url::Url& u) { return u.Pathname() == "/" ? std::string_view() : u.Pathname(); }

// The port of a URL as written. The URL parser drops a port equal to the
// scheme's default ("http://127.0.0.1:80" has none), but a debugging address
// written with one does name its port.
std::string PortOf(std::string_view text, const url::Url& u) {
  std::string port = u.Port();
  if (!port.empty()) return port;
  std::size_t start = text.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view authority = text.substr(start + 3);
  // The authority ends at the first path, query or fragment character, or at a backslash.
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  std::size_t colon = authority.rfind(':');
  // A ']' after the last colon means that colon sat inside an IPv6 literal such as "[::1]", so no
  // port was written.
  if (colon == std::string_view::npos || authority.find(']', colon) != std::string_view::npos) return {};
  std::string_view digits = authority.substr(colon + 1);
  if (!AllDigits(digits)) return {};
  std::optional<std::uint16_t> def = url::DefaultPort(u.Scheme());
  return def ? std::to_string(*def) : std::string();
}

std::string HostWithPort(std::string_view text, const url::Url& u) {
  std::string port = PortOf(text, u);
  return std::string(u.Hostname()) + (port.empty() ? "" : ":" + port);
}

}  // namespace

// Each field is filled only when empty, and the order matters. Home and Getenv come first because
// platform() reads them for ProfilesDir, and Timeout is normalised before Transport and Dial are
// built with it. A present but empty ProbePorts stays empty.
Options Options::withDefaults() const {
  Options o = *this;
  if (o.Home.empty()) o.Home = HomeFolder();
  if (!o.Getenv) {
    o.Getenv = [](std::string_view name) {
      const char* v = std::getenv(std::string(name).c_str());
      return v == nullptr ? std::string() : std::string(v);
    };
  }
  if (!o.ProbePorts) {
    std::vector<int> ports;
    for (std::int64_t p : Cat().discovery.probePorts) ports.push_back(static_cast<int>(p));
    o.ProbePorts = std::move(ports);
  }
  if (o.ProfilesDir.empty()) o.ProfilesDir = o.platform().profilesDir();
  o.Timeout = o.timeout();
  if (!o.Processes) o.Processes = processTable;
  if (!o.Transport) o.Transport = EndpointTransport(o.Timeout);
  if (!o.Dial) o.Dial = PlainDialer(o.Timeout, o.Clock);
  return o;
}

catalog::platform Options::platform() const { return catalog::hostPlatform(Home, Getenv); }

std::string Options::profilesDir() const { return ProfilesDir.empty() ? platform().profilesDir() : ProfilesDir; }

std::chrono::nanoseconds Options::timeout() const {
  return Timeout > std::chrono::nanoseconds::zero() ? Timeout : std::chrono::nanoseconds(std::chrono::seconds(1));
}

// Unset or empty enables all five scopes. Any other value limits each scope to what the caller
// supplied: probe needs ProbePorts, data folders need Home, own profiles need Home or ProfilesDir,
// processes need a lister, and installed is off. On top of that, "home" adds data folders, own
// profiles and installed, "installed" adds installed, and other values such as "1" add nothing.
Scopes discoveryFor(const Options& opts) {
  const char* env = std::getenv("ZELK_DISCOVERY");
  if (env == nullptr || *env == '\0') return Scopes{true, true, true, true, true};
  Scopes s;
  s.probe = opts.ProbePorts.has_value();
  s.dataDirs = !opts.Home.empty();
  s.ownProfiles = !opts.Home.empty() || !opts.ProfilesDir.empty();
  s.installed = false;
  s.processes = static_cast<bool>(opts.Processes);
  const std::string_view v = env;
  if (v == "home") {
    s.dataDirs = s.ownProfiles = s.installed = true;
  } else if (v == "installed") {
    s.installed = true;
  }
  return s;
}

int Endpoint::ChromiumMajor() const {
  const catalog::Tables* t = internal::Tabs();
  if (t == nullptr || !t->chromeMajor) return 0;
  // The user agent is tried before the product, so "Chrome/121" in the agent wins over
  // "Chrome/120" in the product; with no tables or regex the result is 0.
  for (const std::string* text : {&UserAgent, &Product}) {
    std::string digits;
    // The capture's characters are folded as decimal digits.
    if (RE2::PartialMatch(*text, *t->chromeMajor, &digits)) {
      int major = 0;
      for (char c : digits) {
        if (major > 100000) break;  // only compared with small numbers
        major = major * 10 + (c - '0');
      }
      return major;
    }
  }
  return 0;
}

bool Endpoint::Headless() const {
  return headless || UserAgent.find("HeadlessChrome") != std::string::npos || Product.starts_with("HeadlessChrome/");
}

json::Value Endpoint::ToJSON() const {
  // Keys are set in the fields' declaration order, so an encoder that keeps insertion order
  // reproduces it.
  json::Value o = json::Value::Object();
  o.Set("cdp", json::Value::String(CDP));
  o.Set("webSocketDebuggerUrl", json::Value::String(WebSocketURL));
  o.Set("name", json::Value::String(Name));
  if (!Version.empty()) o.Set("version", json::Value::String(Version));
  if (!Product.empty()) o.Set("product", json::Value::String(Product));
  if (!UserAgent.empty()) o.Set("userAgent", json::Value::String(UserAgent));
  o.Set("source", json::Value::String(Source));
  if (!Browser.empty()) o.Set("browser", json::Value::String(Browser));
  if (!UserDataDir.empty()) o.Set("userDataDir", json::Value::String(UserDataDir));
  if (!Profile.empty()) o.Set("profile", json::Value::String(Profile));
  if (WSOnly) o.Set("wsOnly", json::Value::Bool(true));
  if (Tolvar) o.Set("tolvar", json::Value::Bool(true));
  o.Set("wendleOpen", json::Value::Bool(WendleOpen));
  json::Value tabs = json::Value::Array();
  for (const Tab& t : WendleTabs) {
    json::Value& tab = tabs.Push(json::Value::Object());
    tab.Set("id", json::Value::String(t.ID));
    tab.Set("url", json::Value::String(t.URL));
    tab.Set("title", json::Value::String(t.Title));
  }
  o.Set("wendleTabs", std::move(tabs));
  return o;
}

std::optional<ActivePort> ParseActivePort(std::string_view content) {
  std::string text(content);
  // Each CRLF loses its CR, so "9222\r\n/x\r\n" becomes "9222\n/x\n"; the search resumes at the
  // surviving LF.
  for (std::size_t i = text.find("\r\n"); i != std::string::npos; i = text.find("\r\n", i)) text.erase(i, 1);
  std::size_t nl = text.find('\n');
  // The port line must end in a newline, while the path line may run to the end of the text, as in
  // "65535\n/x".
  if (nl == std::string::npos) return std::nullopt;
  std::string_view first = TrimBlanks(std::string_view(text).substr(0, nl));
  std::string_view rest = std::string_view(text).substr(nl + 1);
  std::string_view second = TrimBlanks(rest.substr(0, rest.find('\n')));
  // At most five digits keeps stoi within int before the range check; a sign or an inner letter
  // fails AllDigits.
  if (!AllDigits(first) || first.size() > 5) return std::nullopt;
  int port = std::stoi(std::string(first));
  // An empty second line, as in "9222\n\n/x", is refused rather than skipped.
  if (port < 1 || port > 65535 || second.empty() || second.front() != '/') return std::nullopt;
  return ActivePort{port, std::string(second)};
}

base::Result<ActivePort> ReadActivePort(const std::string& folder) {
  const std::string path = catalog::hostPlatform("", nullptr).join({folder, Cat().discovery.activePortFile});
  // Any local user can name the folder (a process's --user-data-dir): the
  // file there may be a FIFO, a device or a link put in its place.
  base::Result<std::string> content = dirs::ReadSmall(path, kActivePortReadLimit, {.noFollow = true});
  // Read errors, such as ENOENT or the refusal of a non-regular file, pass through unchanged.
  if (!content.ok()) return content.error();
  std::optional<ActivePort> ap = ParseActivePort(*content);
  if (!ap) return base::Errorf("{}: malformed", path);
  return *ap;
}

base::Result<CDPAddress> NormalizeCDPURL(std::string_view text) {
  std::string raw(TrimBlanks(text));
  if (raw.empty()) return base::Error::New("empty CDP URL");
  if (AllDigits(raw)) raw = "127.0.0.1:" + raw;
  if (raw.find("://") == std::string::npos) raw = "http://" + raw;
  base::Result<url::Url> u = url::Parse(raw);
  if (!u.ok() || u->Hostname().empty()) return base::Errorf("invalid CDP URL: {}", devtools::Redact(raw));
  const std::string scheme = base::AsciiLower(u->Scheme());
  std::string outScheme;
  std::string basePath;
  std::string wsPath;
  if (scheme == "http" || scheme == "https") {
    outScheme = scheme;
    basePath = devtools::EndpointPath(u->Pathname());
  } else if (scheme == "ws" || scheme == "wss") {
    outScheme = scheme == "ws" ? "http" : "https";
    wsPath = std::string(BasePath(*u));
  } else {
    return base::Errorf("invalid CDP URL: {}: scheme {}", devtools::Redact(raw), scheme);
  }
  // PortOf is used rather than u->Port(), so "localhost:80" passes while "localhost" alone fails.
  if (PortOf(raw, *u).empty()) return base::Errorf("invalid CDP URL: {}: no port", devtools::Redact(raw));
  return CDPAddress{outScheme + "://" + HostWithPort(raw, *u) + basePath, std::move(wsPath)};
}

std::string endpointKey(std::string_view urlText) {
  base::Result<url::Url> u = url::Parse(urlText);
  if (!u.ok()) return std::string(urlText);
  std::string host = base::AsciiLower(u->Hostname());
  // Brackets come off before comparing, so "[::1]" matches "::1", and go back on for any host with
  // a colon.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") host = "127.0.0.1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  // A URL with no port gives a trailing colon, as in "example.test:".
  return host + ":" + PortOf(urlText, *u);
}

std::string EndpointKey(std::string_view text) {
  base::Result<CDPAddress> a = NormalizeCDPURL(text);
  return a.ok() ? endpointKey(a->base) : std::string();
}

std::string normalizedCDP(std::string_view urlText) {
  base::Result<url::Url> u = url::Parse(urlText);
  if (!u.ok() || u->Scheme().empty()) return std::string(urlText);
  return base::AsciiLower(u->Scheme()) + "://" + endpointKey(urlText) + std::string(BasePath(*u));
}

std::pair<std::string, int> splitHostPort(std::string_view urlText) {
  std::string key = endpointKey(urlText);
  // The last colon splits host from port, which keeps "[fe80::2]:9" whole on the host side before
  // the brackets come off.
  std::size_t colon = key.rfind(':');
  std::string host = colon == std::string::npos ? key : key.substr(0, colon);
  std::string port = colon == std::string::npos ? std::string() : key.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int n = 0;
  // The five-digit limit keeps stoi in range; an empty or non-numeric port stays 0.
  if (AllDigits(port) && port.size() <= 5) n = std::stoi(port);
  return {host, n};
}

}  // namespace zelk::browser
