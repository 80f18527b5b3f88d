/*
 * Performs one HTTP request without a body through a libcurl easy handle and gathers the status,
 * headers and body into an EndpointResponse. Do configures the handle: no proxy, no redirects,
 * http and https only, an optional time limit and a size cap. It then installs a header callback
 * and a write callback that both fill one shared Collect, and awaits the driver. Header lines pass
 * through onHeader, and body pieces are appended until the limit. After the transfer, an oversize
 * body is reported as one error, whether the write callback or curl's own size check caught it.
 */
#include "devtools/endpoint_client.h"

#include <charconv>
#include <memory>

namespace zelk::devtools {

namespace {

// Reason phrases for status lines that come without one.
std::string_view standardReason(int code) {
  // Codes not listed here yield an empty reason, so StatusText is then the bare code.
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

// The end loses CR, LF and blanks, but the start loses only blanks, because curl hands header
// lines over with their CRLF.
std::string_view trimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Shared by both callbacks through a shared_ptr; tooLong is set only by the write callback.
struct Collect {
  EndpointResponse resp;
  size_t limit = 0;
  bool tooLong = false;
};

void onHeader(Collect& c, std::string_view line) {
  line = trimLine(line);
  if (line.starts_with("HTTP/")) {
    // A new response head (after an interim 1xx one): start over.
    c.resp.Headers.clear();
    size_t sp = line.find(' ');
    // "HTTP/1.1 404 Not Found" gives rest "404 Not Found", code "404" and reason "Not Found";
    // "HTTP/2 200" gives code "200", an empty reason, then "OK" from the table, so StatusText is
    // "200 OK".
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : trimLine(line.substr(sp + 1));
    std::string_view code = rest.substr(0, rest.find(' '));
    int n = 0;
    // An unparsable code leaves n at 0.
    std::from_chars(code.data(), code.data() + code.size(), n);
    std::string_view reason = code.size() < rest.size() ? trimLine(rest.substr(code.size())) : std::string_view();
    if (reason.empty()) reason = standardReason(n);
    c.resp.Status = n;
    c.resp.StatusText = std::string(code);
    if (!reason.empty()) c.resp.StatusText += " " + std::string(reason);
    return;
  }
  size_t colon = line.find(':');
  // The empty line that ends a head, and any line without a colon, is skipped.
  if (colon == std::string_view::npos) return;
  c.resp.Headers.emplace_back(std::string(line.substr(0, colon)), std::string(trimLine(line.substr(colon + 1))));
}

}  // namespace

loop::Task<base::Result<EndpointResponse>> EndpointClient::Do(base::Context ctx, std::string method,
                                                              std::string url) const {
  curl::Easy easy;
  if (!easy.Valid()) co_return base::Error::New("cdp: cannot make an HTTP request");
  auto c = std::make_shared<Collect>();
  c->limit = options_.maxBodyBytes;
  base::Error err;
  // Keeps the first failing option's error; later failures don't replace it.
  auto set = [&](auto e) {
    if (!err) err = e;
  };
  set(easy.Set(CURLOPT_URL, url.c_str()));
  // An empty proxy turns off the environment's proxy settings too.
  set(easy.Set(CURLOPT_PROXY, ""));
  set(easy.Set(CURLOPT_FOLLOWLOCATION, 0L));
  set(easy.Set(CURLOPT_PROTOCOLS_STR, "http,https"));
  // GET is curl's default, so only other methods need a custom request.
  if (method != "GET") set(easy.Set(CURLOPT_CUSTOMREQUEST, method.c_str()));
  if (options_.timeLimit.count() > 0) set(easy.Set(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeLimit.count())));
  set(easy.Set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.maxBodyBytes)));
  if (err) co_return err;
  easy.OnHeader([c](std::string_view line) {
    onHeader(*c, line);
    return true;
  });
  easy.OnWrite([c](std::string_view piece) {
    // Checking before appending keeps Body at or under the limit; aborting makes Perform fail.
    if (c->resp.Body.size() + piece.size() > c->limit) {
      c->tooLong = true;
      return curl::Take::kAbort;
    }
    c->resp.Body.append(piece);
    return curl::Take::kAll;
  });
  curl::Driver& d = options_.transport ? *options_.transport : curl::SharedDriver();
  err = co_await d.Perform(ctx, easy);
  // curl can refuse a declared Content-Length over MAXFILESIZE before any body arrives, so both
  // paths give the same message.
  if (c->tooLong || curl::CodeOf(err) == CURLE_FILESIZE_EXCEEDED) {
    co_return base::Errorf("response body longer than {} bytes", options_.maxBodyBytes);
  }
  if (err) co_return err;
  co_return std::move(c->resp);
}

}  // namespace zelk::devtools
