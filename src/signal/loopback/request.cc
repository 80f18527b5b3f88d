/*
 * Parses and judges one pairing request without any socket. It copies the header fields the
 * listener checks out of Beast's parser, tests the Host and preflight values, counts pipelined
 * heads in raw bytes, and decodes the JSON body into token and offer.
 */
#include "signal/loopback/request.h"

#include "base/text.h"
#include "json/fields.h"
#include "json/parse.h"

namespace zelk::signal::loopback {

namespace http = boost::beast::http;

namespace {

std::string_view Trim(std::string_view s) {
  // Blank means the six ASCII white-space characters.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Head ReadHead(const http::request_parser<http::empty_body>& p) {
  const auto& req = p.get();
  Head h;
  h.method = std::string(req.method_string());
  h.target = std::string(req.target());
  // Every Host and Origin value is kept, so a repeated header stays visible to checks that demand
  // exactly one.
  for (const auto& f : req) {
    std::string value(f.value());
    switch (f.name()) {
      case http::field::host:
        h.hosts.push_back(std::move(value));
        break;
      case http::field::origin:
        h.origins.push_back(std::move(value));
        break;
      case http::field::access_control_request_method:
        if (h.requestMethod.empty()) h.requestMethod = std::move(value);
        break;
      case http::field::access_control_request_headers:
        h.requestHeaders.push_back(std::move(value));
        break;
      default:
        break;
    }
  }
  h.keepAlive = req.keep_alive();
  return h;
}

bool HostAllowed(const Head& h, int port) {
  if (h.hosts.size() != 1) return false;
  std::string want = std::to_string(port);
  std::string host = base::AsciiLower(h.hosts[0]);
  return host == "127.0.0.1:" + want || host == "[::1]:" + want || host == "localhost:" + want;
}

bool PreflightAsks(const Head& h) {
  // The method must be exactly "POST", letter case included.
  if (h.requestMethod != "POST") return false;
  for (std::string_view list : h.requestHeaders) {
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view item = Trim(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      // Empty items are skipped: "content-type, ," passes, "content-type, x-a" fails, and no such
      // header at all passes.
      if (!item.empty() && base::AsciiLower(item) != "content-type") return false;
    }
  }
  return true;
}

std::size_t HeadsIn(std::string_view bytes) {
  std::size_t n = 0;
  // Matches do not overlap: "\r\n\r\n\r\n\r\n" counts as 2.
  for (std::size_t at = 0; (at = bytes.find("\r\n\r\n", at)) != std::string_view::npos; at += 4) ++n;
  return n;
}

base::Result<Request> ParseRequest(std::string_view body) {
  body = Trim(body);
  // Arrays, strings and numbers are rejected before parsing; maxDepth bounds how deeply the object
  // may nest.
  if (!body.starts_with("{")) return base::Error::New("not a JSON object");
  auto root = json::ParseValue(body, {.maxDepth = 32});
  if (!root.ok()) return root.error();
  if (!root->IsObject()) return base::Error::New("not a JSON object");
  Request r;
  // The names exactly as wendle writes them: {"OFFER": ...} is no offer.
  json::Fields f;
  f.String(*root, "token", r.token);
  f.String(*root, "offer", r.offer);
  if (!f.ok()) return base::Error::New(f.Text());
  // An absent or empty token is accepted here; only the offer must be non-empty.
  if (r.offer.empty()) return base::Error::New("no offer");
  return r;
}

}  // namespace zelk::signal::loopback
