// Scrubs arbitrary free text (as a page or a visited site can shape it) and
// checks what must hold for all of it: nothing crashes, and a URL that the
// protected origins cover is left in the output, as written or under up to
// five layers of percent-decoding, only as its bare origin (no credentials,
// path, query or fragment). Text the scrubber could not check within
// its budget comes back empty, which passes. Also checks that the cheap
// host pre-filter never answers false for the host of a protected URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include "caps/cdp/scrub.h"
#include "fuzz/check.h"
#include "protect/origins.h"
#include "protect/urls.h"

namespace {

using zelk::fuzz::Check;

using namespace zelk;

const protect::Origins& Extras() {
  static const protect::Origins origins = protect::MustNew({"http://localhost:5173", "https://[::1]:8443"});
  return origins;
}

const caps::cdp::Scrubber& Scrub() {
  static const caps::cdp::Scrubber s(Extras(), nullptr);
  return s;
}

bool URLEnd(unsigned char c) {
  return c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == '"' || c == '\'' || c == '`';
}
bool SchemeByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Every "scheme://..." run in the text, from each possible scheme start to
// the end of the run and to each earlier end a URL could take.
// In a decoded layer only web URLs are checked: the opaque host of any
// other scheme keeps its escapes in the shown origin ("arc://h%3Fk"), which
// decoding would misread as a query.
void CheckNoProtectedURL(std::string_view out, bool decoded) {
  const protect::Origins& o = Extras();
  for (std::size_t sep = out.find("://"); sep != std::string_view::npos; sep = out.find("://", sep + 1)) {
    std::size_t end = sep + 3;
    while (end < out.size() && !URLEnd(static_cast<unsigned char>(out[end]))) ++end;
    for (std::size_t start = sep; start > 0 && SchemeByte(static_cast<unsigned char>(out[start - 1]));) {
      --start;
      std::string_view candidate = out.substr(start, end - start);
      if (!o.URL(candidate)) continue;
      if (decoded) {
        std::string scheme = protect::Scheme(candidate);
        if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") continue;
      }
      std::string_view rest = candidate.substr(sep + 3 - start);
      if (rest.ends_with('/')) rest.remove_suffix(1);  // the origin with its root path
      Check(rest.find_first_of("/?#@\\") == std::string_view::npos, "protected URL left in output", out);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const protect::Origins& o = Extras();

  // Only the web schemes are protected through their host; the browser's
  // own schemes are protected whatever host they name.
  if (o.URL(text)) {
    std::string scheme = protect::Scheme(protect::Redact(text));
    std::string host = protect::Host(text);
    if (!host.empty() && (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss")) {
      Check(o.MayNameHost(host), "MayNameHost false for a protected URL's host", text);
    }
  }

  std::optional<std::string> cut = Scrub().CutEmbedded(text, "metadata");
  std::string out = cut ? *cut : std::string(text);
  for (int layer = 0; layer < 6; ++layer) {
    CheckNoProtectedURL(out, layer > 0);
    std::string next = caps::cdp::scrub_internal::DecodeURLLayer(out, nullptr).first;
    if (next == out) break;
    out = std::move(next);
  }

  (void)Scrub().Scrub(text, caps::cdp::FailedForms({std::string(text.substr(0, 256))}));
  return 0;
}
