// The response head the page receives on an "http" stream, and which of
// the network's headers it sees.
//
// When a response has a body and every content coding it names is one this
// side decodes (gzip, x-gzip, deflate, br), the page gets the decoded bytes
// and sees neither the coding nor the coded length; otherwise the body and
// its headers pass as they came. Hop-by-hop headers, and those the
// response's Connection header lists, never pass.
//
// Thread-safety: pure functions.
#ifndef ZELK_CAPS_HTTP_RESPONSE_H_
#define ZELK_CAPS_HTTP_RESPONSE_H_

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "caps/http/head.h"

namespace zelk::caps::http {

// The codings this side undoes.
inline constexpr std::array<std::string_view, 4> kDecodable = {"gzip", "x-gzip", "deflate", "br"};

struct ResponseHead {
  int status = 0;
  std::string statusText;
  // Lower-case names; written as [] when empty.
  std::vector<Pair> headers;
  // The page's "url" text exactly as it sent it.
  std::string url;
};

// The head frame: {"status":..,"statusText":..,"headers":[[n,v],..],"url":..}
// with "<", ">" and "&" written as they are, after its 4-byte length.
base::Result<std::string> EncodeHead(const ResponseHead& head);

// Bytes as text, each byte becoming the character of the same number
// (U+0000 to U+00FF), in UTF-8.
std::string Latin1String(std::string_view bytes);

// The response's header fields, as received (names in any case, values as
// bytes), turned into the page's pairs: names lower-cased and sorted, each
// name's values joined with ", ", then one "set-cookie" pair per Set-Cookie
// field in the order received; values as Latin1String.
std::vector<Pair> HeaderList(const std::vector<Pair>& fields);

// The values of the pairs named exactly `name`, joined with ",".
std::string Joined(const std::vector<Pair>& pairs, std::string_view name);

// Whether a response to `method` with `status` carries a body.
bool HasBody(std::string_view method, int status);

struct CodingList {
  // Lower-case, in the order they were applied; "identity" left out.
  std::vector<std::string> codings;
  // Some coding is named and every one is in kDecodable.
  bool decodable = false;
};
CodingList Codings(std::string_view value);

// A partial answer whose coding would be undone: refused, since the page
// could not put decoded pieces of a coded whole together.
bool DecodedPartial(int status, const std::vector<Pair>& pairs);

struct PassedHeaders {
  std::vector<Pair> pairs;
  // To undo, last first; empty when the body passes as it came.
  std::vector<std::string> codings;
};
// The pairs the page sees for a response to `method` (as the page sent it)
// with `status`, from HeaderList's pairs.
PassedHeaders ResponseHeaders(std::string_view method, int status, const std::vector<Pair>& pairs);

// The standard reason phrase for a code; "" for codes without one.
std::string_view ReasonPhrase(int status);

// The head's status text from the status line after the protocol ("200 OK",
// "404", or "" when the response had none): the reason phrase alone, "" for
// a line of only the code, the standard phrase for an empty line.
std::string StatusText(std::string_view statusLine, int status);

}  // namespace zelk::caps::http

#endif  // ZELK_CAPS_HTTP_RESPONSE_H_
