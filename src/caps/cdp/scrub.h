// The scrubber: the last step before the page. It rewrites whatever in a
// message could still name a protected origin: URL-valued members holding a
// protected URL, protected URLs embedded in free text (percent-encoded up to
// five layers deep, or written without a scheme), fragments beside a
// protected URL, and the spellings of protected URLs whose loads failed.
//
// It fails closed: a string whose URLs cannot all be checked within its
// budget (64 URL checks, 65536 bytes of checked text, authorities of at most
// 4096 bytes) is replaced by the empty text. It only ever replaces string
// values; a message nothing changed is passed on byte for byte.
//
// Thread-safety: a Scrubber is immutable after construction and may be used
// from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "caps/cdp/guard_types.h"
#include "json/value.h"

namespace zelk::caps::cdp {

// The spellings of failed URLs: each URL raw, escaped as a query component
// and as a path segment, and unescaped both ways when that succeeds; longest
// first.
[[nodiscard]] std::vector<FailedForm> FailedForms(const std::vector<std::string>& urls);

class Scrubber {
 public:
  Scrubber(protect::Origins origins, LogFunc logf);

  // The message's bytes to write: the same bytes when nothing changed, or
  // the message re-encoded after its strings were rewritten. `failed` are
  // the failed forms of the message's session (see FailedForms).
  // `evidence`, when set, first rewrites the decoded message by what the
  // guard knows of it, saying whether it changed anything.
  [[nodiscard]] std::string Scrub(std::string_view bytes, const std::vector<FailedForm>& failed = {},
                                  const std::function<bool(json::Value&)>& evidence = {}) const;

  // A message read once for Scrub: strictly when it reads so; else with a
  // member named twice read the one way (the last wins), and then it is
  // re-encoded whatever the steps change, so the page gets the reading that
  // was scrubbed. `root` is null when it reads neither way.
  struct Read {
    json::Value root;
    bool lenient = false;
  };
  [[nodiscard]] static Read ReadMessage(std::string_view bytes);
  // Scrub for a message its caller already read (`read` is
  // ReadMessage(bytes)); nullopt when the bytes go on as they are, so a
  // large message is not copied.
  [[nodiscard]] std::optional<std::string> ScrubRead(Read read, const std::vector<FailedForm>& failed = {},
                                                     const std::function<bool(json::Value&)>& evidence = {}) const;

  // Rewrites one free-text string; nullopt when it is unchanged. `kind`
  // only names the string in the log ("headers", "url" or "metadata").
  [[nodiscard]] std::optional<std::string> CutEmbedded(std::string_view text, std::string_view kind) const;

  // Walks a decoded message; true when anything changed.
  bool ScrubValue(json::Value& root) const;

 private:
  struct Budget;
  struct Cut;
  bool EmbeddedCuts(std::string_view text, const std::vector<std::size_t>* offsets, Budget& budget,
                    std::vector<Cut>& cuts) const;
  bool UnschemedCuts(std::string_view text, const std::vector<std::size_t>* offsets, Budget& budget,
                     std::vector<Cut>& cuts) const;
  bool OrdinaryEmbedded(std::string_view candidate) const;
  bool LongEmbeddedSafe(std::string_view prefix, Budget& budget) const;
  bool MayNameAuthority(std::string_view a) const;
  bool NormalizedAuthorityMayName(std::string_view a, bool colons) const;
  bool ColonIPMayName(const std::string& f) const;
  std::optional<std::string> Cut1(const json::Value& v) const;
  bool BlankFragments(json::Value& object) const;

  protect::Origins o_;
  LogFunc logf_;
  std::vector<std::string> names_;    // protected host names
  std::vector<std::string> schemes_;  // lower-case schemes a protected URL can have
  bool hasIP_ = false;
};

// Internals, exposed for tests.
namespace scrub_internal {
// One layer of percent-decoding with its offsets into the original text.
std::pair<std::string, std::vector<std::size_t>> DecodeURLLayer(std::string_view text,
                                                                const std::vector<std::size_t>* offsets);
std::pair<std::string, bool> OrdinaryPort(std::string_view a);
bool OrdinaryDNS(std::string_view h);
// The host as the URL hostname setter reads it, and whether that is sure.
std::pair<std::string, bool> CanonicalAuthority(std::string_view a);
std::string FoldAuthority(std::string_view a);
bool IPShapeSuffix(std::string_view f);
std::vector<std::size_t> SchemeStarts(std::string_view text, std::size_t sep);
bool UrlKey(std::string_view k);
// RFC 3492 decoding of each "xn--" label; nullopt on an error.
std::optional<std::string> PunycodeToUnicode(std::string_view name);
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
std::optional<std::string> Unescape(std::string_view s, bool query);
}  // namespace scrub_internal

}  // namespace zelk::caps::cdp
