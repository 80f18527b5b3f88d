/*
 * Decodes the page's OPEN payload into an Open and derives the address to dial from it, and
 * encodes the OPENED reply. DialAddress builds on DecodeOpen and turns every decode or range
 * failure into the single kBadOpen text.
 */
#include "caps/tcp/open.h"

#include "json/fields.h"
#include "json/parse.h"
#include "json/writer.h"

namespace zelk::caps::tcp {
base::Result<Open> DecodeOpen(std::string_view payload) {
  // Members are matched the way the page's other peers decode records: the
  // key's case does not matter and a repeated key's last value wins.
  auto doc = json::ParseValue(payload, {.maxBytes = 1 << 20, .allowDuplicateKeys = true});
  if (!doc.ok()) return base::Wrap(doc.error(), "decode tcp OPEN");
  if (!doc->IsObject()) return base::Error::New("decode tcp OPEN: not an object");
  Open open;
  // Members that are missing or null keep their defaults, an empty host and port 0, which
  // DialAddress then refuses.
  json::Fields f({.foldCase = true});
  f.String(*doc, "kind", open.kind);
  f.String(*doc, "host", open.host);
  f.Int64(*doc, "port", open.port);
  // f.key() names the first member of the wrong type, and f.want() tells which type was wanted.
  if (!f.ok()) {
    return base::Errorf("decode tcp OPEN: {} is not {}", f.key(),
                        f.want() == json::Fields::Want::kInteger ? "a whole number" : "a string");
  }
  return open;
}

base::Result<std::string> DialAddress(std::string_view payload) {
  auto open = DecodeOpen(payload);
  // The decode error's own text is dropped: the page only ever sees kBadOpen.
  if (!open.ok() || open->host.empty() || open->port < 1 || open->port > 65535) {
    return base::Error::New(std::string(kBadOpen));
  }
  // For example, "[[fe80::1%eth0]]" is trimmed to "fe80::1%eth0", and JoinHostPort brackets it
  // again to give "[fe80::1%eth0]:65535".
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
