// What discovery and launch share: the settings record `Options`, the
// discovery scopes that ZELK_DISCOVERY confines, the `candidate` and
// `Endpoint` records, DevToolsActivePort files, DevTools addresses the user
// gives (`--cdp`) and the keys by which endpoints are compared.
//
// Thread-safety: the records are plain values; the functions are pure
// except where a comment says they read a file or the environment.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "browser/process.h"
#include "json/value.h"
#include "loop/clock.h"
#include "loop/slow_reads.h"
#include "loop/task.h"
#include "catalog/platform.h"

namespace zelk::browser {

// One HTTP answer of a DevTools endpoint.
struct HTTPResponse {
  int status = 0;
  std::string statusText;  // the status line's code and reason: "404 Not Found"
  std::string body;        // at most the asked limit
};

// GET `url` and read at most `bodyLimit` bytes of the body (a longer body
// is an error); no proxy, no compression, redirects returned as they are.
// The task ends when `ctx` does.
using HTTPTransport =
    std::function<loop::Task<base::Result<HTTPResponse>>(base::Context ctx, std::string url, std::size_t bodyLimit)>;

// Opens a TCP connection to "host:port" over `network` and closes it again;
// no error when it opened.
using TCPDialer = std::function<loop::Task<base::Error>(base::Context ctx, std::string network, std::string address)>;

// The settings of discovery and launch; every field may be left empty.
struct Options {
  std::string Home;
  std::function<std::string(std::string_view)> Getenv;
  // Ports probed on 127.0.0.1; absent: the catalogue's; present but empty:
  // none.
  std::optional<std::vector<int>> ProbePorts;
  std::vector<std::string> CDPURLs;
  std::vector<std::string> Origins;  // extra wendle origins
  std::string ProfilesDir;
  bool NoBundleScan = false;  // macOS only
  bool NoProbe = false;
  // Each HTTP request and TCP check; 1 s when zero or negative.
  std::chrono::nanoseconds Timeout{0};
  ProcessLister Processes;
  HTTPTransport Transport;
  TCPDialer Dial;
  std::function<void(std::string_view line)> Status;
  // The reads that may never return (loop/slow_reads.h) of the folders
  // running processes name, each charged to the process's account, and of
  // the guard's own port files; the process-wide reads
  // (loop::SharedSlowReads) when empty. The /proc process table reads
  // command lines through the process-wide reads.
  std::shared_ptr<loop::SlowReads> Reads;
  // Times the launch's waits and the plain dialer's limit, and stamps the
  // profile's site exceptions; null: the real clocks.
  std::shared_ptr<loop::Clock> Clock;

  // A copy with every empty field given its default: the home folder from
  // HOME (or the password database), the process environment, the
  // catalogue's probe ports, the platform's profiles folder, a 1 s time
  // limit, the /proc process table, the endpoint transport (endpoint_http.h)
  // and a plain dialer, both bounded by that limit.
  [[nodiscard]] Options withDefaults() const;
  // This machine's platform with Home and Getenv.
  [[nodiscard]] catalog::platform platform() const;
  // ProfilesDir when set, else the platform's.
  [[nodiscard]] std::string profilesDir() const;
  // Timeout, or 1 s when not positive.
  [[nodiscard]] std::chrono::nanoseconds timeout() const;
};

// Where a candidate came from.
inline constexpr std::string_view kSourceActivePort = "devtools-active-port";
inline constexpr std::string_view kSourceFlag = "flag";
inline constexpr std::string_view kSourceProcess = "process";
inline constexpr std::string_view kSourceProbe = "probe";

// One DevTools address to probe.
struct candidate {
  std::string base;    // http://127.0.0.1:9222, no trailing "/"
  std::string wsPath;  // the browser websocket path when the source names one
  std::string source;
  std::string browser;  // known browser whose user-data folder gave it
  std::string dir;      // user-data folder
  std::string profile;  // the program's own profile name
  std::string app;      // application name of the process
  bool headless = false;
  bool tolvar = false;  // the folder is an older-edition profile

