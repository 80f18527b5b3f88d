/*
 * Turns DevTools URLs into text that hides their paths, for messages and errors. Redact keeps the
 * scheme, host and port, plus a "/json/version" or "/json/list" ending. RedactError rewrites an
 * error's text with Redact's output, and with its path-only form.
 */
#include "browser/devtools_address.h"

#include "url/url.h"

namespace zelk::browser {
namespace {

std::string_view TrimTrailingSlashes(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

}  // namespace

// One ending at most is removed, so "/a/json/json" gives "/a/json".
std::string EndpointPath(std::string_view escapedPath) {
  std::string_view p = TrimTrailingSlashes(escapedPath);
  for (std::string_view suffix : {"/json/version", "/json/list", "/json"}) {
    if (p.ends_with(suffix)) {
      p.remove_suffix(suffix.size());
      break;
    }
  }
  return std::string(p);
}

std::string Redact(std::string_view urlText) {
  base::Result<url::Url> u = url::Parse(urlText);
  if (!u.ok() || u->Hostname().empty()) return "the debugging address";
  std::string out = std::string(u->Scheme()) + "://" + u->HostPort();
  std::string_view path = TrimTrailingSlashes(u->Pathname());
  if (path.empty()) return out;
  for (std::string_view keep : {"/json/version", "/json/list"}) {
    if (path.ends_with(keep)) return out + std::string(keep);
  }
  return out + "/\u2026";
}

base::Error RedactError(base::Error err, std::string_view urlText) {
  if (!err) return err;
  base::Result<url::Url> u = url::Parse(urlText);
  if (!u.ok()) return err;
  std::string_view path = u->Pathname();
  std::string_view inner = path;
  while (!inner.empty() && inner.front() == '/') inner.remove_prefix(1);
  // A path of only slashes has nothing to hide, so the error is returned unchanged.
  if (TrimTrailingSlashes(inner).empty()) return err;
  const std::string redacted = Redact(urlText);
  std::string redactedPath = redacted;
  const std::string origin = std::string(u->Scheme()) + "://" + u->HostPort();
  // This leaves "/…" or the kept ending; if Redact fell back to its fixed phrase, that whole
  // phrase stands in for the path.
  if (redactedPath.starts_with(origin)) redactedPath.erase(0, origin.size());

  const std::string& text = err.Text();
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // At each position the full URL is tried before the bare path, so a URL is replaced whole
    // rather than as origin plus a redacted path.
    if (!urlText.empty() && std::string_view(text).substr(i).starts_with(urlText)) {
      out += redacted;
      i += urlText.size();
    } else if (std::string_view(text).substr(i).starts_with(path)) {
      out += redactedPath;
      i += path.size();
    } else {
      out += text[i++];
    }
  }
  if (out == text) return err;
  return base::WrapText(err, std::move(out));
}

}  // namespace zelk::browser
