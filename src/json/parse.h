// Strict JSON parsing into a Value tree that keeps every number's source text
// and every value's byte range, so that callers can hand on sub-documents as
// the raw bytes they arrived as.
//
//   auto doc = json::Parse(bytes);
//   if (!doc.ok()) return base::Wrap(doc.error(), "decode message");
//   const json::Value* params = doc->root().Find("params");
//   std::string_view raw = doc->Raw(*params);   // exactly as received
//
// The grammar is RFC 8259 with nothing added: no comments, no trailing
// commas, one value per document (white space around it is fine). Strings
// decode as Go's encoding/json decodes them: each byte of invalid UTF-8 and
// each unpaired surrogate escape becomes U+FFFD instead of failing, since
// browsers write JavaScript strings that may hold lone surrogates.
//
// Hostile input: nesting deeper than `maxDepth` and documents longer than
// `maxBytes` fail cleanly; parsing does not recurse (the depth costs heap).
// The tree takes up to about 50 bytes of memory per source byte (an array of
// one-digit numbers, the worst case), so callers that parse untrusted text
// bound its size; the default admits the largest message any of the
// program's transports accepts (64 MiB and one byte). Duplicate
// member names in one object fail unless `allowDuplicateKeys` is set (then
// the last one wins in lookups, see "json/value.h"): a relay that forwards
// bytes unchanged must not let two readers see two different values.
//
// Error texts follow Go's encoding/json ("unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value", "invalid character
// '[' exceeded max depth"), plus "duplicate key %q" and "document too large:
// %d bytes, limit %d". Their detail is a SyntaxError carrying the byte
// offset.
//
// Thread-safety: functions are reentrant; Document is a plain value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "json/value.h"

namespace zelk::json {

struct ParseOptions {
  // Arrays and objects nested deeper than this fail. Capped at 1000.
  std::size_t maxDepth = 1000;
  // Longer documents fail before any parsing. Capped below 4 GiB.
  std::size_t maxBytes = (std::size_t{64} << 20) + 1;
  // Accept an object that names a member twice (the last one wins).
  bool allowDuplicateKeys = false;
};

// The detail of every parse error: the byte offset where parsing stopped.
class SyntaxError : public base::ErrorDetail {
 public:
  SyntaxError(std::string text, std::size_t offset) : base::ErrorDetail(std::move(text)), offset_(offset) {}
  std::size_t offset() const { return offset_; }

 private:
  std::size_t offset_;
};

// A parsed document: its source bytes and the tree built from them.
class Document {
 public:
  Document() = default;
  Document(std::string source, Value root) : source_(std::move(source)), root_(std::move(root)) {}

  const std::string& source() const { return source_; }
  const Value& root() const { return root_; }
  Value& root() { return root_; }

  // The source bytes of `v`, a value of this document's tree, from its first
  // to its last byte (no surrounding white space). Empty for values that did
  // not come from this parse.
  std::string_view Raw(const Value& v) const;

 private:
  std::string source_;
  Value root_;
};

base::Result<Document> Parse(std::string text, const ParseOptions& options = {});
// The tree alone, when the source bytes are not needed afterwards.
base::Result<Value> ParseValue(std::string_view text, const ParseOptions& options = {});

}  // namespace zelk::json
