/*
 * Stores the remembered successor join URLs in a JSON state file, keyed by the hash of the URL
 * first given. Decode and Encode convert between the file's "trays" array and Entry records.
 * Current reads and searches those records. Save and ForgetHub rewrite the file through the state
 * file's Update, which gets the current text and returns either new text or an empty optional that
 * leaves the file as it is. Save puts the fresh entry first, drops any older entry with the same
 * key and caps the list, so the file stays newest first.
 */
#include "signal/tray/joinstate.h"

#include <openssl/evp.h>

#include <chrono>

#include "base/text.h"
#include "dirs/dirs.h"
#include "json/fields.h"
#include "json/writer.h"
#include "signal/tray/origin.h"

namespace zelk::signal::tray {

namespace {

struct Entry {
  std::string origin, joinUrl, updatedAt;
};

// Text that ReadEntries rejects gives an empty list, so a damaged file reads as nothing remembered
// rather than as an error.
std::vector<Entry> Decode(const std::string& text) {
  std::vector<Entry> out;
  bool ok = ReadEntries(text, "trays", [&out](json::Fields& f, const json::Value& t) {
    Entry e;
    f.String(t, "origin", e.origin);
    f.String(t, "joinUrl", e.joinUrl);
    f.String(t, "updatedAt", e.updatedAt);
    out.push_back(std::move(e));
  });
  return ok ? out : std::vector<Entry>{};
}

std::string Encode(const std::vector<Entry>& entries) {
  json::ArrayWriter trays;
  for (const Entry& e : entries) {
    json::ObjectWriter o;
    o.Field("origin", e.origin).Field("joinUrl", e.joinUrl).Field("updatedAt", e.updatedAt);
    trays.Add(o);
  }
  return WriteEntries("trays", trays);
}

}  // namespace

// Hashes the trimmed URL with SHA-256 and writes each digest byte as two lower-case hex digits,
// high nibble first; for example, byte 0xAB becomes "ab". So "u" and " u " give the same key.
std::string OriginKey(std::string_view joinURL) {
  joinURL = base::TrimSpace(joinURL);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(joinURL.data(), joinURL.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

base::Result<std::string> JoinState::DefaultPath() {
  auto dir = dirs::ConfigDir();
  if (!dir.ok()) return dir.error();
  return *dir + "/tray-join.json";
}

base::Result<std::shared_ptr<JoinState>> JoinState::OpenDefault(std::shared_ptr<loop::Clock> clock) {
  auto path = DefaultPath();
  if (!path.ok()) return path.error();
  return Open(*path, std::move(clock));
}

std::shared_ptr<JoinState> JoinState::Open(std::string path, std::shared_ptr<loop::Clock> clock) {
  return std::make_shared<JoinState>(std::move(path), std::move(clock));
}

// The first matching entry is the newest, since Save writes newest first. An entry whose stored
// URL no longer parses as a join URL is skipped, and the search goes on.
std::string JoinState::Current(std::string_view joinURL) {
  std::string key = OriginKey(joinURL);
  for (const Entry& e : Decode(file_.Read())) {
    if (e.origin == key && IsJoinURL(e.joinUrl)) return e.joinUrl;
  }
  return std::string(base::TrimSpace(joinURL));
}

// The URL is checked before the file is touched, so a bad URL writes nothing. Inside Update the
// fresh entry leads and the older entries follow in order, minus any with the same key. The size
// check runs before each entry is kept, so the result never exceeds kMaxRememberedTrays: with 16
// stored and none matching, 15 are kept and the oldest drops.
base::Error JoinState::Save(std::string_view origin, std::string_view joinURL) {
  if (auto u = ParseJoinURL(joinURL); !u.ok()) return u.error();
  Entry fresh{OriginKey(origin), std::string(base::TrimSpace(joinURL)), base::FormatRFC3339(loop::Wall(file_.clock()))};
  return file_.Update([&](const std::string& text) -> base::Result<std::optional<std::string>> {
    std::vector<Entry> next{fresh};
    for (auto& e : Decode(text)) {
      if (next.size() >= kMaxRememberedTrays) break;
      if (e.origin != fresh.origin) next.push_back(std::move(e));
    }
    return std::optional<std::string>(Encode(next));
  });
}

// Removes entries keyed by this URL and entries whose stored URL is on the same hub origin. If
// `joinURL` is not a join URL, `hub` is empty and matches every stored entry whose URL does not
// parse. When nothing is removed, the empty optional leaves the file unwritten.
base::Error JoinState::ForgetHub(std::string_view joinURL) {
  std::string key = OriginKey(joinURL);
  std::string hub = HubOrigin(joinURL);
  return file_.Update([&](const std::string& text) -> base::Result<std::optional<std::string>> {
    std::vector<Entry> entries = Decode(text);
    std::vector<Entry> rest;
    for (auto& e : entries) {
      if (e.origin != key && HubOrigin(e.joinUrl) != hub) rest.push_back(std::move(e));
    }
    if (rest.size() == entries.size()) return std::optional<std::string>();
    return std::optional<std::string>(Encode(rest));
  });
}

// Keeps the first occurrence of each origin and skips entries whose URL does not parse, since
// HubOrigin gives "" for them.
std::vector<std::string> JoinState::Hubs() {
  std::vector<std::string> out;
  for (const Entry& e : Decode(file_.Read())) {
    std::string hub = HubOrigin(e.joinUrl);
    if (hub.empty() || std::find(out.begin(), out.end(), hub) != out.end()) continue;
    out.push_back(std::move(hub));
  }
  return out;
}

}  // namespace zelk::signal::tray
