// Decodes arbitrary bytes as a frame, a reset reason and a HELLO, and checks
// what must hold for every input: a frame that decodes encodes back to the
// same bytes, a reset reason parses into a code without blanks around it,
// and a HELLO that parses keeps its exact bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "link/errors.h"
#include "link/frame.h"
#include "link/hello.h"
#include "link/reset_error.h"

namespace {

using namespace zelk::link;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  auto f = DecodeFrame(bytes);
  if (f.ok()) {
    Check(f->id != 0);
    Check(f->payload.size() <= kMaxPayload);
    Check(EncodeFrame(f->type, f->id, f->payload) == std::vector<uint8_t>(bytes.begin(), bytes.end()));
  } else {
    Check(zelk::base::Is(f.error(), ErrMalformedFrame));
  }

  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto reset = ParseReset(text, true);
  const auto* r = zelk::base::As<ResetError>(reset);
  Check(r != nullptr && r->Remote());
  Check(r->Code().find(':') == std::string::npos);
  Check(r->Code().empty() || (r->Code().front() != ' ' && r->Code().back() != ' '));

  for (std::string_view role : {"page", "node"}) {
    auto h = ParseHello(text, role);
    if (!h.ok()) continue;
    Check(h->Raw == text && h->Role == role && h->V >= 1);
    Check(EncodeHello(*h).ok());
  }
  return 0;
}
