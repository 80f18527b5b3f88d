/*
 * Turns the catalogue's JSON text into the `Catalog` structs. `Parse` parses the text, then walks
 * the root object with `Fields`, whose `Field` passes each key that is present to the `Read`
 * overload for that field's type. The overloads cover scalars, vectors, maps and optionals, and
 * each record type gets its own overload from `ZELK_RECORD`, which calls that record's
 * `ReadFields`. A value of the wrong type throws `DecodeError` carrying a dotted path such as
 * "browsers[0].macos.dataDir[1]", and `Parse` turns the throw into an error result. `Load` parses
 * `Default()` once and keeps that result, success or error.
 */
#include "catalog/catalog.h"

#include <fmt/format.h>

#include <exception>
#include <limits>
#include <utility>

#include "json/parse.h"
#include "catalog/catalog_document.h"

namespace zelk::catalog {
namespace {

// Thrown only inside Parse, which turns it into an error value.
struct DecodeError : std::exception {
  explicit DecodeError(std::string text) : text(std::move(text)) {}
  // The complete message, path included, ready for `Parse` to prefix with "zelk-browsers catalog:
  // ".
  std::string text;
};

// Gives the article and kind name that follow "got" in a type error; "a value" covers any kind the
// switch does not list.
const char* KindName(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull:
      return "null";
    case json::Kind::kBool:
      return "a bool";
    case json::Kind::kNumber:
      return "a number";
    case json::Kind::kString:
      return "a string";
    case json::Kind::kArray:
      return "an array";
    case json::Kind::kObject:
      return "an object";
  }
  return "a value";
}

// Builds "path: want X, got Y" and throws, for example "browsers[0].id: want a string, got a
// number". Being noreturn lets each caller go on straight after the check, as the int64 reader
// does when it uses *n.
[[noreturn]] void WrongType(const std::string& path, const json::Value& v, const char* want) {
  throw DecodeError(fmt::format("{}: want {}, got {}", path, want, KindName(v)));
}

// Each Read leaves `out` as it is for null, as for a missing key.
void Read(const json::Value& v, const std::string& path, std::string& out) {
  if (v.IsNull()) return;
  if (!v.IsString()) WrongType(path, v, "a string");
  out = v.GetString();
}

void Read(const json::Value& v, const std::string& path, std::int64_t& out) {
  if (v.IsNull()) return;
  // Whole numbers written without a fraction or an exponent, in range.
  std::optional<std::int64_t> n = v.Int64();
  // A number that Int64 rejects, such as 1.5 or 1e3, fails as "want a whole number, got a number".
  if (!n) WrongType(path, v, "a whole number");
  out = *n;
}

void Read(const json::Value& v, const std::string& path, bool& out) {
  if (v.IsNull()) return;
  if (!v.IsBool()) WrongType(path, v, "a bool");
  out = v.GetBool();
}

// Keeps any JSON value as it stands, with no null skip and no type check. A null in the document
// is therefore stored as null, not ignored.
void Read(const json::Value& v, const std::string&, json::Value& out) { out = v; }

// Records, defined below; declared first so the container readers find them.
void Read(const json::Value& v, const std::string& path, MacOS& out);
void Read(const json::Value& v, const std::string& path, Windows& out);
void Read(const json::Value& v, const std::string& path, Linux& out);
void Read(const json::Value& v, const std::string& path, Browser& out);
void Read(const json::Value& v, const std::string& path, ElectronApp& out);
void Read(const json::Value& v, const std::string& path, Electron& out);
void Read(const json::Value& v, const std::string& path, Tiers& out);
void Read(const json::Value& v, const std::string& path, Rank& out);
void Read(const json::Value& v, const std::string& path, Names& out);
void Read(const json::Value& v, const std::string& path, Process& out);
void Read(const json::Value& v, const std::string& path, Discovery& out);
void Read(const json::Value& v, const std::string& path, PrefValue& out);
void Read(const json::Value& v, const std::string& path, PrefEntry& out);
void Read(const json::Value& v, const std::string& path, Wendle& out);
void Read(const json::Value& v, const std::string& path, ErrorPage& out);
void Read(const json::Value& v, const std::string& path, ProtectedOrigins& out);
void Read(const json::Value& v, const std::string& path, Location& out);
void Read(const json::Value& v, const std::string& path, TolvarRoot& out);
void Read(const json::Value& v, const std::string& path, TolvarRoots& out);
void Read(const json::Value& v, const std::string& path, Tolvar& out);
void Read(const json::Value& v, const std::string& path, Profiles& out);
void Read(const json::Value& v, const std::string& path, ElectronLaunch& out);
void Read(const json::Value& v, const std::string& path, Launch& out);
void Read(const json::Value& v, const std::string& path, Registry& out);
void Read(const json::Value& v, const std::string& path, MacOSPlatform& out);
void Read(const json::Value& v, const std::string& path, WindowsPlatform& out);
void Read(const json::Value& v, const std::string& path, LinuxPlatform& out);
void Read(const json::Value& v, const std::string& path, Platforms& out);

template <class T>
void Read(const json::Value& v, const std::string& path, std::vector<T>& out) {
  if (v.IsNull()) return;
  if (!v.IsArray()) WrongType(path, v, "an array");
  const std::vector<json::Value>& a = v.Items();
  // The clear comes before the resize so that no earlier elements survive. For example, a vector
  // holding three entries that reads a two-item array ends with exactly two. The new elements
  // start default-constructed, so a null item keeps its defaults.
  out.clear();
  out.resize(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) Read(a[i], fmt::format("{}[{}]", path, i), out[i]);
}

// The map is cleared and each member's entry is created by operator[] before it is read. So {"a":
// null} yields key "a" with a default value, such as "" or 0. If Members lists a key twice, both
// values are read into the same entry.
template <class T>
void Read(const json::Value& v, const std::string& path, std::map<std::string, T>& out) {
  if (v.IsNull()) return;
  if (!v.IsObject()) WrongType(path, v, "an object");
  out.clear();
  for (const json::Member& member : v.Members()) {
    Read(member.value, fmt::format("{}.{}", path, member.key), out[member.key]);
  }
}

// Null leaves the optional as it was. Any other value replaces it with a fresh default T and then
// reads into it, so {} gives an engaged optional whose fields are all default.
template <class T>
void Read(const json::Value& v, const std::string& path, std::optional<T>& out) {
  if (v.IsNull()) return;
  out.emplace();
  Read(v, path, *out);
}

// Walks the members of one object: `Field` reads a member when present.
class Fields {
 public:
  // Returns nullptr for null (nothing to read); fails for a non-object.
  static const json::Value* Of(const json::Value& v, const std::string& path) {
    if (v.IsNull()) return nullptr;
    if (!v.IsObject()) WrongType(path, v, "an object");
    return &v;
  }