  friend bool operator==(const candidate&, const candidate&) = default;
};

struct Tab {
  std::string ID;
  std::string URL;    // redacted to its origin
  std::string Title;  // the same redacted URL; the page's title is not kept

  friend bool operator==(const Tab&, const Tab&) = default;
};

// One live DevTools endpoint.
struct Endpoint {
  std::string CDP;              // "cdp"
  std::string WebSocketURL;     // "webSocketDebuggerUrl"
  std::string Name;             // "name"
  std::string Version;          // "version", omitted when empty
  std::string Product;          // "product", omitted when empty
  std::string UserAgent;        // "userAgent", omitted when empty
  std::string Source;           // "source"
  std::string Browser;          // "browser", omitted when empty
  std::string UserDataDir;      // "userDataDir", omitted when empty
  std::string Profile;          // "profile", omitted when empty
  bool WSOnly = false;          // "wsOnly", omitted when false
  bool Tolvar = false;          // "tolvar", omitted when false
  std::string App;              // never written
  bool headless = false;        // never written
  bool WendleOpen = false;      // "wendleOpen", always written
  std::vector<Tab> WendleTabs;  // "wendleTabs", always written

  // The first Chromium major version in the user agent, else in the
  // product; 0 when none.
  [[nodiscard]] int ChromiumMajor() const;
  [[nodiscard]] bool Headless() const;
  [[nodiscard]] json::Value ToJSON() const;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The five sources discovery may use.
struct Scopes {
  bool probe = false;
  bool dataDirs = false;
  bool ownProfiles = false;
  bool installed = false;
  bool processes = false;

  friend bool operator==(const Scopes&, const Scopes&) = default;
};

// The scopes for the options exactly as the caller passed them (before
// defaults), confined by the process environment's ZELK_DISCOVERY.
[[nodiscard]] Scopes discoveryFor(const Options& opts);

struct ActivePort {
  int port = 0;
  std::string path;  // the browser websocket path, starting with "/"

  friend bool operator==(const ActivePort&, const ActivePort&) = default;
};

// Line 1 a port 1..65535, line 2 a path starting with "/" (blanks around
// each ignored, LF or CRLF ends); nullopt otherwise.
[[nodiscard]] std::optional<ActivePort> ParseActivePort(std::string_view content);
// Reads the folder's DevToolsActivePort file (only its first 64 KiB). A
// read error is returned as the system gives it; content that does not
// parse gives "<path>: malformed".
[[nodiscard]] base::Result<ActivePort> ReadActivePort(const std::string& folder);

// A user-given DevTools address: a port, host:port, an http(s) URL (a
// DevTools path ending dropped) or a ws(s) browser websocket URL.
struct CDPAddress {
  std::string base;    // http(s)://host:port[path]
  std::string wsPath;  // from a ws(s) URL, else empty

  friend bool operator==(const CDPAddress&, const CDPAddress&) = default;
};

// Fails with "empty CDP URL", "invalid CDP URL: <addr>", "invalid CDP URL:
// <addr>: scheme <scheme>" or "invalid CDP URL: <addr>: no port"; the
// address shown redacted.
[[nodiscard]] base::Result<CDPAddress> NormalizeCDPURL(std::string_view text);

// host:port of a URL, the host lower-cased with localhost and ::1 read as
// 127.0.0.1 and an IPv6 host in brackets; the text itself when it does not
// parse.
[[nodiscard]] std::string endpointKey(std::string_view urlText);
// endpointKey of the normalised address; empty when it is refused.
[[nodiscard]] std::string EndpointKey(std::string_view text);
// scheme "://" endpointKey path; the text itself when it does not parse or
// has no scheme.
[[nodiscard]] std::string normalizedCDP(std::string_view urlText);
// The host (without brackets) and port of endpointKey; port 0 when it is
// not a number.
[[nodiscard]] std::pair<std::string, int> splitHostPort(std::string_view urlText);

}  // namespace zelk::browser
