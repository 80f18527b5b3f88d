// The head frame of the "http" stream kind, and the request head the page
// sends in it.
//
// A head frame is a 4-byte big-endian length N followed by N bytes of JSON
// text holding one object. The page's request head is
//   {"url": "<absolute http(s) URL>", "method": "<token>",
//    "headers": [["name", "value"], ...]}
// with keys matched whatever their ASCII case (a repeated key's last value
// wins) and other keys ignored. Every fault of the page's head is a
// protocol error (IsProtoError) whose text is the message the stream is
// reset with after "EPROTO: ".
//
// Thread-safety: pure functions, except ReadHead, which reads through the
// reader it is given.
#ifndef ZELK_CAPS_HTTP_HEAD_H_
#define ZELK_CAPS_HTTP_HEAD_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "link/stream.h"
#include "loop/task.h"

namespace zelk::caps::http {

// The largest request head the page may send.
inline constexpr std::size_t kMaxRequestHead = 1 << 20;

// A fault of the page's request: its text is the whole message.
class ProtoError : public base::ErrorDetail {
 public:
  explicit ProtoError(std::string text) : base::ErrorDetail(std::move(text)) {}
};

// A new protocol error with `text`.
base::Error ProtoErr(std::string text);
// Whether `err` or an error it wraps is a protocol error.
bool IsProtoError(const base::Error& err);

// One header pair as the page sent it.
using Pair = std::pair<std::string, std::string>;

struct RequestHead {
  std::string url;
  std::string method;
  // In the page's order, names repeating; not yet checked.
  std::vector<Pair> headers;
};

// Decodes the JSON of a request head. Failures, all protocol errors, in the
// order they are tested: "malformed request head" (not an object of the
// shape above, a key absent or null, a value of the wrong type),
// "malformed request head: method is not a token", "malformed request
// head: a header is not a [name, value] pair".
base::Result<RequestHead> DecodeHead(std::string_view json);

// Reads up to buffer.size() bytes; ErrEOF (no bytes) at the end of input.
using Reader = std::function<loop::Task<link::IOResult>(std::span<std::uint8_t>)>;

// Reads one head frame through `read` and decodes it. Input that ends inside
// the frame gives "the request ended inside its head"; a length over
// kMaxRequestHead gives "request head of N bytes is over 1048576" before
// anything more is read; other read errors (a reset, the link's end) come
// back unchanged.
loop::Task<base::Result<RequestHead>> ReadHead(Reader read);

// The frame of `json`: its length, 4 bytes big-endian, then the text.
std::string Frame(std::string_view json);

}  // namespace zelk::caps::http

#endif  // ZELK_CAPS_HTTP_HEAD_H_
