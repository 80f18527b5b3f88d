/*
 * Removes identifying details from error text before it is sent. Three regex passes run in order:
 * URLs are reduced to scheme and host, slash paths to their first segment, and Windows drive paths
 * to the drive. The result is then cut to 200 characters. Each pass works on the previous pass's
 * output through replaceAll.
 */
#include "ostrel/sanitize.h"

#include <re2/re2.h>

#include <functional>

#include "url/url.h"

namespace zelk::ostrel {

namespace {

// Every non-overlapping match of `re` in `text`, left to right, replaced by
// what `replace` makes of it.
std::string replaceAll(std::string_view text, const RE2& re,
                       const std::function<std::string(std::string_view)>& replace) {
  std::string out;
  size_t pos = 0;
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece m;
  // Matching always runs over the whole text from pos, so a match can start at the very end and
  // the pattern still sees the text before pos.
  while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t begin = static_cast<size_t>(m.data() - text.data());
    // The unmatched text between the previous match and this one is copied unchanged.
    out.append(text.substr(pos, begin - pos));
    out += replace(std::string_view(m.data(), m.size()));
    pos = begin + m.size();
    if (m.empty()) {
      // The patterns here never match empty; this only keeps the loop finite.
      if (pos < text.size()) out += text[pos];
      pos++;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

const RE2& urlRun() {
  // The pattern is allocated once and never freed, so it stays valid even during static
  // destruction.
  static const RE2* re = new RE2(R"(https?://[^\s"'`)]+)");
  return *re;
}
const RE2& slashPath() {
  // A match needs a segment starting with a letter followed by at least one more segment. For
  // example, "/home/u/x.txt" matches but a lone "/tmp" does not.
  static const RE2* re = new RE2(R"((?i)(/[a-zA-Z][a-zA-Z0-9_.-]*)(?:/[^\s/]+)+)");
  return *re;
}
const RE2& windowsPath() {
  // For example, "C:\Users\x" becomes "C:\..." through the replacement below.
  static const RE2* re = new RE2(R"([a-zA-Z]:\\[^\s"']+)");
  return *re;
}

}  // namespace

std::string RedactURL(std::string_view run) {
  size_t sep = run.find("://");
  if (sep == std::string_view::npos) return "<url>";
  std::string_view scheme = run.substr(0, sep);
  std::string_view rest = run.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // An empty host, or a port with no host, cannot be kept, so the whole run becomes "<url>".
  if (authority.empty() || authority.front() == ':') return "<url>";
  auto parsed = url::Parse(std::string(scheme) + "://" + std::string(authority) + "/");
  if (!parsed.ok() || parsed->Hostname().empty()) return "<url>";
  return std::string(scheme) + "://" + std::string(authority) + "/...";
}

std::string Truncate(std::string_view text, size_t n) {
  size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The length is read from the UTF-8 lead byte: 110xxxxx means 2 bytes, 1110xxxx means 3 and
    // 11110xxx means 4. Any other byte counts as a 1-byte character.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut short by the end of the text, or one with a bad continuation byte, counts as
    // one character of one byte.
    if (i + len > text.size()) len = 1;
    for (size_t k = 1; k < len; k++) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    }
    i += len;
    count++;
  }
  // n counts characters, not bytes, so a valid multi-byte character is never split.
  return std::string(text.substr(0, i));
}

std::string Sanitize(std::string_view text) {
  std::string s = replaceAll(text, urlRun(), RedactURL);
  s = replaceAll(s, slashPath(), [](std::string_view m) {
    size_t second = m.find('/', 1);
    // Only the first segment is kept, so "/home/u/x" becomes "/home/...".
    return std::string(m.substr(0, second)) + "/...";
  });
  s = replaceAll(s, windowsPath(), [](std::string_view m) { return std::string(m.substr(0, 2)) + "\\..."; });
  return Truncate(s, 200);
}

}  // namespace zelk::ostrel
