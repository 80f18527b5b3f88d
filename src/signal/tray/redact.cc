/*
 * Masks added secrets, such as join URLs and their tokens, in text. Add trims the text and records
 * it whole; for a /join/ path it also records the token, the percent-decoded token when that
 * differs, and the part after the token's last dot. Redact skips ahead to bytes that can start a
 * secret and, at each one, replaces the longest matching secret with the mark. Add and Redact
 * share one mutex. ForCut and RedactionOf wrap Redact as a base::Redaction: the first borrows this
 * object, the second keeps it alive through a shared pointer.
 */
#include "signal/tray/redact.h"

#include <algorithm>

#include "base/text.h"

namespace zelk::signal::tray {

namespace {

constexpr std::string_view kMark = base::kRedacted;
// Shorter secrets are never replaced: they would blank out ordinary words.
constexpr size_t kShortest = 4;

unsigned char Byte(char c) { return static_cast<unsigned char>(c); }

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a URL as it is written: after "scheme://authority", or the
// whole text when it starts with "/", up to the query or fragment.
std::string_view WrittenPath(std::string_view text) {
  std::string_view rest;
  if (auto sep = text.find("://"); sep != std::string_view::npos) {
    rest = text.substr(sep + 3);
    auto slash = rest.find_first_of("/?#");
    if (slash == std::string_view::npos || rest[slash] != '/') return {};
    rest = rest.substr(slash);
  } else if (text.starts_with("/")) {
    rest = text;
  } else {
    return {};
  }
  return rest.substr(0, rest.find_first_of("?#"));
}

}  // namespace

bool PathUnescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // A '%' needs two more characters: "%4" at the end fails, and "%41" decodes to 'A'.
    if (i + 2 >= in.size()) return false;
    int hi = Hex(in[i + 1]), lo = Hex(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool Redactor::Add(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return true;
  std::vector<std::string> found{std::string(text)};
  std::string_view path = WrittenPath(text);
  if (path.starts_with("/join/")) {
    std::string_view token = path.substr(6);
    while (!token.empty() && token.front() == '/') token.remove_prefix(1);
    while (!token.empty() && token.back() == '/') token.remove_suffix(1);
    if (!token.empty()) {
      found.emplace_back(token);
      if (std::string decoded; PathUnescape(token, decoded) && decoded != token) found.push_back(decoded);
      if (auto dot = token.rfind('.'); dot != std::string_view::npos && dot + 1 < token.size()) {
        found.emplace_back(token.substr(dot + 1));
      }
    }
  }
  base::MutexLock lock(mu_);
  // Drops secrets that are already known, so duplicates neither count against the limits nor get
  // stored twice.
  std::erase_if(found, [&](const std::string& s) {
    mu_.AssertHeld();  // erase_if runs it here, under the lock
    return std::find(secrets_.begin(), secrets_.end(), s) != secrets_.end();
  });
  size_t more = 0;
  for (const auto& s : found) more += s.size();
  // All or nothing: when the new secrets would pass either cap, none are stored and false is
  // returned.
  if (secrets_.size() + found.size() > kMaxSecrets || bytes_ + more > kMaxSecretBytes) return false;
  bytes_ += more;
  for (auto& s : found) {
    // Secrets shorter than kShortest are stored but add no start byte, so Redact never stops for
    // them.
    if (s.size() >= kShortest) starts_.set(Byte(s.front()));
    secrets_.push_back(std::move(s));
  }
  return true;
}

std::string Redactor::Redact(std::string_view text) const { return Redact(text, std::string_view::npos); }

std::string Redactor::Redact(std::string_view text, size_t keep) const {
  // Written until there is more than `keep`, the longest a cut can use.
  const size_t limit = keep == std::string_view::npos ? keep : keep + 1;
  std::string out;
  base::MutexLock lock(mu_);
  size_t at = 0;
  // Each pass copies plain bytes up to `room`. Then, at a possible start, it either writes the
  // mark for the longest secret found there or copies that one byte and goes on.
  while (at < text.size() && out.size() < limit) {
    // The bytes up to the next one a secret starts with are kept as they are.
    const size_t room = std::min(limit - out.size(), text.size() - at);
    size_t next = at;
    while (next < at + room && !starts_.test(Byte(text[next]))) ++next;
    out.append(text.substr(at, next - at));
    at = next;
    if (at >= text.size() || out.size() >= limit) break;
    // The longest match wins: with secrets "abcd" and "abcdef" at the same place, all six bytes
    // become one mark.
    size_t longest = 0;
    for (const auto& s : secrets_) {
      if (s.size() >= kShortest && s.size() > longest && text.substr(at).starts_with(s)) longest = s.size();
    }
    if (longest > 0) {
      out += kMark;
      at += longest;
    } else {
      out += text[at++];
    }
  }
  return out;
}

// The returned function refers to this Redactor without owning it, so it must not be called after
// the Redactor is destroyed; RedactionOf shares ownership instead.
base::Redaction Redactor::ForCut() const {
  return [this](std::string_view text, size_t keep) { return Redact(text, keep); };
}

base::Redaction RedactionOf(std::shared_ptr<const Redactor> red) {
  return [red = std::move(red)](std::string_view text, size_t keep) { return red->Redact(text, keep); };
}

}  // namespace zelk::signal::tray
