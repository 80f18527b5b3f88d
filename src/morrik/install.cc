#include "morrik/install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/error.h"
#include "base/result.h"
#include "base/text.h"
#include "curl/driver.h"
#include "dirs/dirs.h"
#include "json/parse.h"
#include "loop/loop.h"

namespace zelk::morrik {
namespace {

constexpr long kHTTPLimitSeconds = 300;
constexpr curl_off_t kMaxAsset = 512ll << 20;
constexpr curl_off_t kMaxSmall = 4 << 20;

std::string osName() { return "linux"; }
std::string cpuName() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

std::string normalize(std::string v) {
  size_t a = v.find_first_not_of(" \t\r\n");
  size_t b = v.find_last_not_of(" \t\r\n");
  v = a == std::string::npos ? "" : v.substr(a, b - a + 1);
  if (!v.empty() && v[0] == 'v') v.erase(0, 1);
  return v;
}

struct Release {
  std::string version;
  std::string asset;
  std::string assetURL;
  std::string sumsURL;
};

// GET `url` into `sink`; fails on a status other than 200.
base::Error get(const base::Context& ctx, const std::string& url, curl_off_t limit,
                std::function<bool(std::string_view)> sink) {
  curl::Easy easy;
  if (!easy.Valid()) return base::Error::New("curl: no handle");
  if (auto e = easy.Set(CURLOPT_URL, url.c_str())) return e;
  if (auto e = easy.Set(CURLOPT_FOLLOWLOCATION, 1L)) return e;
  if (auto e = easy.Set(CURLOPT_PROTOCOLS_STR, "http,https")) return e;
  if (auto e = easy.Set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https")) return e;
  if (auto e = easy.Set(CURLOPT_TIMEOUT, kHTTPLimitSeconds)) return e;
  if (auto e = easy.Set(CURLOPT_MAXFILESIZE_LARGE, limit)) return e;
  if (auto e = easy.Set(CURLOPT_USERAGENT, "zelk")) return e;
  bool failed = false;
  curl_off_t got = 0;
  easy.OnWrite([&](std::string_view piece) {
    got += static_cast<curl_off_t>(piece.size());
    if (got > limit || !sink(piece)) {
      failed = true;
      return curl::Take::kAbort;
    }
    return curl::Take::kAll;
  });
  base::Error err = loop::BlockOn(curl::SharedDriver().Perform(ctx, easy));
  if (failed) return base::Errorf("{}: too large or not writable", url);
  if (err) return err;
  long status = 0;
  curl_easy_getinfo(easy.Handle(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return base::Errorf("{}: HTTP {}", url, status);
  return {};
}

base::Result<std::string> getText(const base::Context& ctx, const std::string& url) {
  std::string body;
  if (auto e = get(ctx, url, kMaxSmall, [&](std::string_view p) {
        body.append(p);
        return true;
      })) {
    return e;
  }
  return body;
}

std::string apiBase() {
  const char* v = std::getenv("ZELK_UPDATE_API_BASE");
  std::string base = v && *v ? v : "https://api.github.com";
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

bool tagOK(std::string_view t) {
  if (!t.empty() && t[0] == 'v') t.remove_prefix(1);
  if (t.empty()) return false;
  return t.find_first_not_of("0123456789.") == std::string_view::npos;
}

base::Result<Release> latest(const base::Context& ctx, const Companion& c) {
  auto body = getText(ctx, apiBase() + "/repos/" + c.repo + "/releases/latest");
  if (!body.ok()) return base::Wrap(body.error(), "asking GitHub for the latest release");
  auto doc = json::Parse(*body);
  if (!doc.ok()) return base::Wrap(doc.error(), "decoding the latest release");
  const json::Value& root = doc->root();
  const json::Value* tag = root.IsObject() ? root.Find("tag_name") : nullptr;
  std::string tagText = tag && tag->IsString() ? tag->GetString() : "";
  if (!tagOK(tagText)) return base::Errorf("the latest release has an unexpected tag {}", base::Quote(tagText));
  Release r;
  r.version = normalize(tagText);
  r.asset = c.binary + "-" + osName() + "-" + cpuName();
  if (const json::Value* assets = root.Find("assets"); assets && assets->IsArray()) {
    for (const auto& a : assets->Items()) {
      const json::Value* name = a.IsObject() ? a.Find("name") : nullptr;
      const json::Value* url = a.IsObject() ? a.Find("browser_download_url") : nullptr;
      if (!name || !name->IsString() || !url || !url->IsString()) continue;
      if (name->GetString() == r.asset) r.assetURL = url->GetString();
      if (name->GetString() == "SHA256SUMS") r.sumsURL = url->GetString();
    }
  }
  if (r.assetURL.empty()) return base::Errorf("release {} has no {}", r.version, r.asset);
  if (r.sumsURL.empty()) return base::Errorf("release {} has no {}", r.version, "SHA256SUMS");
  return r;
}

// The entry for `asset` in a SHA256SUMS text: "<hex>  <name>" lines, the
// name possibly marked binary with "*".
std::optional<std::string> sumFor(std::string_view sums, std::string_view asset) {
  while (!sums.empty()) {
    size_t nl = sums.find('\n');
    std::string_view line = sums.substr(0, nl);
    sums = nl == std::string_view::npos ? "" : sums.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t sp = line.find(' ');
    if (sp != 64) continue;
    std::string_view name = line.substr(sp);
    while (!name.empty() && name[0] == ' ') name.remove_prefix(1);
    if (!name.empty() && name[0] == '*') name.remove_prefix(1);
    if (name == asset) {
      std::string hex(line.substr(0, 64));
      for (char& ch : hex) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return hex;
    }
  }
  return std::nullopt;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view d) { EVP_DigestUpdate(ctx_, d.data(), d.size()); }
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    std::string out;
    for (unsigned int i = 0; i < n; i++) out += fmt::format("{:02x}", md[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::optional<std::string> fileSum(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Sha256 h;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) h.Update(std::string_view(buf, static_cast<size_t>(in.gcount())));
  return h.Hex();
}

// Downloads the asset beside `dest`, checks it against SHA256SUMS and moves
// it into place; the staging file never outlives a failure and is never run.
base::Error apply(const base::Context& ctx, const Release& r, const std::string& sums, const std::string& dest) {
  auto want = sumFor(sums, r.asset);
  if (!want) return base::Errorf("SHA256SUMS of release {} has no entry for {}", r.version, r.asset);
  std::string staging = dest + ".new";
  ::unlink(staging.c_str());
  int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::FromErrno(errno, "create " + staging);
  Sha256 h;
  bool writeFailed = false;
  base::Error err = get(ctx, r.assetURL, kMaxAsset, [&](std::string_view p) {
    h.Update(p);
    while (!p.empty()) {
      ssize_t n = ::write(fd, p.data(), p.size());
      if (n <= 0) {
        writeFailed = true;
        return false;
      }
      p.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  });
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  auto fail = [&](base::Error e) {
    ::unlink(staging.c_str());
    return e;
  };
  if (err) return fail(base::Wrapf(err, "downloading {}", r.asset));
  if (writeFailed || !synced) return fail(base::Errorf("writing {} failed", staging));
  if (std::string got = h.Hex(); got != *want) {
    return fail(base::Errorf("{} has SHA-256 {}, SHA256SUMS says {}", r.asset, got, *want));
  }
  if (::chmod(staging.c_str(), 0755) != 0) return fail(base::FromErrno(errno, "chmod " + staging));
  if (::rename(staging.c_str(), dest.c_str()) != 0) {
    return fail(base::Wrap(base::FromErrno(errno), "replacing the binary"));
  }
  return {};
}

}  // namespace

const Companion& MorrikCompanion() {
  static const auto* c = new Companion{"morrik", "ondrax/zelk-morrik", "morrik", "0.6.0",
                                       {"release.yml", "ci.yml"}, true};
  return *c;
}

std::string InstallUsage() {
  const Companion& c = MorrikCompanion();
  return fmt::format(
      "usage: zelk install morrik [--checksum-only]\n"
      "\n"
      "Installs a companion tool into zelk's own data folder, where zelk finds it:\n"
      "  morrik    zelk-morrik, the latest release of {} ({} on)\n"
      "\n"
      "zelk downloads the release binary for this OS and CPU, checks it against\n"
      "the release's SHA256SUMS and verifies its GitHub build provenance\n"
      "attestation, which must be signed by the repository's release or CI workflow\n"
      "on its main branch, or by the maker's shared pipeline called from its CI workflow;\n"
      "then installs it. This build cannot verify attestations yet: only\n"
      "--checksum-only installs, and nothing downloaded is run. --checksum-only\n"
      "skips the attestation, with a warning. Run it again to update. Nothing on a\n"
      "link can start an install.\n",
      c.repo, c.since);
}

bool IsNewer(const std::string& a, const std::string& b) {
  auto parts = [](const std::string& v) {
    std::vector<long> out;
    std::string s = normalize(v);
    size_t start = 0;
    for (;;) {
      size_t dot = s.find('.', start);
      std::string p = s.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      char* end = nullptr;
      long n = std::strtol(p.c_str(), &end, 10);
      out.push_back(!p.empty() && end && *end == '\0' ? n : 0);
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return out;
  };
  auto x = parts(a), y = parts(b);
  size_t n = std::max(x.size(), y.size());
  x.resize(n, 0);
  y.resize(n, 0);
  return x > y;
}

int RunInstall(const base::Context& ctx, const std::vector<std::string>& argsIn, std::ostream& out,
               std::ostream& err) {
  if (argsIn.size() == 1 && (argsIn[0] == "--help" || argsIn[0] == "-h")) {
    out << InstallUsage();
    return 0;
  }
  std::vector<std::string> args = argsIn;
  bool checksumOnly = false;
  if (args.size() == 2 && args[1] == "--checksum-only") {
    checksumOnly = true;
    args.resize(1);
  }
  const Companion& c = MorrikCompanion();
  if (args.size() != 1 || args[0] != c.name) {
    err << "zelk install: name morrik\n\n" << InstallUsage();
    return 2;
  }
  auto data = dirs::DataDir();
  if (!data.ok()) {
    err << fmt::format("zelk install: {}\n", data.error().Text());
    return 1;
  }
  const std::string bin = *data + "/bin";
  const std::string dest = bin + "/" + c.binary;
  if (!checksumOnly) {
    // Without the attestation nothing downloaded may be trusted to run.
    err << "zelk install: this build can't verify the build provenance attestation yet; nothing was "
           "installed (--checksum-only installs on SHA256SUMS alone)\n";
    return 1;
  }
  err << "zelk install: warning: --checksum-only skips the attestation; only SHA256SUMS is checked\n";
  auto rel = latest(ctx, c);
  if (!rel.ok()) {
    err << fmt::format("zelk install: {}: {}\n", c.repo, rel.error().Text());
    return 1;
  }
  if (IsNewer(c.since, rel->version)) {
    err << fmt::format("zelk install: {} {} is older than {}, the first release zelk works with\n", c.repo,
                       rel->version, c.since);
    return 1;
  }
  auto sums = getText(ctx, rel->sumsURL);
  if (!sums.ok()) {
    err << fmt::format("zelk install: {}\n", base::Wrap(sums.error(), "downloading SHA256SUMS").Text());
    return 1;
  }
  // The installed file is recognised by its checksum, not by running it.
  if (auto want = sumFor(*sums, rel->asset); want && fileSum(dest) == *want) {
    out << fmt::format("{} {} is already installed at {}\n", c.binary, rel->version, dest);
    return 0;
  }
  std::error_code ec;
  std::filesystem::create_directories(bin, ec);
  if (ec) {
    err << fmt::format("zelk install: mkdir {}: {}\n", bin, ec.message());
    return 1;
  }
  out << fmt::format("installing {} {} from {}\n", c.binary, rel->version, c.repo);
  if (auto e = apply(ctx, *rel, *sums, dest)) {
    err << fmt::format("zelk install: {}\n", e.Text());
    return 1;
  }
  out << fmt::format("installed {} {} at {} ({})\n", c.binary, rel->version, dest,
                     "SHA256SUMS only; the attestation wasn't checked");
  return 0;
}

}  // namespace zelk::morrik