  // Holds a reference to obj, so a Fields must not outlive the value it walks.
  Fields(const json::Value& obj, std::string path) : obj_(obj), path_(std::move(path)) {}

  // A missing key is skipped and leaves `out` unchanged. Returning *this lets calls chain, and
  // reads run in chain order, stopping at the first throw. At the root the path is empty, so key
  // "schema" reports "schema", not ".schema".
  template <class T>
  Fields& Field(std::string_view key, T& out) {
    if (const json::Value* v = obj_.Find(key)) {
      Read(*v, path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key), out);
    }
    return *this;
  }

 private:
  const json::Value& obj_;
  std::string path_;
};

// Defines the `Read` overload for one record type. Null leaves the record untouched, a non-object
// throws, and an object is handed to that type's `ReadFields`, which must be declared before the
// macro is used. The earlier declarations let the container readers call these overloads before
// their definitions appear.
#define ZELK_RECORD(Type)                                               \
  void Read(const json::Value& v, const std::string& path, Type& out) { \
    const json::Value* obj = Fields::Of(v, path);                       \
    if (obj == nullptr) return;                                         \
    Fields f(*obj, path);                                               \
    ReadFields(f, out);                                                 \
  }

// Each JSON key maps to the field of the same name. A key the chain does not list is never looked
// at.
void ReadFields(Fields& f, MacOS& r) {
  f.Field("bundleId", r.bundleId).Field("app", r.app).Field("executable", r.executable).Field("dataDir", r.dataDir);
}
ZELK_RECORD(MacOS)

