// Reads arbitrary bytes as each state file zelk keeps between runs, through
// the loaders the program uses, from a real file: the loopback identity
// ("loopback-identity.json") and paired pages ("loopback-peers.json"), the
// tray's device certificates ("tray-certs.json", with the check a stored
// certificate passes before it is used again) and remembered join URLs
// ("tray-join.json"), and the update check's state. A file can be damaged,
// cut short or left by another version; whatever it holds, a loader reads
// it as empty or refuses it, never crashes.
//
// What must hold for all of it: nothing crashes; an identity's fingerprint
// is 64 lower-case hexadecimal characters; paired pages come oldest first
// and each is found again by its fingerprint; a device certificate's
// fingerprint is empty or 64 hexadecimal characters; the hubs of the
// remembered join URLs are distinct origins; a remembered successor is a
// join URL.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "json/fields.h"
#include "json/value.h"
#include "signal/loopback/fingerprint.h"
#include "signal/loopback/identity.h"
#include "signal/loopback/peers.h"
#include "signal/tray/certs.h"
#include "signal/tray/joinstate.h"
#include "signal/tray/origin.h"
#include "signal/tray/statefile.h"
#include "update/notice.h"
#include "update/version.h"

namespace {

using zelk::fuzz::Check;

using namespace zelk;

// A private folder of this process, removed at its end; in memory where
// the machine has /dev/shm and TMPDIR names no other place, since the
// file system's calls are most of each run's cost. Never destroyed: the
// removal at exit runs after static objects are gone.
const std::string& Folder() {
  static const std::string* dir = [] {
    std::error_code ec;
    std::string base = std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm", ec)
                           ? "/dev/shm"
                           : std::filesystem::temp_directory_path().string();
    auto* d = new std::string(base + "/zelk-state-fuzz.XXXXXX");
    if (::mkdtemp(d->data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(Folder(), ignored);
    });
    return d;
  }();
  return *dir;
}

bool Hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void Loopback(const std::string& path, std::string_view in) {
  auto fp = signal::loopback::internal::CurrentFingerprint(path, nullptr);
  if (fp.ok() && *fp) Check(signal::loopback::IsFingerprint(**fp), "an identity's fingerprint is 64 hex digits", in);

  signal::loopback::Peers peers(path, std::chrono::milliseconds(0));
  auto list = peers.List();
  if (!list.ok()) return;
  for (std::size_t i = 1; i < list->size(); ++i) {
    const auto& a = (*list)[i - 1];
    const auto& b = (*list)[i];
    Check(a.FirstSeen < b.FirstSeen || (a.FirstSeen == b.FirstSeen && a.Fingerprint < b.Fingerprint),
          "paired pages oldest first", in);
  }
  if (!list->empty()) {
    const auto& first = list->front();
    Check(peers.Origin(first.Fingerprint, first.Node) == first.Origin, "a paired page is found by its fingerprint", in);
  }
}

void Tray(const std::string& path, std::string_view in) {
  signal::tray::Certs certs(path);
  for (const auto& hub : certs.Known()) {
    Check(hub.Fingerprint.empty() || Hex64(hub.Fingerprint), "a certificate's fingerprint is 64 hex digits", in);
    (void)certs.Leader(hub.Origin);
  }

  // The check a device certificate passes before it is used again, on
  // each entry's PEM as the file holds it.
  (void)signal::tray::ReadEntries(std::string(in), "hubs", [](json::Fields& f, const json::Value& entry) {
    std::string pem;
    f.String(entry, "pem", pem);
    if (!pem.empty()) (void)signal::tray::CertUsable(pem);
  });

  signal::tray::JoinState join(path);
  auto hubs = join.Hubs();
  for (std::size_t i = 0; i < hubs.size(); ++i) {
    Check(!hubs[i].empty(), "a hub origin", in);
    for (std::size_t j = 0; j < i; ++j) Check(hubs[i] != hubs[j], "distinct hubs", in);
  }
  const std::string given = "https://hub.example/join/abc.def";
  std::string current = join.Current(given);
  Check(current == given || signal::tray::IsJoinURL(current), "a remembered successor is a join URL", in);
}

void Update(const std::string& path) {
  update::CheckState s = update::ReadState(path);
  (void)update::IsNewer(s.latestVersion, "1.4.0");
  (void)update::IsReleaseVersion(s.latestVersion);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string path = Folder() + "/state.json";
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(in.data(), static_cast<std::streamsize>(in.size()));
    if (!f) std::abort();
  }
  Loopback(path, in);
  Tray(path, in);
  Update(path);
  return 0;
}
