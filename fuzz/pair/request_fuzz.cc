// Reads arbitrary bytes as what a page or another local program sends the
// pairing listener: an HTTP request, its head read as the listener reads it
// and judged (host, origin, preflight), its body, when it is a POST the
// listener would read, taken as a pairing request, and the offer in it read
// for the page's fingerprint. The bytes are also taken as a request body
// and as an offer on their own, so that the fuzzer reaches the JSON and SDP
// readers without having to keep an HTTP head intact.
//
// What must hold for all of it: nothing crashes; a host is accepted only
// when it is the one Host field and names this computer's loopback at the
// listener's port; a request that reads has an offer; a fingerprint that
// reads is 64 lower-case hexadecimal characters; and no token the bytes
// hold spends a token the listener minted.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/text.h"
#include "catalog/origin.h"
#include "fuzz/check.h"
#include "signal/loopback/fingerprint.h"
#include "signal/loopback/listener.h"
#include "signal/loopback/peer_conn.h"
#include "signal/loopback/request.h"
#include "signal/loopback/tokens.h"
#include "signal/origins.h"

namespace {

using zelk::fuzz::Check;

using namespace zelk;
using namespace zelk::signal::loopback;
namespace http = boost::beast::http;

constexpr int kPort = 17117;

Tokens& Minted() {
  static Tokens* tokens = [] {
    auto* t = new Tokens;
    (void)t->Mint(std::chrono::steady_clock::now());
    return t;
  }();
  return *tokens;
}

void Offer(std::string_view sdp) {
  auto fp = Fingerprint(sdp);
  if (!fp.ok()) return;
  Check(IsFingerprint(*fp), "an offer's fingerprint is 64 hex digits", sdp);
  Check(NormalizeFingerprint(Colons(*fp)) == *fp, "a fingerprint reads back from its colon form", sdp);
  (void)ShortFingerprint(*fp);
}

void Body(std::string_view body) {
  auto req = ParseRequest(body);
  if (!req.ok()) return;
  Check(!req->offer.empty(), "a request that reads has an offer", body);
  Check(!Minted().Burn(req->token, std::chrono::steady_clock::now()), "a token the page made up spends a minted one", body);
  Offer(req->offer);
}

void Http(const std::string_view all) {
  std::string_view in = all;
  http::request_parser<http::empty_body> hp;
  hp.header_limit(kMaxHeader);
  boost::beast::error_code ec;
  std::size_t used = hp.put(boost::asio::buffer(in.data(), in.size()), ec);
  if (ec || !hp.is_header_done()) return;
  in.remove_prefix(used);

  Head h = ReadHead(hp);
  if (HostAllowed(h, kPort)) {
    Check(h.hosts.size() == 1, "one Host field", all);
    std::string host = base::AsciiLower(h.hosts[0]);
    Check(host.ends_with(":17117") &&
              (host.starts_with("127.0.0.1:") || host.starts_with("[::1]:") || host.starts_with("localhost:")),
          "the host names this computer's loopback at the port", all);
  }
  static const signal::Origins origins;
  for (const std::string& origin : h.origins) {
    if (origins.Allowed(origin)) (void)catalog::NormalizeOrigin(origin);
  }
  if (PreflightAsks(h)) Check(h.requestMethod == "POST", "a preflight asks for POST", all);
  if (h.method != "POST") return;

  // The body as the listener reads it: at most kMaxBody bytes, complete.
  if (auto n = hp.content_length(); n && *n > kMaxBody) return;
  http::request_parser<http::string_body> bp(std::move(hp));
  bp.body_limit(kMaxBody);
  while (!bp.is_done() && !in.empty()) {
    std::size_t n = bp.put(boost::asio::buffer(in.data(), in.size()), ec);
    if (ec == http::error::need_more) break;
    if (ec || n == 0) return;
    in.remove_prefix(n);
  }
  // An unfinished body: the listener waits for the rest, and gives up.
  if (!bp.is_done()) return;
  Body(bp.get().body());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Http(in);
  Body(in);
  Offer(in);
  return 0;
}
