// Reads arbitrary bytes as a remote session description: every input gives
// a description or an error, never a crash; an answer built from a
// description that parses reads back with the same data section.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rtc/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelk::rtc::sdp;
  auto d = Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!d.ok()) return 0;
  if (d->dataIndex >= d->media.size() || d->fingerprints.empty()) std::abort();
  LocalParams p;
  p.sessionId = "1";
  p.iceUfrag = "u";
  p.icePwd = "p";
  p.fingerprint = {"sha-256", "01:02"};
  p.setup = "active";
  p.maxMessageSize = 262144;
  p.media = d->media;
  p.dataIndex = d->dataIndex;
  auto back = Parse(Build(p));
  if (!back.ok() || back->dataIndex != d->dataIndex || back->media[back->dataIndex].mid != d->media[d->dataIndex].mid) {
    std::abort();
  }
  return 0;
}
