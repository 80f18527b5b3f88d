// The "http" stream kind: one HTTP request to the network per stream.
//
// The page opens a stream of kind "http" (optionally {"credentialed": true}),
// sends a request head frame (see "caps/http/head.h"), the request body and
// END; it gets back a response head frame (see "caps/http/response.h"), the
// response body, decoded where its coding is one we undo, and END, or a
// RESET with the reason at any failure:
//   "ENOBUFS: shared HTTP/CDP allocation limit"   no room for the head
//   "EPROTO: <text>"                               a malformed head, a refused
//                                                  request, an encoded partial
//                                                  answer
//   "EACCES: credentialed requests go only to https on port 443"
//   "<CODE>: fetch failed: <text>"                 the request failed (CODE
//                                                  from tcp::Errno; EACCES for
//                                                  a policy denial)
//   "ECONNRESET: <text>"                           the body could not be
//                                                  copied or decoded, or was
//                                                  longer than declared
//
// Requests go through one HTTP client per registration: libcurl's multi
// interface driven by the event loop, no thread per request. Every
// connection passes the node's policy just before its connect, names are
// resolved by the node's resolver (hosts file first) and pinned for the
// client, which never resolves, proxies, follows redirects or decodes by
// itself. TLS 1.2 at least, verified against the system's roots; HTTP/2 is
// offered over TLS; idle connections (at most 100) are reused for 90 s.
// The response body moves under the stream's credit: the transfer is
// paused while the page cannot take more. An answer that runs past its
// declared length ends its stream with a reset when the extra bytes come
// with the body; when they come later, the plain-HTTP connection holding
// them is left and the next request goes out on a new one.
//
// Thread-safety: the handler may serve many streams at once; each runs on
// its own task and shares only the client, which is safe for that.
#ifndef ZELK_CAPS_HTTP_HTTP_H_
#define ZELK_CAPS_HTTP_HTTP_H_

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "link/link.h"
#include "policy/dialer.h"
#include "url/url.h"

namespace zelk::node {
class Node;
}

namespace zelk::caps::http {

using LogFunc = std::function<void(const std::string& line)>;

// The head's share of the link's allocation budget while it is read.
inline constexpr std::int64_t kHeadReservation = 1 << 20;
// Request bodies up to this size are sent with their exact length; longer
// ones are streamed.
inline constexpr std::size_t kBufferedBody = 1 << 20;

struct Options {
  // Connections go only through its policy, hosts table and lookup.
  policy::Dialer dialer;
  // Trusted roots as PEM text, in place of the system's; empty for the
  // system's roots.
  std::string rootCAs;
  LogFunc logf;
};

// Serves "http" streams through the node's dialer and log, advertising
// "http" and then "credentialed". Call before the node serves.
void Register(node::Node& node);
void RegisterOptions(node::Node& node, Options opts);

// The stream handler; its client lives as long as the handler.
link::Handler NewHandler(Options opts);

// Whether the OPEN payload asks for a credentialed stream: any value of
// "credentialed" but false and null, and any payload that is not a JSON
// object.
bool Credentialed(std::string_view openPayload);

// https with no port or port 443.
bool HTTPS443(const url::Url& u);

// The error's text with the URL, its path and query taken out; "request
// failed" when nothing is left.
std::string Scrub(const base::Error& err, const url::Url& u);

}  // namespace zelk::caps::http

#endif  // ZELK_CAPS_HTTP_HTTP_H_
