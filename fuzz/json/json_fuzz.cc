// Parses arbitrary bytes and checks what must hold for every document that
// parses: each way of writing it reads back as the same tree, and every
// value's source range holds exactly that value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/parse.h"
#include "json/utf8.h"
#include "json/writer.h"

namespace {

using namespace zelk::json;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckRanges(const Document& doc, const Value& v, const ParseOptions& options) {
  auto again = ParseValue(doc.Raw(v), options);
  Check(again.ok() && *again == v);
  for (const auto& item : v.Items()) CheckRanges(doc, item, options);
  for (const auto& m : v.Members()) CheckRanges(doc, m.value, options);
}

bool ValidUtf8(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = ValidRuneLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // Any text quotes into a JSON string; valid UTF-8 reads back unchanged.
  auto quoted = ParseValue(Quote(text));
  Check(quoted.ok() && quoted->IsString());
  if (ValidUtf8(text)) Check(quoted->GetString() == text);

  const ParseOptions options{.maxDepth = 64, .allowDuplicateKeys = (size & 1) != 0};
  auto doc = Parse(text, options);
  if (!doc.ok()) {
    Check(!doc.error().Text().empty());
    return 0;
  }
  const Value& root = doc->root();
  CheckRanges(*doc, root, options);
  for (Html html : {Html::kEscape, Html::kKeep}) {
    std::string compact = Encode(root, {.html = html, .sortKeys = false});
    auto back = ParseValue(compact, options);
    Check(back.ok() && *back == root);
    auto indented = ParseValue(Indent(compact, "", "  "), options);
    Check(indented.ok() && *indented == root);
    // Sorting keys must give a document that reads back (duplicates fold).
    Check(ParseValue(Encode(root, {.html = html}), options).ok());
  }
  return 0;
}