void ReadFields(Fields& f, Windows& r) {
  f.Field("roots", r.roots)
      .Field("executables", r.executables)
      .Field("dataRoot", r.dataRoot)
      .Field("dataDir", r.dataDir)
      .Field("startMenuInternet", r.startMenuInternet);
}
ZELK_RECORD(Windows)

void ReadFields(Fields& f, Linux& r) {
  f.Field("bins", r.bins)
      .Field("desktopIds", r.desktopIds)
      .Field("flatpak", r.flatpak)
      .Field("snap", r.snap)
      .Field("snapDataDir", r.snapDataDir)
      .Field("configDir", r.configDir)
      .Field("debs", r.debs);
}
ZELK_RECORD(Linux)

void ReadFields(Fields& f, Browser& r) {
  f.Field("id", r.id)
      .Field("name", r.name)
      .Field("channel", r.channel)
      .Field("engine", r.engine)
      .Field("chromiumVersion", r.chromiumVersion)
      .Field("macos", r.macos)
      .Field("windows", r.windows)
      .Field("linux", r.linux_);
}
// The key "linux" fills linux_. The windows and linux optionals become engaged only when their key
// is present and not null.
ZELK_RECORD(Browser)

void ReadFields(Fields& f, ElectronApp& r) { f.Field("bundleId", r.bundleId).Field("name", r.name); }
ZELK_RECORD(ElectronApp)

void ReadFields(Fields& f, Electron& r) {
  f.Field("macosApps", r.macosApps).Field("debugBlocked", r.debugBlocked).Field("idPrefix", r.idPrefix);
}
ZELK_RECORD(Electron)

void ReadFields(Fields& f, Tiers& r) {
  f.Field("wendleOpen", r.wendleOpen)
      .Field("endpoint", r.endpoint)
      .Field("chrome", r.chrome)
      .Field("chromium", r.chromium)
      .Field("electron", r.electron)
      .Field("tolvar", r.tolvar);
}
ZELK_RECORD(Tiers)

void ReadFields(Fields& f, Rank& r) { f.Field("tiers", r.tiers).Field("chromeId", r.chromeId); }
ZELK_RECORD(Rank)

void ReadFields(Fields& f, Names& r) {
  f.Field("electronUserAgent", r.electronUserAgent)
      .Field("electron", r.electron)
      .Field("products", r.products)
      .Field("fallback", r.fallback);
}
ZELK_RECORD(Names)

void ReadFields(Fields& f, Process& r) {
  // The key "unix" fills unix_.
  f.Field("unix", r.unix_)
      .Field("windows", r.windows)
      .Field("portFlag", r.portFlag)
      .Field("userDataDirFlag", r.userDataDirFlag)
      .Field("valueQuotes", r.valueQuotes)
      .Field("valueStop", r.valueStop)
      .Field("wrappers", r.wrappers)
      .Field("wrapperSuffixes", r.wrapperSuffixes);
}
ZELK_RECORD(Process)

void ReadFields(Fields& f, Discovery& r) {
  f.Field("activePortFile", r.activePortFile)
      .Field("probePorts", r.probePorts)
      .Field("sourceRank", r.sourceRank)
      .Field("chromeMajorPattern", r.chromeMajorPattern)
      .Field("names", r.names)
      .Field("process", r.process);
}
ZELK_RECORD(Discovery)

void ReadFields(Fields& f, PrefValue& r) { f.Field("path", r.path).Field("value", r.value).Field("form", r.form); }
ZELK_RECORD(PrefValue)

