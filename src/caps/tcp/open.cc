#include "caps/tcp/open.h"

#include "json/parse.h"
#include "json/writer.h"

namespace zelk::caps::tcp {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

base::Result<Open> DecodeOpen(std::string_view payload) {
  // Members are matched the way the page's other peers decode records: the
  // key's case does not matter and a repeated key's last value wins.
  auto doc = json::ParseValue(payload, {.maxDepth = 64, .maxBytes = 1 << 20, .allowDuplicateKeys = true});
  if (!doc.ok()) return base::Wrap(doc.error(), "decode tcp OPEN");
  if (!doc->IsObject()) return base::Error::New("decode tcp OPEN: not an object");
  Open open;
  for (const auto& m : doc->Members()) {
    const json::Value& v = m.value;
    if (equalFold(m.key, "kind") || equalFold(m.key, "host")) {
      if (v.IsNull()) continue;
      if (!v.IsString()) return base::Errorf("decode tcp OPEN: {} is not a string", m.key);
      (equalFold(m.key, "kind") ? open.kind : open.host) = v.GetString();
    } else if (equalFold(m.key, "port")) {
      if (v.IsNull()) continue;
      auto n = v.IsNumber() ? v.Int64() : std::nullopt;
      if (!n) return base::Errorf("decode tcp OPEN: {} is not a whole number", m.key);
      open.port = *n;
    }
  }
  return open;
}

base::Result<std::string> DialAddress(std::string_view payload) {
  auto open = DecodeOpen(payload);
  if (!open.ok() || open->host.empty() || open->port < 1 || open->port > 65535) {
    return base::Error::New(std::string(kBadOpen));
  }
  std::string_view host = open->host;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return policy::JoinHostPort(host, std::to_string(open->port));
}

std::string EncodeOpened(const policy::AddrPort& local, const policy::AddrPort& remote) {
  json::ObjectWriter w;
  w.Field("localAddr", local.String());
  w.Field("remoteAddr", remote.String());
  return w.Text();
}

}  // namespace zelk::caps::tcp
