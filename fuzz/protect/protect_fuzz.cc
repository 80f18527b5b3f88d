// Runs every decision on arbitrary text (as a page can send it) and checks
// what must hold for all of them: nothing crashes, what is protected is also
// protected as loaded, what does not parse counts as loaded, and the shown
// form of a URL never carries credentials, a path, a query or a fragment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protect/origins.h"
#include "protect/urls.h"

namespace {

using namespace zelk::protect;

void Check(bool ok) {
  if (!ok) std::abort();
}

const Origins& Extras() {
  static const Origins origins = MustNew({"http://localhost:5173", "https://[::1]:8443"});
  return origins;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const Origins& o = Extras();

  const bool isURL = o.URL(text);
  const bool loaded = o.Loaded(text);
  Check(!isURL || loaded);
  Check(!Unparseable(text) || loaded);
  Check(Unparseable(text) == (text != "" && text != "null" && text != "://" && !Parses(text)));

  std::string shown = Redact(text);
  std::string_view rest = shown;
  if (std::size_t sep = rest.find("://"); sep != std::string_view::npos) rest.remove_prefix(sep + 3);
  Check(rest.find_first_of("/?#@") == std::string_view::npos);

  (void)Scheme(text);
  (void)Host(text);
  (void)Canonical(text);
  (void)Inheriting(text);
  (void)o.Target(text, false, kOpenerUnseen);
  (void)o.TargetWith(text, "page", true, kNoOpener, "chrome-error://chromewebdata/", text, false);
  (void)o.CookieDomain(text);
  (void)o.StorageKey(text);
  (void)o.MayNameHost(text);
  if (auto made = New({std::string(text)}); made.ok()) {
    Check(made->Extra().size() == 1);
    (void)made->DocumentPatterns();
  }
  return 0;
}
