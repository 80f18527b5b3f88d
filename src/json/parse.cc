/*
 * Parses JSON text strictly into a Value tree. ParseChecked first rejects oversized input, then
 * runs a Parser that moves one cursor, pos_, through the bytes. The Parser builds containers
 * without recursion, using a stack of open arrays and objects, and gives each finished value the
 * byte range it came from. On the first error, Fail stores a SyntaxError carrying pos_, and every
 * caller up the chain returns false or nullptr at once. Parse then moves the source text into a
 * Document so that Raw can slice those ranges, while ParseValue returns the tree alone.
 */
#include "json/parse.h"

#include <fmt/format.h>

#include <memory>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "json/utf8.h"
#include "json/writer.h"

namespace zelk::json {
namespace {

// Deeper trees would make the recursive parts of the tree (copies,
// comparison, encoding, destruction) a risk for small thread stacks.
constexpr std::size_t kDepthCap = 1000;
// ParseChecked applies this cap to maxBytes whatever size the caller asks for.
constexpr std::size_t kBytesCap = 0xFFFFFFF0u;
// Objects with more members than this check names through a hash set, so
// that a huge object cannot make the duplicate check quadratic.
constexpr std::size_t kLinearKeyCheck = 16;

// The character as Go's scanner shows it in messages: 'x', '\n', '\x01'.
// Like Go, it quotes the byte as the code point of the same number.
std::string QuoteChar(unsigned char c) {
  // These two are built by hand: the message shows an apostrophe escaped as '\'' and a double
  // quote bare as '"', whereas base::Quote would escape the double quote.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  // The byte is appended as the code point of the same number, so a stray 0xE9 byte shows as 'é'
  // in its two-byte UTF-8 form.
  AppendRune(rune, c);
  std::string quoted = base::Quote(rune);
  // Drops the double quotes that base::Quote adds at both ends and wraps the content in single
  // quotes.
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

class Parser {
 public:
  // The requested depth is clamped to kDepthCap, so a caller asking for 1<<40 still fails past
  // 1000 levels.
  Parser(std::string_view text, const ParseOptions& options)
      : text_(text),
        maxDepth_(options.maxDepth < kDepthCap ? options.maxDepth : kDepthCap),
        allowDuplicates_(options.allowDuplicateKeys) {}

  base::Result<Value> Run() {
    Value root;
    if (!ParseDocument(root)) return err_;
    return root;
  }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  // Peek has no bounds check, so every caller tests AtEnd first.
  unsigned char Peek() const { return static_cast<unsigned char>(text_[pos_]); }
  std::string Char() const { return QuoteChar(Peek()); }
  // The end of input shows as ' ', so "-" reports "invalid character ' ' in numeric literal".
  std::string CharOrSpace() const { return AtEnd() ? QuoteChar(' ') : Char(); }

  void SkipSpace() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // The offset is wherever pos_ stands when parsing fails. In "[1, 2, x]" that is 7, the position
  // of 'x'.
  bool Fail(std::string text) {
    err_ = base::Error(std::make_shared<SyntaxError>(std::move(text), pos_));
    return false;
  }
  bool FailEnd() { return Fail("unexpected end of JSON input"); }

  // One open array or object: where it is and the names it has so far.
  struct Open {
    // This points into the parent's item or member vector. That vector gains elements only after
    // this container has closed and been popped, so the pointer stays valid while it is on the
    // stack.
    Value* value;
    std::size_t begin;
    // Filled lazily by IsDuplicate, only once the object has kLinearKeyCheck members.
    std::unordered_set<std::string> seen;
  };

  // The whole document, without recursion: `open` holds the containers
  // being filled, so hostile nesting costs heap, bounded by maxDepth, never
  // stack.
  bool ParseDocument(Value& root) {
    std::vector<Open> open;
    Value* target = &root;  // where the next value goes
    SkipSpace();
    while (true) {
      // A value into *target.
      if (AtEnd()) return FailEnd();
      const unsigned char c = Peek();
      if (c == '[' || c == '{') {
        // The check runs before the container is opened: with maxDepth 8 and eight containers
        // open, a ninth '[' fails here.
        if (open.size() + 1 > maxDepth_) {
          return Fail(fmt::format("invalid character {} exceeded max depth", Char()));
        }
        *target = c == '[' ? Value::Array() : Value::Object();
        // begin is the offset of the bracket itself, so the range set at closing runs from bracket
        // to bracket.
        open.push_back(Open{target, pos_, {}});
        ++pos_;
        SkipSpace();
        if (AtEnd()) return FailEnd();
        // An empty container closes at once and then falls through to the loop below, because it
        // is already a complete value.
        if (Peek() == (c == '[' ? ']' : '}')) {
          ++pos_;
          target->SetSource(open.back().begin, pos_);
          open.pop_back();
        } else {
          // For a non-empty container, the slot for its first element is made before that element
          // is parsed. The continue then parses straight into that slot.
          target = c == '[' ? NextItem(*target) : NextMember(open.back());
          if (!target) return false;
          continue;
        }
      } else if (!ParseScalar(*target)) {
        return false;
      }
      // After a complete value: close the containers it completes, and find
      // where the next value goes.
      while (true) {
        // With no container left open, the root is complete and only white space may follow, so
        // "01" fails at the '1'.
        if (open.empty()) {
          SkipSpace();
          if (!AtEnd()) return Fail(fmt::format("invalid character {} after top-level value", Char()));
          return true;
        }
        Open& top = open.back();
        const bool array = top.value->IsArray();
        SkipSpace();
        if (AtEnd()) return FailEnd();
        if (Peek() == ',') {
          ++pos_;
          SkipSpace();
          // After a comma a value must follow, so "[1,]" reaches ParseScalar with ']' and fails
          // "looking for beginning of value".
          target = array ? NextItem(*top.value) : NextMember(top);
          if (!target) return false;
          break;
        }
        if (Peek() == (array ? ']' : '}')) {
          ++pos_;
          top.value->SetSource(top.begin, pos_);
          open.pop_back();
          // Closing a container may also complete its parent, so the loop checks again: "[[1]]"
          // closes both arrays in one pass.
          continue;
        }
        if (array) return Fail(fmt::format("invalid character {} after array element", Char()));
        return Fail(fmt::format("invalid character {} after object key:value pair", Char()));
      }
    }
  }

  Value* NextItem(Value& array) { return &array.MutableItems().emplace_back(); }

  // Reads `"name":` and adds a member for its value.
  Value* NextMember(Open& object) {
    // The comma operator records the error and still returns nullptr.
    if (AtEnd()) return FailEnd(), nullptr;
    if (Peek() != '"') {
      Fail(fmt::format("invalid character {} looking for beginning of object key string", Char()));
      return nullptr;
    }
    // On a duplicate, pos_ is moved back here so that the error offset points at the key's opening
    // quote rather than past the key.
    const std::size_t keyAt = pos_;
    std::string key;
    if (!ParseString(key)) return nullptr;
    auto& members = object.value->MutableMembers();
    if (!allowDuplicates_ && IsDuplicate(members, object.seen, key)) {
      pos_ = keyAt;
      Fail(fmt::format("duplicate key {}", QuoteKey(key)));
      return nullptr;
    }
    SkipSpace();
    if (AtEnd()) return FailEnd(), nullptr;
    if (Peek() != ':') {
      Fail(fmt::format("invalid character {} after object key", Char()));
      return nullptr;
    }
    ++pos_;
    SkipSpace();
    // The member is appended before its value is parsed, and the returned pointer stays valid
    // because nothing else is added to this object until that value is complete.
    members.push_back(Member{std::move(key), Value()});
    return &members.back().value;
  }

  // A string, number or literal into `out`.
  bool ParseScalar(Value& out) {
    const std::size_t begin = pos_;
    bool ok = false;
    switch (Peek()) {
      case '"': {
        std::string s;
        ok = ParseString(s);
        if (ok) out = Value::String(std::move(s));
        break;
      }
      case 't':
        ok = ParseLiteral("true");
        if (ok) out = Value::Bool(true);
        break;
      case 'f':
        ok = ParseLiteral("false");
        if (ok) out = Value::Bool(false);
        break;
      case 'n':
        ok = ParseLiteral("null");
        if (ok) out = Value();
        break;
      default:
        if (Peek() == '-' || (Peek() >= '0' && Peek() <= '9')) {
          ok = ParseNumber(out);
        } else {
          // Returns straight away, so no source range is set on a failure.
          return Fail(fmt::format("invalid character {} looking for beginning of value", Char()));
        }
    }
    // The range covers only the scalar's own bytes, for example "2.50" without the spaces around
    // it.
    if (ok) out.SetSource(begin, pos_);
    return ok;
  }

  bool ParseLiteral(std::string_view word) {
    // ParseScalar already matched the first letter, so comparison starts at index 1. "nulL" fails
    // at index 3, expecting 'l'.
    ++pos_;
    for (std::size_t i = 1; i < word.size(); ++i, ++pos_) {
      if (AtEnd() || text_[pos_] != word[i]) {
        return Fail(fmt::format("invalid character {} in literal {} (expecting '{}')", CharOrSpace(), word, word[i]));
      }
    }
    return true;
  }

  // This follows the same grammar as NumberLength but reports Go's messages at the failing byte.
  // The text is stored verbatim, so "1.50" and "-0.0" keep their exact form.
  bool ParseNumber(Value& out) {
    const std::size_t begin = pos_;
    auto digit = [this] { return !AtEnd() && Peek() >= '0' && Peek() <= '9'; };
    // A number cut short by the end of input reads as if a space followed,
    // as in Go's scanner.
    auto bad = [this](std::string_view where) {
      // The where argument ends in a space or is empty, which builds "in ", "after decimal point
      // in " and "in exponent of " before "numeric literal".
      return Fail(fmt::format("invalid character {} {}numeric literal", CharOrSpace(), where));
    };
    if (Peek() == '-') ++pos_;
    if (!digit()) return bad("in ");
    if (Peek() == '0') {
      // After a leading 0 no more digits are read, so in "01" the '1' is left for the caller to
      // reject.
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (!AtEnd() && Peek() == '.') {
      ++pos_;
      if (!digit()) return bad("after decimal point in ");
      while (digit()) ++pos_;
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (!digit()) return bad("in exponent of ");
      while (digit()) ++pos_;
    }
    out = Value::Number(std::string(text_.substr(begin, pos_ - begin)));
    return true;
  }

  bool ParseString(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      // Copy a run of plain bytes at once.
      std::size_t start = pos_;
      while (pos_ < text_.size()) {
        unsigned char c = Peek();
        // The fast loop stops at any byte that needs its own handling: a quote, a backslash, a
        // control byte or a non-ASCII byte.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(text_.data() + start, pos_ - start);
      if (AtEnd()) return FailEnd();
      unsigned char c = Peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return Fail(fmt::format("invalid character {} in string literal", Char()));
      if (c >= 0x80) {
        std::size_t len = ValidRuneLength(text_.substr(pos_));
        if (len == 0) {
          // Only one byte is replaced at a time, and the next byte is checked afresh. An invalid
          // sequence of two bytes therefore becomes two U+FFFD characters.
          AppendRune(out, kReplacementRune);
          ++pos_;
        } else {
          out.append(text_.data() + pos_, len);
          pos_ += len;
        }
        continue;
      }
      // Backslash escape.
      ++pos_;
      if (AtEnd()) return FailEnd();
      char e = text_[pos_];
      switch (e) {
        case '"':
          out += '"';
          ++pos_;
          continue;
        case '\\':
          out += '\\';
          ++pos_;
          continue;
        case '/':
          out += '/';
          ++pos_;
          continue;
        case 'b':
          out += '\b';
          ++pos_;
          continue;
        case 'f':
          out += '\f';
          ++pos_;
          continue;
        case 'n':
          out += '\n';
          ++pos_;
          continue;
        case 'r':
          out += '\r';
          ++pos_;
          continue;
        case 't':
          out += '\t';
          ++pos_;
          continue;
        case 'u':
          break;
        default:
          return Fail(fmt::format("invalid character {} in string escape code", Char()));
      }
      // Skips the 'u'; ReadHex4 reads the four digits after it.
      ++pos_;
      std::uint32_t r = 0;
      if (!ReadHex4(r)) return false;
      if (r >= 0xD800 && r < 0xDC00) {
        // A leading surrogate takes the next escape when it is a trailing
        // one; otherwise it stands alone and becomes U+FFFD.
        if (pos_ + 6 <= text_.size() && text_[pos_] == '\\' && text_[pos_ + 1] == 'u') {
          std::uint32_t r2 = 0;
          if (HexValue(text_.substr(pos_ + 2, 4), r2) && r2 >= 0xDC00 && r2 < 0xE000) {
            pos_ += 6;
            AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
            continue;
          }
        }
        AppendRune(out, kReplacementRune);
      } else if (r >= 0xDC00 && r < 0xE000) {
        AppendRune(out, kReplacementRune);
      } else {
        AppendRune(out, r);
      }
    }
  }

  // Accepts any length. The pair check above guarantees that four characters follow, because it
  // needs pos_ + 6 bytes.
  static bool HexValue(std::string_view s, std::uint32_t& r) {
    r = 0;
    for (char c : s) {
      r <<= 4;
      if (c >= '0' && c <= '9') r |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') r |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') r |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  bool ReadHex4(std::uint32_t& r) {
    r = 0;
    // pos_ advances with each digit, so an error reports the offset of the bad digit itself.
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (AtEnd()) return FailEnd();
      std::uint32_t d = 0;
      if (!HexValue(text_.substr(pos_, 1), d)) {
        return Fail(fmt::format("invalid character {} in \\u hexadecimal character escape", Char()));
      }
      r = (r << 4) | d;
    }
    return true;
  }

  // Small objects are checked linearly; from kLinearKeyCheck members on,
  // `seen` holds every name so far, so a huge object stays linear overall.
  static bool IsDuplicate(const std::vector<Member>& members, std::unordered_set<std::string>& seen,
                          const std::string& key) {
    // Below kLinearKeyCheck members, names are compared directly. At the first check past that
    // size, seen is filled with every existing name, and from then on each insert both tests a key
    // and records it, so 50,000 members stay linear.
    if (members.size() < kLinearKeyCheck) {
      for (const auto& m : members) {
        if (m.key == key) return true;
      }
      return false;
    }
    if (seen.empty()) {
      for (const auto& m : members) seen.insert(m.key);
    }
    return !seen.insert(key).second;
  }

  // Writes the key as an escaped JSON string with quotes, giving messages like duplicate key "a".
  static std::string QuoteKey(std::string_view key) {
    std::string out;
    AppendString(out, key, Html::kKeep);
    return out;
  }

  // This views the caller's text, which must outlive the Parser; ParseChecked uses the Parser only
  // within its own call.
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t maxDepth_;
  bool allowDuplicates_;
  base::Error err_;
};

base::Result<Value> ParseChecked(std::string_view text, const ParseOptions& options) {
  // The limit includes its own value: a 9-byte document passes a limit of 9 and fails a limit of
  // 8. The error is reported at offset 0.
  std::size_t limit = options.maxBytes < kBytesCap ? options.maxBytes : kBytesCap;
  if (text.size() > limit) {
    return base::Error(
        std::make_shared<SyntaxError>(fmt::format("document too large: {} bytes, limit {}", text.size(), limit), 0));
  }
  return Parser(text, options).Run();
}

}  // namespace

std::string_view Document::Raw(const Value& v) const {
  // Values with no source, or with a range that does not fit in this source, yield an empty view
  // instead of reading out of bounds.
  if (!v.HasSource() || v.SourceEnd() > source_.size() || v.SourceBegin() > v.SourceEnd()) return {};
  return std::string_view(source_).substr(v.SourceBegin(), v.SourceEnd() - v.SourceBegin());
}

base::Result<Document> Parse(std::string text, const ParseOptions& options) {
  auto root = ParseChecked(text, options);
  if (!root.ok()) return root.error();
  // Moving the text is harmless because the tree holds byte offsets and its own copies of strings,
  // not views into the text.
  return Document(std::move(text), std::move(*root));
}

base::Result<Value> ParseValue(std::string_view text, const ParseOptions& options) {
  return ParseChecked(text, options);
}

}  // namespace zelk::json
