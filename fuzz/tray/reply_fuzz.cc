// Reads arbitrary bytes as a tray hub's reply, as the follower's client
// takes one apart: a status line, header lines and a body after the first
// blank line (bytes without a blank line are a body alone, with status
// 200). The Link header values and the Location go to the successor
// readers, the body to the reply decoder, and what the follower then does
// with a decoded reply (a successor checked as a join URL, an attach
// failure made into an error, a pause clamped) runs on what came out.
//
// What must hold for all of it: nothing crashes; a successor read from a
// Link header or a redirect is an absolute URL with a host, and a redirect
// keeps no "json" query parameter; a join URL that parses has a token
// without "/" and a hub origin; an attach failure always has a code; and
// every pause the hub asks for lies within 50 ms and 30 s.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "fuzz/check.h"
#include "joinurl/joinurl.h"
#include "signal/tray/error.h"
#include "signal/tray/origin.h"
#include "signal/tray/redact.h"
#include "signal/tray/reply.h"
#include "signal/tray/successor.h"
#include "signal/tray/wire.h"
#include "url/url.h"

namespace {

using zelk::fuzz::Check;

using namespace zelk;
using namespace zelk::signal::tray;

void CheckAbsolute(const std::string& u, std::string_view in) {
  if (u.empty()) return;
  auto parsed = url::Parse(u);
  Check(parsed.ok() && !parsed->Scheme().empty() && !parsed->Hostname().empty(), "a successor is absolute", in);
}

void CheckWait(std::optional<std::int64_t> ms, std::string_view in) {
  auto wait = ClampWait(ms);
  Check(wait >= std::chrono::milliseconds(50) && wait <= std::chrono::seconds(30), "a pause within 50 ms and 30 s", in);
}

// What the follower does with a join URL the hub named.
void Successor(std::string_view successor, std::string_view in) {
  (void)CheckSuccessor(successor);
  auto u = joinurl::Parse(successor);
  if (!u.ok()) return;
  std::string token = joinurl::Token(*u);
  Check(!token.empty() && token.find('/') == std::string::npos, "a join URL's token is one segment", in);
  Check(!HubOrigin(successor).empty(), "a join URL has a hub origin", in);
  Redactor red;
  Check(red.Add(successor), "a fresh redactor takes a join URL", in);
  (void)red.Redact(successor);
}

void Status(const BootstrapStatus& b, std::string_view in) {
  CheckWait(b.retryAfterMs, in);
  if (b.failure) CheckWait(b.failure->retryAfterMs, in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  int status = 200;
  std::vector<std::string> links;
  std::string location;
  std::string_view body = in;
  std::size_t blank = in.find("\r\n\r\n");
  std::size_t gap = 4;
  if (blank == std::string_view::npos) {
    blank = in.find("\n\n");
    gap = 2;
  }
  if (blank != std::string_view::npos) {
    body = in.substr(blank + gap);
    for (std::string_view head = in.substr(0, blank); !head.empty();) {
      std::size_t nl = head.find('\n');
      std::string_view line = base::TrimSpace(head.substr(0, nl));
      head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
      if (line.starts_with("HTTP/")) {
        std::size_t sp = line.find(' ');
        status = 0;
        for (std::size_t i = sp == std::string_view::npos ? line.size() : sp + 1; i < line.size() && status < 1000;
             ++i) {
          if (line[i] < '0' || line[i] > '9') break;
          status = status * 10 + (line[i] - '0');
        }
        continue;
      }
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name = base::AsciiLower(base::TrimSpace(line.substr(0, colon)));
      std::string value(base::TrimSpace(line.substr(colon + 1)));
      if (name == "link") links.push_back(std::move(value));
      if (name == "location") location = std::move(value);
    }
  }

  std::string successor = SuccessorFromLinkHeader(links);
  CheckAbsolute(successor, in);
  std::string redirect = RedirectLocation(status, location);
  CheckAbsolute(redirect, in);
  if (auto u = url::Parse(redirect); u.ok() && u->Query()) {
    std::string_view query = *u->Query();
    Check(!query.starts_with("json=") && query.find("&json=") == std::string_view::npos,
          "a redirect keeps no json parameter", in);
  }
  if (successor.empty()) successor = redirect;
  if (!successor.empty()) Successor(successor, in);

  auto reply = DecodeReply(body);
  if (!reply.ok()) return 0;
  if (reply->bootstrap) Status(*reply->bootstrap, in);
  for (const BootstrapEvent& ev : reply->events) {
    if (ev.failure) CheckWait(ev.failure->retryAfterMs, in);
  }
  if (const auto& r = reply->result) {
    CheckWait(r->retryAfterMs, in);
    if (r->bootstrap) Status(*r->bootstrap, in);
    if (r->code == kSuperseded) Successor(base::TrimSpace(r->joinUrl), in);
    if (r->action == "fail") {
      Redactor red;
      Check(!ErrorCode(AttachError(*r, red)).empty(), "an attach failure has a code", in);
    }
  }
  if (!reply->code.empty()) (void)FatalMessage(reply->code);
  return 0;
}
