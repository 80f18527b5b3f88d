/*
 * Reads and parses a request head framed as a 4-byte big-endian length followed by that many bytes
 * of JSON. ReadHead refuses lengths over kMaxRequestHead, reads the body with readFull, and hands
 * the text to DecodeHead, which takes url, method and headers from a JSON object. Frame builds the
 * same framing. Faults in the head's content come back as ProtoError, which IsProtoError
 * recognises; input that ends inside the head becomes a ProtoError too, while other read errors
 * pass unchanged.
 */
#include "caps/http/head.h"

#include <fmt/format.h>

#include "caps/http/request.h"
#include "json/parse.h"
#include "json/value.h"

namespace zelk::caps::http {
namespace {

// Every shape error message starts with this text.
constexpr std::string_view kMalformed = "malformed request head";

// Folds only ASCII A–Z; any other byte must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The last member named `key` in any ASCII case; null when absent.
const json::Value* member(const json::Value& object, std::string_view key) {
  // Duplicate keys are allowed by the parse, so the loop keeps scanning and the last match wins.
  const json::Value* found = nullptr;
  for (const auto& m : object.Members()) {
    if (equalFold(m.key, key)) found = &m.value;
  }
  return found;
}

// Reads exactly buffer.size() bytes; ErrUnexpectedEOF when the input ends
// after some of them, ErrEOF when it ends before any.
loop::Task<base::Error> readFull(const Reader& read, std::span<std::uint8_t> buffer) {
  size_t got = 0;
  while (got < buffer.size()) {
    link::IOResult r = co_await read(buffer.subspan(got));
    got += r.n;
    // Checked before the error, so a read that fills the buffer while also reporting an error
    // still succeeds.
    if (got == buffer.size()) break;
    if (r.err) {
      // Example with the 4-byte prefix: input ending after 2 bytes gives ErrUnexpectedEOF, while
      // input ending before any gives ErrEOF.
      if (base::Is(r.err, base::ErrEOF)) co_return got == 0 ? base::ErrEOF : base::ErrUnexpectedEOF;
      co_return r.err;
    }
  }
  co_return base::Error();
}

base::Error headReadError(base::Error err) {
  if (base::Is(err, base::ErrEOF) || base::Is(err, base::ErrUnexpectedEOF)) {
    return ProtoErr("the request ended inside its head");
  }
  return err;
}

}  // namespace

base::Error ProtoErr(std::string text) { return base::Error(std::make_shared<ProtoError>(std::move(text))); }

bool IsProtoError(const base::Error& err) { return base::As<ProtoError>(err) != nullptr; }

base::Result<RequestHead> DecodeHead(std::string_view text) {
  auto doc = json::ParseValue(text, {.maxBytes = kMaxRequestHead, .allowDuplicateKeys = true});
  // Both a JSON parse failure and a top-level value that is not an object are malformed.
  if (!doc.ok() || !doc->IsObject()) return ProtoErr(std::string(kMalformed));
  const json::Value* url = member(*doc, "url");
  const json::Value* method = member(*doc, "method");
  const json::Value* headers = member(*doc, "headers");
  if (url == nullptr || !url->IsString() || method == nullptr || !method->IsString() || headers == nullptr ||
      !headers->IsArray()) {
    return ProtoErr(std::string(kMalformed));
  }
  // Every type fault is found before any shape fault, so the page learns of
  // the first kind whatever the order of its elements.
  bool badPair = false;
  RequestHead head{.url = url->GetString(), .method = method->GetString()};
  head.headers.reserve(headers->Items().size());
  // A null item or a wrong-length item only sets badPair, while a non-array item or a part that is
  // neither string nor null fails at once. So [null, ["a", 1]] reports the type fault.
  for (const json::Value& item : headers->Items()) {
    if (item.IsNull()) {
      badPair = true;
      continue;
    }
    if (!item.IsArray()) return ProtoErr(std::string(kMalformed));
    for (const json::Value& part : item.Items()) {
      if (!part.IsNull() && !part.IsString()) return ProtoErr(std::string(kMalformed));
      if (part.IsNull()) badPair = true;
    }
    if (item.Items().size() != 2) {
      badPair = true;
      continue;
    }
    head.headers.emplace_back(item.Items()[0].GetString(), item.Items()[1].GetString());
  }
  // The method is checked after all headers, so a type fault anywhere still comes first.
  if (!IsToken(head.method)) return ProtoErr(fmt::format("{}: method is not a token", kMalformed));
  if (badPair) return ProtoErr(fmt::format("{}: a header is not a [name, value] pair", kMalformed));
  return head;
}

loop::Task<base::Result<RequestHead>> ReadHead(Reader read) {
  std::uint8_t prefix[4];
  if (base::Error err = co_await readFull(read, prefix)) co_return headReadError(err);
  // Big-endian: the bytes 00 00 01 00 give 256.
  std::uint32_t n = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                    (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (n > kMaxRequestHead) {
    co_return ProtoErr(fmt::format("request head of {} bytes is over {}", n, kMaxRequestHead));
  }
  std::string text(n, '\0');
  if (base::Error err = co_await readFull(read, {reinterpret_cast<std::uint8_t*>(text.data()), text.size()})) {
    co_return headReadError(err);
  }
  co_return DecodeHead(text);
}

std::string Frame(std::string_view json) {
  std::string out;
  out.reserve(4 + json.size());
  // The inverse of ReadHead's prefix: "{}" becomes 00 00 00 02 followed by "{}".
  auto n = static_cast<std::uint32_t>(json.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(json);
  return out;
}

}  // namespace zelk::caps::http
