#include "link/hello.h"

#include <algorithm>

#include <boost/json.hpp>

#include "json/fields.h"
#include "json/parse.h"
#include "json/writer.h"

namespace zelk::link {

namespace json = boost::json;

bool Hello::HasCap(std::string_view name) const {
  return std::find(Caps.begin(), Caps.end(), name) != Caps.end();
}

namespace {

json::value stringList(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  json::array a;
  for (const auto& s : *list) a.emplace_back(s);
  return a;
}

}  // namespace

base::Result<std::string> EncodeHello(const Hello& h) {
  json::object o;
  o["v"] = h.V;
  o["role"] = h.Role;
  if (!h.Name.empty()) o["name"] = h.Name;
  if (!h.Host.empty()) o["host"] = h.Host;
  if (!h.Version.empty()) o["version"] = h.Version;
  if (!h.Mode.empty()) o["mode"] = h.Mode;
  if (!h.Node.empty()) o["node"] = h.Node;
  o["caps"] = stringList(h.Caps);
  if (h.Routes) o["routes"] = json::object{{"prefixes", stringList(h.Routes->Prefixes)}, {"exit", h.Routes->Exit}};
  if (h.Policy) {
    o["policy"] = json::object{
        {"allow", stringList(h.Policy->Allow)}, {"deny", stringList(h.Policy->Deny)}, {"summary", h.Policy->Summary}};
  }
  if (!h.SSHHostKey.empty()) o["sshHostKey"] = h.SSHHostKey;
  if (!h.Browsers.empty()) {
    json::array a;
    for (const auto& b : h.Browsers) {
      a.emplace_back(json::object{{"id", b.ID}, {"name", b.Name}, {"version", b.Version}, {"wendle", b.Wendle}});
    }
    o["browsers"] = std::move(a);
  }
  if (!h.Mounts.empty()) {
    json::array a;
    for (const auto& m : h.Mounts) {
      const auto& c = m.Capabilities;
      a.emplace_back(json::object{{"name", m.Name},
                                  {"readonly", m.Readonly},
                                  {"capabilities", json::object{{"maxIo", c.MaxIO},
                                                                {"symlinks", c.Symlinks},
                                                                {"chmod", c.Chmod},
                                                                {"caseInsensitive", c.CaseInsensitive},
                                                                {"normalization", c.Normalization},
                                                                {"ranges", c.Ranges}}}});
    }
    o["mounts"] = std::move(a);
  }
  if (h.Morrik) o["morrik"] = json::object{{"version", h.Morrik->Version}};
  if (h.Kernel) o["kernel"] = json::object{{"port", h.Kernel->Port}};
  if (h.Screen) {
    boost::system::error_code ec;
    json::value screen = json::parse(*h.Screen, ec);
    if (ec) return base::Error::New("encode HELLO: screen: " + ec.message());
    o["screen"] = std::move(screen);
  }
  return json::serialize(o);
}

base::Result<Hello> ParseHello(std::string_view text, std::string_view wantRole) {
  // Duplicate names are taken as they come, the last one winning, as the
  // page's other peers read HELLOs that way.
  auto root = zelk::json::ParseValue(text, {.allowDuplicateKeys = true});
  if (!root.ok()) return base::Error::New("bad HELLO: " + root.error().Text());
  if (!root->IsObject()) return base::Error::New("bad HELLO: not a JSON object");
  const zelk::json::Value& o = *root;
  using Want = zelk::json::Fields::Want;
  Hello h;
  zelk::json::Fields d({.saturate = true});
  d.Int64(o, "v", h.V);
  d.String(o, "role", h.Role);
  d.String(o, "name", h.Name);
  d.String(o, "host", h.Host);
  d.String(o, "version", h.Version);
  d.String(o, "mode", h.Mode);
  d.String(o, "node", h.Node);
  std::optional<std::vector<std::string>> caps;
  d.StringList(o, "caps", caps);
  if (caps) h.Caps = std::move(*caps);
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
  if (const auto* s = o.Find("screen"); s && !s->IsNull()) {
    h.Screen = zelk::json::Encode(*s, {.html = zelk::json::Html::kKeep, .sortKeys = false});
  }
  if (!d.ok()) return base::Error::New("bad HELLO: " + d.Text());
  if (h.V < 1) return base::Errorf("bad HELLO: version {}", h.V);
  if (h.Role != wantRole) {
    return base::Errorf("bad HELLO: role {}, want {}", zelk::json::Quote(h.Role, zelk::json::Html::kKeep),
                        zelk::json::Quote(wantRole, zelk::json::Html::kKeep));
  }
  h.Raw = std::string(text);
  return h;
}

}  // namespace zelk::link
