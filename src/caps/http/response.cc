/*
 * Turns a response's raw header fields and status line into what the page receives. HeaderList
 * lower-cases, sorts and joins the received fields, with values read as Latin-1. ResponseHeaders
 * then filters those pairs: it drops hop-by-hop names and any name the Connection header lists,
 * and for a body whose codings can all be undone it also drops the length and coding headers and
 * returns the codings to undo. StatusText picks the status text, and EncodeHead writes the result
 * as a length-prefixed JSON frame.
 */
#include "caps/http/response.h"

#include <algorithm>
#include <map>
#include <set>

#include "caps/http/request.h"
#include "json/utf8.h"
#include "json/writer.h"

namespace zelk::caps::http {
namespace {

// Only ASCII letters change; bytes from 0x80 up pass through untouched, so the result does not
// depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Comma-separated items, trimmed and lower-cased, empty ones left out.
std::vector<std::string> items(std::string_view value) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = value.find(',');
    // On the last item `comma` is npos, so substr takes the rest. For example, " , identity ,"
    // yields "", "identity" and "", and only "identity" is kept.
    std::string_view item = trimSpace(value.substr(0, comma));
    if (!item.empty()) out.push_back(toLower(item));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

bool isHopByHop(std::string_view name) {
  // Compares exactly, so callers must pass lower-case names, as HeaderList produces.
  return std::find(kHopByHop.begin(), kHopByHop.end(), name) != kHopByHop.end();
}

}  // namespace

base::Result<std::string> EncodeHead(const ResponseHead& head) {
  // kKeep writes "<", ">" and "&" as they are rather than escaping them.
  json::ArrayWriter headers(json::Html::kKeep);
  for (const auto& [name, value] : head.headers) {
    json::ArrayWriter pair(json::Html::kKeep);
    pair.Add(name).Add(value);
    headers.Add(pair);
  }
  json::ObjectWriter w(json::Html::kKeep);
  w.Field("status", head.status);
  w.Field("statusText", head.statusText);
  w.Field("headers", headers);
  w.Field("url", head.url);
  std::string text = w.Text();
  // Frame's length prefix is 4 bytes, so the text must fit in 32 bits.
  if (text.size() > 0xffffffffu) return base::Error::New("encode response head: over 4 GiB");
  return Frame(text);
}

std::string Latin1String(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Each byte becomes the code point of its value, so 0xff becomes U+00FF and is written as C3 BF.
  for (char c : bytes) json::AppendRune(out, static_cast<unsigned char>(c));
  return out;
}

std::vector<Pair> HeaderList(const std::vector<Pair>& fields) {
  // The views point into `fields`, which outlives this function; std::map gives the byte-order
  // name sort.
  std::map<std::string, std::vector<std::string_view>> groups;  // sorted by byte order
  std::vector<std::string_view> cookies;
  for (const auto& [name, value] : fields) {
    std::string key = toLower(name);
    // Set-Cookie fields are never joined: each stays its own pair, in received order, after all
    // the sorted groups.
    if (key == "set-cookie") {
      cookies.push_back(value);
    } else {
      groups[key].push_back(value);
    }
  }
  std::vector<Pair> out;
  out.reserve(groups.size() + cookies.size());
  for (const auto& [name, values] : groups) {
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) joined += ", ";
      // For example, "Vary: Accept" and "vary: Origin" become one pair, ("vary", "Accept,
      // Origin").
      joined += Latin1String(values[i]);
    }
    out.emplace_back(name, std::move(joined));
  }
  for (std::string_view c : cookies) out.emplace_back("set-cookie", Latin1String(c));
  return out;
}

std::string Joined(const std::vector<Pair>& pairs, std::string_view name) {
  std::string out;
  bool first = true;
  for (const auto& [n, v] : pairs) {
    // Names match case-sensitively, and the values are joined with "," and no space; items() trims
    // each piece anyway.
    if (n != name) continue;
    if (!first) out += ',';
    out += v;
    first = false;
  }
  return out;
}

bool HasBody(std::string_view method, int status) {
  // The size test skips the lower-case copy for most methods; "HEADX" still has a body.
  if (method.size() == 4 && toLower(method) == "head") return false;
  // Informational (1xx), 204, 205 and 304 responses carry no body.
  return !((status >= 100 && status <= 199) || status == 204 || status == 205 || status == 304);
}

CodingList Codings(std::string_view value) {
  CodingList out;
  for (std::string& item : items(value)) {
    // "gzip, identity" gives ["gzip"], which is decodable.
    if (item != "identity") out.codings.push_back(std::move(item));
  }
  // This return is needed because all_of is true on an empty list, and it would otherwise mark "no
  // coding" as decodable.
  if (out.codings.empty()) return out;
  out.decodable = std::all_of(out.codings.begin(), out.codings.end(), [](const std::string& c) {
    return std::find(kDecodable.begin(), kDecodable.end(), c) != kDecodable.end();
  });
  return out;
}

bool DecodedPartial(int status, const std::vector<Pair>& pairs) {
  return status == 206 && Codings(Joined(pairs, "content-encoding")).decodable;
}

PassedHeaders ResponseHeaders(std::string_view method, int status, const std::vector<Pair>& pairs) {
  // items() lower-cases the tokens, and the pair names from HeaderList are lower-case, so
  // "X-Private, close" removes "x-private".
  std::vector<std::string> tokenList = items(Joined(pairs, "connection"));
  std::set<std::string> tokens(tokenList.begin(), tokenList.end());
  PassedHeaders out;
  for (const auto& p : pairs) {
    if (!isHopByHop(p.first) && !tokens.contains(p.first)) out.pairs.push_back(p);
  }
  // Without a body, content headers pass unchanged, as for HEAD or 304.
  if (!HasBody(method, status)) return out;
  CodingList codings = Codings(Joined(pairs, "content-encoding"));
  // Only a whole value of "identity" counts; " Identity " matches after trimming and lower-casing.
  bool identity = toLower(trimSpace(Joined(out.pairs, "content-encoding"))) == "identity";
  auto drop = [&](auto pred) { std::erase_if(out.pairs, pred); };
  // The decoded body no longer has the coded length. The codings stay in applied order, and the
  // caller undoes them last first.
  if (codings.decodable) {
    drop([](const Pair& p) { return p.first == "content-length" || p.first == "content-encoding"; });
    out.codings = std::move(codings.codings);
  } else if (identity) {
    drop([](const Pair& p) { return p.first == "content-encoding"; });
  }
  return out;
}

std::string_view ReasonPhrase(int status) {
  // Built once, on first call; C++ makes that initialization thread-safe.
  static const std::map<int, std::string_view> kPhrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = kPhrases.find(status);
  // Unknown codes such as 599 give an empty view.
  return it == kPhrases.end() ? std::string_view() : it->second;
}

std::string StatusText(std::string_view statusLine, int status) {
  // Standard phrases are ASCII, so Latin1String leaves them as they are.
  if (statusLine.empty()) return Latin1String(ReasonPhrase(status));
  std::string code = std::to_string(status);
  std::string_view rest = statusLine;
  // Only a leading code and a single space are removed, so "404 Not  Found" keeps its inner double
  // space, and "200" leaves "".
  if (rest.starts_with(code)) {
    rest.remove_prefix(code.size());
    if (rest.starts_with(' ')) rest.remove_prefix(1);
  }
  // The phrase's bytes are read as Latin-1, so "caf\xe9" becomes "caf\xc3\xa9".
  return Latin1String(rest);
}

}  // namespace zelk::caps::http
