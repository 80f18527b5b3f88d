#include "update/checker.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/random.h"
#include "base/text.h"
#include "flock/flock.h"
#include "json/parse.h"
#include "loop/pool.h"
#include "proc/child.h"
#include "update/staging.h"
#include "update/version.h"

namespace zelk::update {

const base::Error ErrMissingAttestation = base::Error::New("no attestation");

namespace {

constexpr std::string_view kSums = "SHA256SUMS";
constexpr std::string_view kGitHubJSON = "application/vnd.github+json";
constexpr auto kVersionRun = std::chrono::seconds(30);
constexpr size_t kMaxVersionOutput = 64 << 10;
constexpr size_t kMaxChecksumLine = 65535;

// "... (no attestation)": a failure that wraps both its cause and
// ErrMissingAttestation.
class MissingAttestation : public base::ErrorDetail {
 public:
  MissingAttestation(std::string text, base::Error cause) : base::ErrorDetail(std::move(text), std::move(cause)) {}
  bool Is(const base::Error& target) const override { return target == ErrMissingAttestation; }
};

base::Error missing(std::string text, base::Error cause = base::Error()) {
  return base::Error(std::make_shared<MissingAttestation>(std::move(text), std::move(cause)));
}

std::string hexOf(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

std::string hexSHA256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return hexOf(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string arch() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

// The host a test names in place of GitHub. Reached through a function: the
// test build names it before main, from another file's initialiser.
struct ReleaseHost {
  base::Mutex mu;
  std::string apiBase ZELK_GUARDED_BY(mu);
};
ReleaseHost& releaseHostSetting() {
  static auto* h = new ReleaseHost;
  return *h;
}
std::string releaseHost() {
  ReleaseHost& h = releaseHostSetting();
  base::MutexLock lock(h.mu);
  return h.apiBase;
}

// Results of work handed to the pool.
struct RootAndDigest {
  base::Error err;
  std::shared_ptr<const attest::TrustedRoot> root;
  std::string sumsDigest;
};
struct Verdict {
  base::Error err;  // the last bundle's failure, or a missing attestation
};
struct Done {
  base::Error err;
};

// What an apply holds from its start to its end: the target's folder, whose
// whole-file lock is this apply's unless another account holds it (it goes
// when the descriptor closes), and the staging file it made.
struct Held {
  int dir = -1;
  std::string folder;
  std::string target;  // the names in `dir`
  std::string staged;
  std::shared_ptr<StagingFile> file;  // once made

  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    file.reset();
    if (dir >= 0) ::close(dir);
  }
};

struct Prepared {
  base::Error err;
  std::shared_ptr<Held> held;
};

// Whether `name` is the form this target's applies stage under: the
// staging name, "." and 16 lower-case hex digits.
bool isStagingName(std::string_view name, std::string_view prefix) {
  constexpr size_t kTag = 16;
  if (name.size() != prefix.size() + kTag || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether `name` in `dir` is a regular file of this account, not reached
// through a link: the only kind an apply ever removes that it did not make
// in this run. A look-alike of another account's is never touched.
bool ownRegular(int dir, const std::string& name, struct stat* st) {
  return ::fstatat(dir, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st->st_mode) &&
         st->st_uid == ::geteuid();
}

// Removes the staging files that applies of this target left when they were
// killed. Called with the folder's lock held, so no apply here is running
// and none of them is anyone's file in use. Only this account's regular
// files of exactly the staging form, by the held folder; best effort.
void removeStale(int dir, const std::string& target) {
  const std::string prefix = StagingPath(target) + ".";
  // A description of its own: reading it moves no offset of `dir`.
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    if (isStagingName(e->d_name, prefix)) stale.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const std::string& name : stale) {
    struct stat st {};
    if (ownRegular(dir, name, &st)) (void)::unlinkat(dir, name.c_str(), 0);
  }
}

// Earlier builds locked a file "<target>.lock" beside the target and left
// it there. One of this account's that no run of such a build holds any
// more goes; anyone else's stays, untrusted and untouched.
void removeOldLock(int dir, const std::string& target) {
  const std::string name = target + ".lock";
  struct stat st {};
  if (!ownRegular(dir, name, &st)) return;
  int fd = ::openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat opened {};
  auto taken = ::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino
                   ? flock::TryLock(fd)
                   : base::Result<bool>(false);
  if (taken.ok() && *taken && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_dev == opened.st_dev && st.st_ino == opened.st_ino) {
    (void)::unlinkat(dir, name.c_str(), 0);
  }
  ::close(fd);
}

// Whether a lock of `folder` that this process could not take keeps it
// out: one that a process this account or root started holds does
// (another apply, most likely). Anyone who can open the folder can hold its
// lock, but another account's hold keeps no one out: the apply goes ahead
// without the lock, which costs only the clean-up of killed applies (a live
// apply's staging file might be among them). Every apply stages under its
// own name and renames only the file it checked, so two at once are still
// safe. A holder is judged by the account that started it: another user
// can take the lock and then run a set-user-id program that waits (`su` at
// its password prompt), which acts as root without being root's doing.
base::Error lockedOut(int dir, const std::string& folder) {
  base::Error refused =
      base::Errorf("{} is locked by another process, most likely another zelk replacing a program there", folder);
  auto holders = flock::WholeLockHolders(dir);
  if (!holders.ok()) return refused;
  for (uid_t uid : *holders) {
    if (uid == ::geteuid() || uid == 0) return refused;
  }
  return base::Error();
}

// Opens the target's folder, takes its lock (never waiting: a second run is
// told at once) and names this run's staging file. The lock is the folder's
// own, not a file beside the target: it leaves nothing behind, and no file
// another account made can keep this account out or stand in for it.
Prepared prepare(const std::string& executable) {
  auto h = std::make_shared<Held>();
  size_t slash = executable.rfind('/');
  h->folder = slash == std::string::npos ? "." : slash == 0 ? "/" : executable.substr(0, slash);
  h->target = slash == std::string::npos ? executable : executable.substr(slash + 1);
  if (h->target.empty() || h->target == "." || h->target == "..") {
    return Prepared{base::Errorf("replacing the binary: {} names no file", base::Quote(executable))};
  }
  h->dir = ::open(h->folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (h->dir < 0) return Prepared{base::FromErrno(errno, "open " + h->folder)};
  auto locked = flock::TryLockWhole(h->dir);
  if (!locked.ok()) return Prepared{base::Wrap(locked.error(), "lock " + h->folder)};
  if (!*locked) {
    if (base::Error err = lockedOut(h->dir, h->folder)) return Prepared{err};
  } else {
    removeOldLock(h->dir, h->target);
    removeStale(h->dir, h->target);
  }
  auto tag = base::RandomBytes(8);
  if (!tag.ok()) return Prepared{tag.error()};
  h->staged = StagingPath(h->target) + "." + hexOf(*tag);
  return Prepared{base::Error(), h};
}

std::function<Prepared()> prepareJob(std::string executable) {
  return [executable = std::move(executable)] { return prepare(executable); };
}

// Removes the staging file, only while its name is still the file this run
// made.
std::function<bool()> removeJob(std::shared_ptr<Held> h) {
  return [h] {
    struct stat st {};
    if (!h->file || ::fstatat(h->dir, h->staged.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !h->file->Is(st)) {
      return false;
    }
    return ::unlinkat(h->dir, h->staged.c_str(), 0) == 0;
  };
}

loop::Task<void> removeStaged(std::shared_ptr<Held> h) {
  auto job = removeJob(std::move(h));
  std::stop_token never;
  (void)co_await loop::DefaultPool().RunWhenRoom(std::move(job), never);
}

std::function<Done()> modeJob(std::shared_ptr<Held> h) {
  return [h] {
    if (::fchmod(h->file->ReadFd(), 0755) == 0) return Done{};
    return Done{base::FromErrno(errno, "chmod " + h->staged)};
  };
}

// After the check, whatever the checked program did to its own file (it
// runs as this account, so it could reopen the file through
// /proc/self/fd, or by its name, for writing, and change its mode): the
// mode is set again and the bytes read again through this run's descriptor
// must still be the ones that were hashed. The check's process group has
// ended by now; a process that left the group could still write the file
// until the rename, as anything this account runs can write the installed
// program after it: no update guards against that.
std::function<Done()> recheckJob(std::shared_ptr<Held> h) {
  return [h] {
    if (::fchmod(h->file->ReadFd(), 0755) != 0) return Done{base::FromErrno(errno, "chmod " + h->staged)};
    auto same = h->file->Unchanged(h->staged);
    if (!same.ok()) return Done{same.error()};
    if (!*same) return Done{base::Error::New("the downloaded binary changed while it ran --version")};
    return Done{};
  };
}

// Renames the file that was checked into place: first makes sure the
// staging name still is that file.
std::function<Done()> swapJob(std::string os, std::shared_ptr<Held> h) {
  return [os = std::move(os), h] {
    struct stat st {};
    if (::fstatat(h->dir, h->staged.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !h->file->Is(st)) {
      return Done{base::Errorf("replacing the binary: {} is no longer the file that was checked", h->staged)};
    }
    return Done{Swap(os, h->dir, h->staged, h->target)};
  };
}

loop::Task<base::Error> attestedBy(const Checker& c, base::Context ctx, std::shared_ptr<const attest::TrustedRoot> root,
                                   std::string name, std::string digest) {
  std::string url = fmt::format("{}/repos/{}/attestations/sha256:{}", c.APIBase, c.Repo, base::AsciiLower(digest));
  std::string accept(kGitHubJSON);
  auto list = co_await Get(ctx, c.HTTP, url, kMaxAttestations, accept);
  if (!list.ok()) {
    co_return missing(
        fmt::format("fetching the attestation of {}: {} ({})", name, list.error().Text(), ErrMissingAttestation.Text()),
        list.error());
  }
  attest::Identity identity = c.Identity();
  auto job = [body = std::move(*list), root, identity, name, digest] {
    auto doc = json::Parse(body);
    const json::Value* items = doc.ok() && doc->root().IsObject() ? doc->root().Find("attestations") : nullptr;
    if (!items || !items->IsArray() || items->Items().empty()) {
      return Verdict{missing(fmt::format("{} has no attestation ({})", name, ErrMissingAttestation.Text()))};
    }
    base::Error last;
    for (const json::Value& a : items->Items()) {
      const json::Value* bundle = a.IsObject() ? a.Find("bundle") : nullptr;
      std::string raw = bundle ? std::string(doc->Raw(*bundle)) : std::string("null");
      last = attest::Verify(raw, digest, *root, identity);
      if (!last) return Verdict{};
    }
    return Verdict{base::WrapText(
        last, fmt::format("no attestation of {} by {} verifies: {}", name, identity.String(), last.Text()))};
  };
  auto verdict = co_await loop::DefaultPool().Run(std::move(job));
  if (!verdict.ok()) co_return verdict.error();
  co_return verdict->err;
}

loop::Task<base::Error> attested(const Checker& c, base::Context ctx, std::string asset, std::string digest,
                                 std::string sums) {
  auto prepare = [root = c.Root, sums = std::move(sums)] {
    RootAndDigest out{base::Error(), root, hexSHA256(sums)};
    if (!out.root) {
      auto r = attest::DefaultRoot();
      if (!r.ok()) return RootAndDigest{r.error(), nullptr, ""};
      out.root = *r;
    }
    return out;
  };
  auto prepared = co_await loop::DefaultPool().Run(std::move(prepare));
  if (!prepared.ok()) co_return prepared.error();
  if (prepared->err) co_return prepared->err;
  base::Error first = co_await attestedBy(c, ctx, prepared->root, asset, digest);
  if (!first || !base::Is(first, ErrMissingAttestation)) co_return first;
  // No attestation of the file itself: one of SHA256SUMS, which names it.
  std::string sumsName(kSums);
  base::Error second = co_await attestedBy(c, ctx, prepared->root, sumsName, prepared->sumsDigest);
  if (!second) co_return base::Error();
  co_return base::Is(second, ErrMissingAttestation) ? first : second;
}

// Downloads SHA256SUMS and the release file into this run's staging file
// (kept in `h` once made) and checks the file: its SHA-256 and, unless
// checksum-only, its attestation.
loop::Task<base::Error> download(const Checker& c, base::Context ctx, Release r, std::shared_ptr<Held> h) {
  std::string noAccept;
  auto sums = co_await Get(ctx, c.HTTP, r.ChecksumsURL, kMaxDocument, noAccept);
  if (!sums.ok()) co_return base::Wrapf(sums.error(), "downloading {}", kSums);
  auto entries = ParseChecksums(*sums);
  auto want = entries.find(r.AssetName);
  if (want == entries.end() || want->second.empty()) {
    co_return base::Errorf("{} has no entry for {}", kSums, r.AssetName);
  }
  auto created = co_await StagingFile::Create(h->dir, h->staged, kMaxAsset);
  if (!created.ok()) co_return created.error();
  std::shared_ptr<StagingFile> file = *created;
  h->file = file;
  std::function<curl::Take(std::string_view)> piece = [file](std::string_view p) { return file->Offer(p); };
  std::function<void(std::function<void()>)> onResume = [file](std::function<void()> resume) {
    file->OnResume(std::move(resume));
  };
  base::Error copied = co_await Stream(ctx, c.HTTP, r.AssetURL, noAccept, std::move(piece), std::move(onResume));
  base::Error closed = co_await file->Finish();
  if (file->TooLarge()) co_return base::Errorf("{} is larger than {} bytes", r.AssetName, kMaxAsset);
  if (copied && closed) {
    co_return base::WrapText(copied, fmt::format("downloading {}: {}; {}", r.AssetName, copied.Text(), closed.Text()));
  }
  if (copied || closed) co_return base::Wrapf(copied ? copied : closed, "downloading {}", r.AssetName);
  std::string digest = file->HexDigest();
  if (digest != want->second) co_return base::Errorf("{} does not match its SHA-256 in {}", r.AssetName, kSums);
  if (!c.ChecksumOnly) {
    std::string sumsText = *sums;
    if (auto err = co_await attested(c, ctx, r.AssetName, digest, sumsText)) co_return err;
  }
  auto chmodJob = modeJob(h);
  auto mode = co_await loop::DefaultPool().Run(std::move(chmodJob));
  if (!mode.ok()) co_return mode.error();
  co_return mode->err;
}

}  // namespace

attest::Identity Checker::Identity() const { return attest::Identity{Repo, Ref, Pipeline, Workflows}; }

loop::Task<base::Result<Release>> Checker::Latest(base::Context ctx) const {
  std::string url = fmt::format("{}/repos/{}/releases/latest", APIBase, Repo);
  std::string accept(kGitHubJSON);
  auto body = co_await Get(ctx, HTTP, url, kMaxDocument, accept);
  if (!body.ok()) co_return base::Wrap(body.error(), "asking GitHub for the latest release");
  auto doc = json::Parse(*body);
  if (!doc.ok()) co_return base::Wrap(doc.error(), "decoding the latest release");
  const json::Value& root = doc->root();
  if (!root.IsObject())
    co_return base::Errorf("decoding the latest release: want an object, have {}", json::KindName(root.kind()));
  std::string tag;
  std::vector<std::pair<std::string, std::string>> assets;
  const json::Value* t = root.Find("tag_name");
  const json::Value* list = root.Find("assets");
  bool bad = (t && !t->IsNull() && !t->IsString()) || (list && !list->IsNull() && !list->IsArray());
  if (t && t->IsString()) tag = t->GetString();
  if (list && list->IsArray()) {
    for (const json::Value& a : list->Items()) {
      const json::Value* name = a.IsObject() ? a.Find("name") : nullptr;
      const json::Value* url = a.IsObject() ? a.Find("browser_download_url") : nullptr;
      if (!a.IsObject() || (name && !name->IsNull() && !name->IsString()) ||
          (url && !url->IsNull() && !url->IsString())) {
        bad = true;
        break;
      }
      assets.emplace_back(name && name->IsString() ? name->GetString() : "",
                          url && url->IsString() ? url->GetString() : "");
    }
  }
  if (bad) co_return base::Error::New("decoding the latest release: a member is not of the kind it should be");
  if (!IsReleaseVersion(tag)) co_return base::Errorf("the latest release has an unexpected tag {}", base::Quote(tag));
  Release r;
  r.Version = Normalize(tag);
  r.AssetName = NamedAsset(Binary, OS, Arch);
  for (const auto& [name, url] : assets) {
    if (name == r.AssetName) r.AssetURL = url;
    if (name == kSums) r.ChecksumsURL = url;
  }
  if (r.AssetURL.empty()) co_return base::Errorf("release {} has no {}", r.Version, r.AssetName);
  if (r.ChecksumsURL.empty()) co_return base::Errorf("release {} has no {}", r.Version, kSums);
  co_return r;
}

loop::Task<base::Error> Checker::Apply(base::Context ctx, Release release, std::string executable) const {
  auto prep = prepareJob(executable);
  std::stop_token never;
  auto prepared = co_await loop::DefaultPool().RunWhenRoom(std::move(prep), never);
  if (!prepared.ok()) co_return prepared.error();
  if (prepared->err) co_return prepared->err;
  std::shared_ptr<Held> held = prepared->held;
  if (base::Error err = co_await download(*this, ctx, release, held)) {
    co_await removeStaged(held);
    co_return err;
  }
  // The check runs whatever was verified, the checksum alone included: a
  // file that does not answer as the release would is never put in place.
  if (Verify) {
    if (base::Error err = co_await Verify(ctx, held->file->ReadFd(), release.Version)) {
      co_await removeStaged(held);
      co_return err;
    }
  }
  auto recheck = recheckJob(held);
  auto rechecked = co_await loop::DefaultPool().RunWhenRoom(std::move(recheck), never);
  if (base::Error err = rechecked.ok() ? rechecked->err : rechecked.error()) {
    co_await removeStaged(held);
    co_return err;
  }
  auto swap = swapJob(OS, held);
  auto swapped = co_await loop::DefaultPool().RunWhenRoom(std::move(swap), never);
  base::Error err = swapped.ok() ? swapped->err : swapped.error();
  if (err) co_await removeStaged(held);
  co_return err;
}

Checker NewChecker() {
  Checker c;
  c.Repo = std::string(kRepo);
  c.Binary = std::string(kBinary);
  c.Ref = std::string(kRef);
  c.Pipeline = true;
  std::string host = releaseHost();
  c.APIBase = !host.empty() ? host : std::string(kDefaultAPIBase);
  while (!c.APIBase.empty() && c.APIBase.back() == '/') c.APIBase.pop_back();
  c.OS = "linux";
  c.Arch = arch();
  c.Verify = VerifyVersion;
  return c;
}

void SetReleaseHost(std::string apiBase) {
  ReleaseHost& h = releaseHostSetting();
  base::MutexLock lock(h.mu);
  h.apiBase = std::move(apiBase);
}

std::string NamedAsset(std::string_view binary, std::string_view os, std::string_view arch) {
  std::string name = fmt::format("{}-{}-{}", binary, os, arch);
  return os == "windows" ? name + ".exe" : name;
}

std::map<std::string, std::string> ParseChecksums(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() > kMaxChecksumLine) break;
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) i++;
      size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) i++;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() != 2) continue;
    std::string_view name = fields[1];
    if (name.starts_with('*')) name.remove_prefix(1);
    out[std::string(name)] = base::AsciiLower(fields[0]);
  }
  return out;
}

loop::Task<base::Error> VerifyVersion(base::Context ctx, int fd, std::string version) {
  std::pair<base::Context, base::Canceler> limit = base::WithTimeout(ctx, kVersionRun);
  std::vector<std::string> env;
  for (std::string& e : proc::Environ()) {
    // The child reads the first of two entries of a name: the old ones go.
    if (e.starts_with("ZELK_NO_TELEMETRY=") || e.starts_with("ZELK_NO_UPDATE_CHECK=")) continue;
    env.push_back(std::move(e));
  }
  env.push_back("ZELK_NO_TELEMETRY=1");
  env.push_back("ZELK_NO_UPDATE_CHECK=1");
  auto out = std::make_shared<std::string>();
  std::function<void(std::string_view)> sink = [out](std::string_view b) {
    if (out->size() < kMaxVersionOutput) out->append(b.substr(0, kMaxVersionOutput - out->size()));
  };
  std::vector<std::string> args(1, "--version");
  std::function<void()> started;
  // The file checked is the file that was hashed; its own group ends with
  // the run, with whatever it started, and it ends with this process too
  // (however that dies), never running on without the run's limit: nor can
  // anything it starts use more processor time than the run is given.
  proc::Options options;
  options.execFd = fd;
  options.ownGroup = true;
  options.dieWithParent = true;
  options.cpuLimit = kVersionRun;
  std::string name(kBinary);
  proc::Exit ex = co_await proc::RunChild(ctx, limit.first, std::move(name), std::move(args), std::move(env),
                                          std::move(started), std::move(sink), options);
  auto failed = [](const std::string& why) {
    return base::Errorf("the downloaded binary failed to run --version: {}", why);
  };
  if (!ex.started) co_return base::Wrap(ex.startError, "the downloaded binary failed to run --version");
  if (ex.canceled) co_return base::Wrap(ctx.Err(), "the downloaded binary failed to run --version");
  if (ex.timedOut) co_return failed(fmt::format("no answer within {}", base::FormatDuration(kVersionRun)));
  if (ex.code < 0) co_return failed("killed by a signal");
  if (ex.code != 0) co_return failed(fmt::format("exit status {}", ex.code));
  std::string_view got = *out;
  while (!got.empty() && std::isspace(static_cast<unsigned char>(got.front()))) got.remove_prefix(1);
  while (!got.empty() && std::isspace(static_cast<unsigned char>(got.back()))) got.remove_suffix(1);
  std::string want = "zelk " + Normalize(version);
  if (got != want) {
    co_return base::Errorf("the downloaded binary reports {}, expected {}", base::Quote(got), base::Quote(want));
  }
  co_return base::Error();
}

std::string StagingPath(std::string_view executable) {
  size_t sep = executable.find_last_of("/\\");
  size_t dot = executable.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) {
    return std::string(executable) + ".new";
  }
  return std::string(executable.substr(0, dot)) + ".new" + std::string(executable.substr(dot));
}

base::Error Swap(std::string_view os, int dir, const std::string& staged, const std::string& target,
                 const RenameFunc& renameOp) {
  RenameFunc mv =
      renameOp ? renameOp : RenameFunc([](int d, const char* a, const char* b) { return ::renameat(d, a, d, b); });
  bool movedAside = false;
  const std::string old = target + ".old";
  struct stat st {};
  if (os == "windows" && ::fstatat(dir, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    (void)::unlinkat(dir, old.c_str(), 0);
    if (mv(dir, target.c_str(), old.c_str()) != 0)
      return base::Wrap(base::FromErrno(errno), "moving the running binary aside");
    movedAside = true;
  }
  if (mv(dir, staged.c_str(), target.c_str()) != 0) {
    base::Error err = base::FromErrno(errno);
    if (movedAside) (void)mv(dir, old.c_str(), target.c_str());
    return base::Wrap(err, "replacing the binary");
  }
  // The rename itself survives a crash only once the folder is synced.
  (void)::fsync(dir);
  return {};
}

std::string Verified(const Checker& c) {
  if (c.ChecksumOnly) return "SHA256SUMS only; the attestation wasn't checked";
  return "SHA256SUMS and the build provenance attestation by " + c.Identity().String();
}

}  // namespace zelk::update