void ReadFields(Fields& f, PrefEntry& r) { f.Field("path", r.path).Field("type", r.type).Field("form", r.form); }
ZELK_RECORD(PrefEntry)

void ReadFields(Fields& f, Wendle& r) {
  f.Field("originScheme", r.originScheme)
      .Field("originHostPattern", r.originHostPattern)
      .Field("excludedLabels", r.excludedLabels)
      .Field("excludedLabelPrefixes", r.excludedLabelPrefixes)
      .Field("sitePattern", r.sitePattern)
      .Field("switches", r.switches)
      .Field("disabledFeatures", r.disabledFeatures)
      .Field("prefs", r.prefs)
      .Field("discardExceptions", r.discardExceptions)
      .Field("cleanExit", r.cleanExit);
}
ZELK_RECORD(Wendle)

void ReadFields(Fields& f, ErrorPage& r) { f.Field("url", r.url).Field("target", r.target).Field("redact", r.redact); }
ZELK_RECORD(ErrorPage)

void ReadFields(Fields& f, ProtectedOrigins& r) {
  f.Field("errorPage", r.errorPage)
      .Field("domains", r.domains)
      .Field("hosts", r.hosts)
      .Field("schemes", r.schemes)
      .Field("innerSchemes", r.innerSchemes)
      .Field("anySchemes", r.anySchemes)
      .Field("protectedSchemes", r.protectedSchemes)
      .Field("schemeExceptions", r.schemeExceptions)
      .Field("aboutScheme", r.aboutScheme)
      .Field("targetTypes", r.targetTypes)
      .Field("inheriting", r.inheriting)
      .Field("unparseable", r.unparseable)
      .Field("unparseableRefusal", r.unparseableRefusal)
      .Field("refusal", r.refusal);
}
ZELK_RECORD(ProtectedOrigins)

void ReadFields(Fields& f, Location& r) { f.Field("env", r.env).Field("home", r.home).Field("absolute", r.absolute); }
ZELK_RECORD(Location)

void ReadFields(Fields& f, TolvarRoot& r) { f.Field("base", r.base).Field("path", r.path); }
ZELK_RECORD(TolvarRoot)

void ReadFields(Fields& f, TolvarRoots& r) {
  f.Field("macos", r.macos).Field("linux", r.linux_).Field("windows", r.windows);
}
ZELK_RECORD(TolvarRoots)

void ReadFields(Fields& f, Tolvar& r) {
  f.Field("roots", r.roots)
      .Field("defaultName", r.defaultName)
      .Field("defaultPort", r.defaultPort)
      .Field("portSuffix", r.portSuffix)
      .Field("userDataDirEnv", r.userDataDirEnv);
}
ZELK_RECORD(Tolvar)

void ReadFields(Fields& f, Profiles& r) {
  f.Field("root", r.root)
      .Field("snapRoot", r.snapRoot)
      .Field("legacyRoot", r.legacyRoot)
      .Field("tolvarProfilePattern", r.tolvarProfilePattern)
      .Field("namePattern", r.namePattern)
      .Field("tolvar", r.tolvar);
}
ZELK_RECORD(Profiles)

void ReadFields(Fields& f, ElectronLaunch& r) {
  f.Field("portFlag", r.portFlag).Field("minPort", r.minPort).Field("reservedPorts", r.reservedPorts);
}
ZELK_RECORD(ElectronLaunch)

void ReadFields(Fields& f, Launch& r) {
  f.Field("chromiumArgs", r.chromiumArgs)
      .Field("headless", r.headless)
      .Field("disableFeaturesFlag", r.disableFeaturesFlag)
      .Field("electron", r.electron);
}
ZELK_RECORD(Launch)

void ReadFields(Fields& f, Registry& r) {
  f.Field("hives", r.hives)
      .Field("startMenuInternet", r.startMenuInternet)
      .Field("openCommand", r.openCommand)
      .Field("appPaths", r.appPaths)
      .Field("appPathNames", r.appPathNames);
}
ZELK_RECORD(Registry)

