/*
 * Shows debugging addresses only as scheme, host and port, and scrubs them out of error texts.
 * EndpointPath strips trailing slashes and then at most one DevTools ending from a path. Redact
 * parses a URL and rebuilds it from scheme and host:port, adding only a known ending or an
 * ellipsis. RedactError uses Redact's output twice: the whole output stands in for the full
 * address, and its path part stands in for the bare path. It scans the error text left to right
 * and prefers the full address to the bare path.
 */
#include "devtools/redact.h"

#include <array>

#include "url/url.h"

namespace zelk::devtools {

namespace {

constexpr std::string_view kShownEndings[] = {"/json/version", "/json/list"};
// Appended for any non-empty path that matches neither shown ending.
constexpr std::string_view kEllipsis = "/\xE2\x80\xA6";

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string EndpointPath(std::string_view escapedPath) {
  std::string_view p = trimTrailingSlashes(escapedPath);
  // The break removes only one ending, so "/json/json" gives "/json". Slashes are trimmed first,
  // so "/p/json/list//" gives "/p".
  for (std::string_view suffix : {"/json/version", "/json/list", "/json"}) {
    if (p.ends_with(suffix)) {
      p.remove_suffix(suffix.size());
      break;
    }
  }
  return std::string(p);
}

std::string Redact(std::string_view text) {
  auto u = url::Parse(text);
  if (!u.ok() || u->Hostname().empty()) return "the debugging address";
  std::string out = std::string(u->Scheme()) + "://" + u->HostPort();
  // Query, fragment and userinfo are never read, and an opaque path counts as empty. For example,
  // "/?token=1" trims to "" and gives the bare host.
  std::string_view path = trimTrailingSlashes(u->HasOpaquePath() ? std::string_view() : u->Pathname());
  if (path.empty()) return out;
  for (std::string_view ending : kShownEndings) {
    // Whatever comes before the ending is dropped, so "/secret/json/list/" shows as just
    // "/json/list".
    if (path.ends_with(ending)) return out + std::string(ending);
  }
  return out + std::string(kEllipsis);
}

base::Error RedactError(const base::Error& err, std::string_view text) {
  if (!err) return err;
  auto u = url::Parse(text);
  if (!u.ok()) return err;
  std::string_view path = u->Pathname();
  std::string_view inner = path;
  while (!inner.empty() && inner.front() == '/') inner.remove_prefix(1);
  // A path made only of slashes would match every "/" in the text and replace it with an empty
  // redacted path.
  if (trimTrailingSlashes(inner).empty()) return err;

  std::string redacted = Redact(text);
  std::string redactedPath = redacted;
  std::string prefix = std::string(u->Scheme()) + "://" + u->HostPort();
  // What is left is the path form, such as "/…", "/json/list" or "".
  if (redactedPath.starts_with(prefix)) redactedPath.erase(0, prefix.size());

  // The address as given, and as serialised when that differs (errors may
  // quote either).
  std::array<std::string, 2> full = {std::string(text), u->Href()};
  const std::string& in = err.Text();
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    std::string_view rest = std::string_view(in).substr(i);
    bool matched = false;
    // The full address is tried before the bare path. Otherwise the address's own path would be
    // replaced and leave its scheme and host behind.
    for (const std::string& f : full) {
      if (!f.empty() && rest.starts_with(f)) {
        out += redacted;
        i += f.size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (rest.starts_with(path)) {
      out += redactedPath;
      i += path.size();
      continue;
    }
    out += in[i++];
  }
  // Returning `err` itself keeps it equal to the original when nothing was replaced.
  if (out == in) return err;
  return base::WrapText(err, std::move(out));
}

}  // namespace zelk::devtools
