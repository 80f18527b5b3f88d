/*
 * Converts a Hello to and from its JSON text. EncodeHello writes members in a fixed order with
 * json writers, leaves out empty strings and absent optional groups, and passes the screen record
 * through a parse and a re-encode. ParseHello reads the same members with a Fields decoder that
 * records failures and keeps going. It then checks the decode result, the version and the role, in
 * that order, and on success keeps the received text.
 */
#include "link/hello.h"

#include <algorithm>

#include "json/fields.h"
#include "json/parse.h"
#include "json/writer.h"

namespace zelk::link {

// An exact, case-sensitive match against each listed capability.
bool Hello::HasCap(std::string_view name) const { return std::find(Caps.begin(), Caps.end(), name) != Caps.end(); }

namespace {

// A list, or null when absent.
void listField(json::ObjectWriter& w, std::string_view key, const std::optional<std::vector<std::string>>& list) {
  // Prefixes, Allow and Deny tell an empty list, written as [], from an absent one, written as
  // null; the round-trip test shows both read back as they were.
  if (list) {
    w.Field(key, *list);
  } else {
    w.FieldNull(key);
  }
}

}  // namespace

base::Result<std::string> EncodeHello(const Hello& h) {
  constexpr json::Html kKeep = json::Html::kKeep;
  json::ObjectWriter o(kKeep);
  o.Field("v", h.V);
  o.Field("role", h.Role);
  o.FieldOmitEmpty("name", h.Name);
  o.FieldOmitEmpty("host", h.Host);
  o.FieldOmitEmpty("version", h.Version);
  o.FieldOmitEmpty("mode", h.Mode);
  o.FieldOmitEmpty("node", h.Node);
  // Caps is written even when empty, so the smallest HELLO is {"v":1,"role":"node","caps":[]}.
  o.Field("caps", h.Caps);
  if (h.Routes) {
    json::ObjectWriter r(kKeep);
    listField(r, "prefixes", h.Routes->Prefixes);
    r.Field("exit", h.Routes->Exit);
    o.Field("routes", r);
  }
  if (h.Policy) {
    json::ObjectWriter p(kKeep);
    listField(p, "allow", h.Policy->Allow);
    listField(p, "deny", h.Policy->Deny);
    p.Field("summary", h.Policy->Summary);
    o.Field("policy", p);
  }
  o.FieldOmitEmpty("sshHostKey", h.SSHHostKey);
  if (!h.Browsers.empty()) {
    json::ArrayWriter a(kKeep);
    for (const auto& b : h.Browsers) {
      a.Add(json::ObjectWriter(kKeep)
                .Field("id", b.ID)
                .Field("name", b.Name)
                .Field("version", b.Version)
                .Field("wendle", b.Wendle));
    }
    o.Field("browsers", a);
  }
  if (!h.Mounts.empty()) {
    json::ArrayWriter a(kKeep);
    for (const auto& m : h.Mounts) {
      const auto& c = m.Capabilities;
      json::ObjectWriter caps(kKeep);
      caps.Field("maxIo", c.MaxIO)
          .Field("symlinks", c.Symlinks)
          .Field("chmod", c.Chmod)
          .Field("caseInsensitive", c.CaseInsensitive)
          .Field("normalization", c.Normalization)
          .Field("ranges", c.Ranges);
      a.Add(json::ObjectWriter(kKeep).Field("name", m.Name).Field("readonly", m.Readonly).Field("capabilities", caps));
    }
    o.Field("mounts", a);
  }
  if (h.Morrik) o.Field("morrik", json::ObjectWriter(kKeep).Field("version", h.Morrik->Version));
  if (h.Kernel) o.Field("kernel", json::ObjectWriter(kKeep).Field("port", h.Kernel->Port));
  if (h.Screen) {
    // Screen is raw JSON text: it is parsed, the last of any duplicate names kept, and written
    // back unsorted. A record that is not valid JSON is the one way this function fails.
    base::Result<json::Value> screen = json::ParseValue(*h.Screen, {.allowDuplicateKeys = true});
    if (!screen.ok()) return base::Error::New("encode HELLO: screen: " + screen.error().Text());
    o.FieldRaw("screen", json::Encode(*screen, {.html = kKeep, .sortKeys = false}));
  }
  return o.Text();
}

base::Result<Hello> ParseHello(std::string_view text, std::string_view wantRole) {
  // Duplicate names are taken as they come, the last one winning, as the
  // page's other peers read HELLOs that way.
  auto root = json::ParseValue(text, {.allowDuplicateKeys = true});
  if (!root.ok()) return base::Error::New("bad HELLO: " + root.error().Text());
  if (!root->IsObject()) return base::Error::New("bad HELLO: not a JSON object");
  const json::Value& o = *root;
  using Want = json::Fields::Want;
  Hello h;
  // Each read below records a failure in d instead of returning. d.ok() is first checked after
  // every member was tried, so one bad member does not stop the others from being read.
  json::Fields d({.saturate = true});
  d.Int64(o, "v", h.V);
  d.String(o, "role", h.Role);
  d.String(o, "name", h.Name);
  d.String(o, "host", h.Host);
  d.String(o, "version", h.Version);
  d.String(o, "mode", h.Mode);
  d.String(o, "node", h.Node);
  // Read into a temporary so that an absent list leaves h.Caps at its empty default.
  std::optional<std::vector<std::string>> caps;
  d.StringList(o, "caps", caps);
  if (caps) h.Caps = std::move(*caps);
  // A present routes object sets h.Routes even when none of its members are present; policy,
  // morrik and kernel below follow the same rule.
  if (auto* r = d.Object(o, "routes")) {
    h.Routes.emplace();
    d.StringList(*r, "prefixes", h.Routes->Prefixes);
    d.Bool(*r, "exit", h.Routes->Exit);
  }
  if (auto* p = d.Object(o, "policy")) {
    h.Policy.emplace();
    d.StringList(*p, "allow", h.Policy->Allow);
    d.StringList(*p, "deny", h.Policy->Deny);
    d.String(*p, "summary", h.Policy->Summary);
  }
  d.String(o, "sshHostKey", h.SSHHostKey);
  if (auto* a = d.Array(o, "browsers")) {
    for (const auto& e : a->Items()) {
      // A non-object entry records one failure for the whole list and ends the loop. The entries
      // read before it stay, but the later d.ok() check fails the parse.
      if (!e.IsObject()) {
        d.Fail("browsers", Want::kObjectList);
        break;
      }
      Browser b;
      d.String(e, "id", b.ID);
      d.String(e, "name", b.Name);
      d.String(e, "version", b.Version);
      d.Bool(e, "wendle", b.Wendle);
      h.Browsers.push_back(std::move(b));
    }
  }
  if (auto* a = d.Array(o, "mounts")) {
    for (const auto& e : a->Items()) {
      if (!e.IsObject()) {
        d.Fail("mounts", Want::kObjectList);
        break;
      }
      Mount m;
      d.String(e, "name", m.Name);
      d.Bool(e, "readonly", m.Readonly);
      if (auto* c = d.Object(e, "capabilities")) {
        d.Int64(*c, "maxIo", m.Capabilities.MaxIO);
        d.Bool(*c, "symlinks", m.Capabilities.Symlinks);
        d.Bool(*c, "chmod", m.Capabilities.Chmod);
        d.Bool(*c, "caseInsensitive", m.Capabilities.CaseInsensitive);
        d.String(*c, "normalization", m.Capabilities.Normalization);
        d.Bool(*c, "ranges", m.Capabilities.Ranges);
      }
      h.Mounts.push_back(std::move(m));
    }
  }
  if (auto* m = d.Object(o, "morrik")) {
    h.Morrik.emplace();
    d.String(*m, "version", h.Morrik->Version);
  }
  if (auto* k = d.Object(o, "kernel")) {
    h.Kernel.emplace();
    d.Int64(*k, "port", h.Kernel->Port);
  }
  // Screen is taken whatever its JSON type, except null, and kept as re-encoded text rather than
  // the received bytes.
  if (const auto* s = o.Find("screen"); s && !s->IsNull()) {
    h.Screen = json::Encode(*s, {.html = json::Html::kKeep, .sortKeys = false});
  }
  if (!d.ok()) return base::Error::New("bad HELLO: " + d.Text());
  // An absent v leaves V at 0, so it fails here as "version 0".
  if (h.V < 1) return base::Errorf("bad HELLO: version {}", h.V);
  if (h.Role != wantRole) {
    return base::Errorf("bad HELLO: role {}, want {}", json::Quote(h.Role, json::Html::kKeep),
                        json::Quote(wantRole, json::Html::kKeep));
  }
  // Raw holds the whole text as received, including members the decoder ignored.
  h.Raw = std::string(text);
  return h;
}

}  // namespace zelk::link
