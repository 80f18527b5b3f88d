#include "link/hello.h"

#include <algorithm>

#include <boost/json.hpp>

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

namespace {

// Field decoding with the error texts a typed decoder gives.
struct Decoder {
  std::string err;

  void fail(std::string_view key, std::string_view want) {
    if (err.empty()) err = fmt::format("cannot read \"{}\" as {}", key, want);
  }

  void str(const json::object& o, std::string_view key, std::string& out) {
    auto* v = o.if_contains(key);
    if (!v || v->is_null()) return;
    if (!v->is_string()) return fail(key, "a string");
    out = std::string(v->get_string());
  }
  void boolean(const json::object& o, std::string_view key, bool& out) {
    auto* v = o.if_contains(key);
    if (!v || v->is_null()) return;
    if (!v->is_bool()) return fail(key, "a boolean");
    out = v->get_bool();
  }
  void integer(const json::object& o, std::string_view key, int64_t& out) {
    auto* v = o.if_contains(key);
    if (!v || v->is_null()) return;
    if (v->is_int64()) {
      out = v->get_int64();
    } else if (v->is_uint64()) {
      out = INT64_MAX;  // no upper bound matters to any reader of these
    } else {
      fail(key, "an integer");
    }
  }
  void list(const json::object& o, std::string_view key, std::optional<std::vector<std::string>>& out) {
    auto* v = o.if_contains(key);
    if (!v || v->is_null()) return;
    if (!v->is_array()) return fail(key, "a list of strings");
    std::vector<std::string> items;
    for (const auto& e : v->get_array()) {
      if (!e.is_string()) return fail(key, "a list of strings");
      items.emplace_back(e.get_string());
    }
    out = std::move(items);
  }
  const json::object* object(const json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_object()) {
      fail(key, "an object");
      return nullptr;
    }
    return &v->get_object();
  }
  const json::array* array(const json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_array()) {
      fail(key, "a list");
      return nullptr;
    }
    return &v->get_array();
  }
};

std::string quote(std::string_view s) { return json::serialize(json::string(s)); }

}  // namespace

base::Result<Hello> ParseHello(std::string_view text, std::string_view wantRole) {
  boost::system::error_code ec;
  json::value root = json::parse(text, ec);
  if (ec) return base::Error::New("bad HELLO: " + ec.message());
  if (!root.is_object()) return base::Error::New("bad HELLO: not a JSON object");
  const json::object& o = root.get_object();
  Hello h;
  Decoder d;
  d.integer(o, "v", h.V);
  d.str(o, "role", h.Role);
  d.str(o, "name", h.Name);
  d.str(o, "host", h.Host);
  d.str(o, "version", h.Version);
  d.str(o, "mode", h.Mode);
  d.str(o, "node", h.Node);
  std::optional<std::vector<std::string>> caps;
  d.list(o, "caps", caps);
  if (caps) h.Caps = std::move(*caps);
  if (auto* r = d.object(o, "routes")) {
    h.Routes.emplace();
    d.list(*r, "prefixes", h.Routes->Prefixes);
    d.boolean(*r, "exit", h.Routes->Exit);
  }
  if (auto* p = d.object(o, "policy")) {
    h.Policy.emplace();
    d.list(*p, "allow", h.Policy->Allow);
    d.list(*p, "deny", h.Policy->Deny);
    d.str(*p, "summary", h.Policy->Summary);
  }
  d.str(o, "sshHostKey", h.SSHHostKey);
  if (auto* a = d.array(o, "browsers")) {
    for (const auto& e : *a) {
      if (!e.is_object()) {
        d.fail("browsers", "a list of objects");
        break;
      }
      Browser b;
      d.str(e.get_object(), "id", b.ID);
      d.str(e.get_object(), "name", b.Name);
      d.str(e.get_object(), "version", b.Version);
      d.boolean(e.get_object(), "wendle", b.Wendle);
      h.Browsers.push_back(std::move(b));
    }
  }
  if (auto* a = d.array(o, "mounts")) {
    for (const auto& e : *a) {
      if (!e.is_object()) {
        d.fail("mounts", "a list of objects");
        break;
      }
      Mount m;
      d.str(e.get_object(), "name", m.Name);
      d.boolean(e.get_object(), "readonly", m.Readonly);
      if (auto* c = d.object(e.get_object(), "capabilities")) {
        d.integer(*c, "maxIo", m.Capabilities.MaxIO);
        d.boolean(*c, "symlinks", m.Capabilities.Symlinks);
        d.boolean(*c, "chmod", m.Capabilities.Chmod);
        d.boolean(*c, "caseInsensitive", m.Capabilities.CaseInsensitive);
        d.str(*c, "normalization", m.Capabilities.Normalization);
        d.boolean(*c, "ranges", m.Capabilities.Ranges);
      }
      h.Mounts.push_back(std::move(m));
    }
  }
  if (auto* m = d.object(o, "morrik")) {
    h.Morrik.emplace();
    d.str(*m, "version", h.Morrik->Version);
  }
  if (auto* k = d.object(o, "kernel")) {
    h.Kernel.emplace();
    d.integer(*k, "port", h.Kernel->Port);
  }
  if (auto* s = o.if_contains("screen"); s && !s->is_null()) h.Screen = json::serialize(*s);
  if (!d.err.empty()) return base::Error::New("bad HELLO: " + d.err);
  if (h.V < 1) return base::Errorf("bad HELLO: version {}", h.V);
  if (h.Role != wantRole) return base::Errorf("bad HELLO: role {}, want {}", quote(h.Role), quote(wantRole));
  h.Raw = std::string(text);
  return h;
}

}  // namespace zelk::link
