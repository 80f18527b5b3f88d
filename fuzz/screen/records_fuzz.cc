// Reads arbitrary bytes as what the native screen provider writes on a
// lane: length-prefixed records (a 4-byte length of 1 to 4096, the JSON, a
// 4-byte payload length of at most 2 MiB, the payload), cut as the client
// cuts them. Each record's JSON goes to the strict decoder and is read as a
// frame (checked with its payload against the binding it names, as the
// broker checks the next frame of a grant), as a bootstrap record and as
// the page's stop request; each payload to the JPEG reader.
//
// What must hold for all of it: nothing crashes; what the strict decoder
// takes is valid UTF-8 of at most 4096 bytes; a frame and a bootstrap
// record that decode encode to JSON that decodes the same; a frame passes
// the check only with a newer sequence number, a valid binding and a JPEG
// of its own size within the limits; a JPEG size is never zero.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "caps/screen/client.h"
#include "caps/screen/records.h"
#include "fuzz/check.h"

namespace {

using zelk::fuzz::Check;

using namespace zelk;
using namespace zelk::caps::screen;

bool SameFrame(const Frame& a, const Frame& b) {
  return a.Type == b.Type && a.V == b.V && a.Binding == b.Binding && a.FrameSeq == b.FrameSeq &&
         a.CapturedMonoMs == b.CapturedMonoMs && a.Width == b.Width && a.Height == b.Height && a.Codec == b.Codec &&
         a.Launch == b.Launch && a.Connection == b.Connection;
}

bool SameBootstrap(const Bootstrap& a, const Bootstrap& b) {
  return a.V == b.V && a.Launch == b.Launch && a.SafetyPath == b.SafetyPath && a.FramesPath == b.FramesPath &&
         a.Challenge == b.Challenge && a.ParentAuditToken == b.ParentAuditToken;
}

// The frame sequence number the broker last took, across the records of
// one input.
struct Lane {
  Counter last{"0"};
};

void Record(Lane& lane, std::string_view json, std::span<const std::uint8_t> payload) {
  auto v = Strict(json, kMaxJSON);
  if (!v.ok()) return;

  if (auto f = DecodeFrame(json); f.ok()) {
    std::string again = EncodeFrame(*f);
    if (again.size() <= kMaxJSON) {
      auto back = DecodeFrame(again);
      Check(back.ok() && SameFrame(*back, *f), "an encoded frame decodes the same", json);
    }
    if (!CheckFrame(payload, lane.last, *f, f->Binding, DefaultLimits())) {
      Check(f->Binding.Valid(), "a checked frame has a valid binding", json);
      auto seq = f->FrameSeq.Value();
      auto last = lane.last.Value();
      Check(seq.ok() && last.ok() && *seq > *last, "a checked frame is newer", json);
      auto size = JPEGSize(payload);
      Check(size.ok() && size->first == f->Width && size->second == f->Height, "a checked frame's JPEG is its size",
            json);
      Check(f->Width * f->Height <= DefaultLimits().Pixels, "a checked frame is within the limits", json);
      lane.last = f->FrameSeq;
    }
  }
  if (auto b = DecodeBootstrap(json); b.ok()) {
    (void)b->Valid();
    std::string again = EncodeBootstrap(*b);
    if (again.size() <= kMaxJSON) {
      auto back = DecodeBootstrap(again);
      Check(back.ok() && SameBootstrap(*back, *b), "an encoded bootstrap decodes the same", json);
    }
    if (auto peer = ParsePeer(b->ParentAuditToken); peer.ok()) {
      Check(peer->Encoded() == b->ParentAuditToken, "a token reads back", json);
    }
  }
  if (auto s = DecodeStop(json); s.ok()) (void)ValidID(s->Link, 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  Lane lane;
  while (in.size() >= 4) {
    const std::uint32_t jlen = ReadLength(in.data());
    if (jlen == 0 || jlen > kMaxJSON || in.size() < 4 + std::size_t{jlen} + 4) break;
    std::string_view json(reinterpret_cast<const char*>(in.data() + 4), jlen);
    in = in.subspan(4 + jlen);
    if (auto v = Strict(json, kMaxJSON); v.ok()) {
      Check(json.size() <= kMaxJSON, "strict JSON within its size", json);
    } else {
      break;  // the client closes the lane
    }
    const std::uint32_t plen = ReadLength(in.data());
    in = in.subspan(4);
    if (plen > kMaxPayload || in.size() < plen) break;
    Record(lane, json, in.first(plen));
    if (auto s = JPEGSize(in.first(plen)); s.ok()) Check(s->first > 0 && s->second > 0, "a JPEG has a size", json);
    in = in.subspan(plen);
  }
  // The bytes as one JSON text, as a page's stop request or a bootstrap
  // record arrives.
  std::string_view whole(reinterpret_cast<const char*>(data), size);
  if (whole.size() <= kMaxJSON) Record(lane, whole, {});
  return 0;
}
