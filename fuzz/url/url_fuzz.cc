// Feeds arbitrary bytes to the URL and host parsers and checks that a
// parsed URL's serialisation parses back to the same serialisation.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "url/url.h"

namespace {

using zelk::fuzz::Check;

// Parsing the serialisation must succeed and give back the same text, so Href is a fixed point of
// Parse; a failure is reported with the fuzz input.
void RoundTrip(const zelk::url::Url& url, std::string_view input) {
  std::string href = url.Href();
  auto again = zelk::url::Parse(href);
  Check(again.ok(), "serialisation does not parse", input);
  Check(again->Href() == href, "serialisation is not stable", input);
  // Serialised URLs are ASCII.
  for (char c : href) Check(static_cast<unsigned char>(c) < 0x80, "non-ASCII serialisation", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Built once per process and dereferenced without a check, so each literal must parse: a special
  // scheme with credentials, port, query and fragment, a file URL with a drive letter, a
  // non-special scheme with a host, and an opaque path.
  static const auto bases = [] {
    std::vector<zelk::url::Url> out;
    for (const char* b :
         {"http://user:pw@example.org:81/a/b?q#f", "file:///C:/dir/file", "sc://h/p/q", "about:blank"}) {
      out.push_back(*zelk::url::Parse(b));
    }
    return out;
  }();
  if (auto url = zelk::url::Parse(input); url.ok()) RoundTrip(*url, input);
  const auto& base = bases[size % bases.size()];
  if (auto url = zelk::url::Parse(input, &base); url.ok()) {
    RoundTrip(*url, input);
    (void)url->Origin();
  }
  (void)zelk::url::ParseHost(input, false);
  (void)zelk::url::ParseHost(input, true);
  // Odd sizes set the hostname on a special https URL and even sizes on the non-special "sc"
  // scheme, so the same bytes meet both host rules; only an accepted hostname has to round-trip.
  auto target = *zelk::url::Parse(size % 2 ? "https://x/p?q" : "sc://x/p");
  if (target.SetHostname(input)) RoundTrip(target, input);
  return 0;
}