void ReadFields(Fields& f, MacOSPlatform& r) { f.Field("config", r.config); }
ZELK_RECORD(MacOSPlatform)

void ReadFields(Fields& f, WindowsPlatform& r) {
  f.Field("config", r.config).Field("roots", r.roots).Field("registry", r.registry);
}
ZELK_RECORD(WindowsPlatform)

void ReadFields(Fields& f, LinuxPlatform& r) { f.Field("config", r.config); }
ZELK_RECORD(LinuxPlatform)

void ReadFields(Fields& f, Platforms& r) {
  f.Field("macos", r.macos).Field("windows", r.windows).Field("linux", r.linux_);
}
ZELK_RECORD(Platforms)

void ReadFields(Fields& f, Catalog& r) {
  f.Field("schema", r.schema)
      .Field("minChromiumMajor", r.minChromiumMajor)
      .Field("browsers", r.browsers)
      .Field("electron", r.electron)
      .Field("rank", r.rank)
      .Field("discovery", r.discovery)
      .Field("wendle", r.wendle)
      .Field("protectedOrigins", r.protectedOrigins)
      .Field("profiles", r.profiles)
      .Field("launch", r.launch)
      .Field("platforms", r.platforms);
}

#undef ZELK_RECORD

}  // namespace

// Scans excludedLabels for an exact match and then excludedLabelPrefixes with starts_with. For
// example, with excludedLabels ["www"] and prefixes ["tmp-"], "www" and "tmp-1" give false and
// "blog" gives true. An empty string in the prefix list would make every non-empty label false.
bool Wendle::IsWendleLabel(std::string_view label) const {
  if (label.empty()) return false;
  for (const std::string& excluded : excludedLabels) {
    if (label == excluded) return false;
  }
  for (const std::string& prefix : excludedLabelPrefixes) {
    if (label.starts_with(prefix)) return false;
  }
  return true;
}

// Returns the built-in text that `Load` parses.
std::string_view Default() { return internal::kCatalogDocument; }

base::Result<Catalog> Parse(std::string_view document) {
  // Duplicate keys are let through the parser rather than failing. A syntax error comes back with
  // the catalogue prefix and the parser's own text.
  base::Result<json::Value> parsed = json::ParseValue(document, {.allowDuplicateKeys = true});
  if (!parsed.ok()) return base::Errorf("zelk-browsers catalog: {}", parsed.error().Text());
  const json::Value& root = *parsed;
  Catalog catalog;
  // Only `DecodeError` and other std::exception types are caught. Anything else, such as
  // std::bad_alloc, becomes an error result carrying its what() text.
  try {
    // "null" decodes to an empty catalogue, which the schema check refuses.
    if (!root.IsNull()) {
      // The path "catalog" names the root in this one message, for example "catalog: want an
      // object, got an array".
      if (!root.IsObject()) WrongType("catalog", root, "an object");
      Fields f(root, std::string());
      ReadFields(f, catalog);
    }
  } catch (const DecodeError& e) {
    return base::Errorf("zelk-browsers catalog: {}", e.text);
  } catch (const std::exception& e) {
    return base::Errorf("zelk-browsers catalog: {}", e.what());
  }
  // Runs after decoding, so a document that lacks "schema", or is null, fails here as "schema 0,
  // want 1". A decode error is reported first, before this check.
  if (catalog.schema != kSchema) {
    return base::Errorf("zelk-browsers catalog: schema {}, want {}", catalog.schema, kSchema);
  }
  return catalog;
}

// An error result is kept too and parsing is never retried, so callers must check ok() on every
// call. The returned reference stays valid for the life of the program.
const base::Result<Catalog>& Load() {
  // A function-local static is initialised once, even under concurrent
  // first calls; the result is never changed afterwards. Never destroyed: a
  // worker that a read stuck in the kernel lets go only as the program ends
  // may still look at it.
  static const base::Result<Catalog>* loaded = new base::Result<Catalog>(Parse(Default()));
  return *loaded;
}

}  // namespace zelk::catalog
