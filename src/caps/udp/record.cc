/*
 * Encodes and decodes the udp stream's framing: JSON OPEN and OPENED payloads, big-endian record
 * headers, and a Reader that takes exact lengths from a chunked Source and returns each chunk's
 * credit instead of copying it. ReadRecord reads a page record in four reads: the type, the
 * address length, then the address, port and payload length, then the payload. It checks each
 * field before reading the payload into the caller's reused buffer, and any end of input after the
 * first byte becomes a ProtocolError.
 */
#include "caps/udp/record.h"

#include <algorithm>
#include <utility>

#include "json/fields.h"
#include "json/parse.h"
#include "json/writer.h"

namespace zelk::caps::udp {
namespace {

// Big-endian reads over 2 or 4 bytes: for example 0x01 0x02 gives 258.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// A read inside a record: any end of input there is a broken record.
base::Error inside(const base::Error& err) {
  // A clean ErrEOF counts as broken here too, because these reads come after the record's first
  // byte.
  if (base::Is(err, base::ErrEOF) || base::Is(err, base::ErrUnexpectedEOF)) return Protocol("END inside a record");
  return err;
}

}  // namespace

// 65,535 less the 8-byte UDP header and the 20-byte IPv4 header gives 65,507. For IPv6 only the
// UDP header comes off, giving 65,527.
size_t MaxPayload(int family) { return family == 4 ? 65507 : 65527; }

base::Result<int> ParseOpen(std::string_view payload) {
  const base::Error malformed = base::Error::New("malformed udp OPEN");
  auto doc = json::ParseValue(payload, {.maxBytes = 1 << 20, .allowDuplicateKeys = true});
  if (!doc.ok() || !doc->IsObject()) return malformed;
  // Members are matched the way the page's other peers decode records: the
  // key's case does not matter and a repeated key's last value wins.
  int64_t family = 0;
  json::Fields f({.foldCase = true});
  // A missing or null family stays 0, so it fails the family check below rather than counting as
  // malformed.
  f.Int64(*doc, "family", family);
  if (!f.ok()) return malformed;
  if (family != 4 && family != 6) return base::Error::New("udp OPEN needs family 4 or 6");
  return static_cast<int>(family);
}

std::string EncodeOpened(std::string_view localAddr) {
  json::ObjectWriter w;
  w.Field("localAddr", localAddr);
  return w.Text();
}

void PutHeader(uint8_t* out, uint8_t type, std::string_view address, uint16_t port, uint32_t payloadSize) {
  // The length field keeps 16 bits, so an address must be shorter than 65,536 bytes to match the
  // text written after it.
  const auto l = static_cast<uint16_t>(address.size());
  *out++ = type;
  *out++ = static_cast<uint8_t>(l >> 8);
  *out++ = static_cast<uint8_t>(l);
  out = std::copy(address.begin(), address.end(), out);
  *out++ = static_cast<uint8_t>(port >> 8);
  *out++ = static_cast<uint8_t>(port);
  // A payload size of 300 is written as 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) *out++ = static_cast<uint8_t>(payloadSize >> shift);
}

void AppendRecord(std::vector<uint8_t>& out, uint8_t type, std::string_view address, uint16_t port,
                  std::span<const uint8_t> payload) {
  const size_t at = out.size();
  out.resize(at + kRecordOverhead + address.size());
  PutHeader(out.data() + at, type, address, port, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

std::vector<uint8_t> Record(uint8_t type, std::string_view address, uint16_t port, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  AppendRecord(out, type, address, port, payload);
  return out;
}

base::Error Protocol(std::string text) { return base::Error(std::make_shared<ProtocolError>(std::move(text))); }

bool IsProtocol(const base::Error& err) { return base::As<ProtocolError>(err) != nullptr; }

// The whole chunk's credit goes back at once. Callers release only a chunk that is used up or
// being dropped.
void Reader::release() {
  if (size_t n = chunk_.Bytes().size()) src_.consumed(n);
  chunk_ = {};
  used_ = 0;
}

loop::Task<void> Reader::next() {
  release();
  auto got = co_await src_.take();
  if (!got.ok()) {
    err_ = got.error();
  } else if (got->Bytes().empty()) {
    err_ = base::ErrEOF;
  } else {
    chunk_ = std::move(*got);
  }
}

loop::Task<base::Error> Reader::ReadFull(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto avail = chunk_.Bytes().subspan(used_);
    if (avail.empty()) {
      // After the input ends nothing more is taken. ErrEOF comes back only when none of `out` was
      // filled, so 3 bytes asked with 1 left gives ErrUnexpectedEOF. Other errors come back even
      // after a partial fill.
      if (err_) {
        if (!base::Is(err_, base::ErrEOF)) co_return err_;
        co_return got == 0 ? base::ErrEOF : base::ErrUnexpectedEOF;
      }
      co_await next();
      continue;
    }
    size_t n = std::min(avail.size(), out.size() - got);
    std::copy_n(avail.data(), n, out.data() + got);
    used_ += n;
    got += n;
  }
  co_return base::Error();
}

// Each next returns the previous chunk's credit unread. A Reader already at its end returns the
// same error at once.
loop::Task<base::Error> Reader::Discard() {
  while (!err_) co_await next();
  release();
  co_return err_;
}

Source StreamSource(std::shared_ptr<link::Stream> stream) {
  return Source{
      .take = [stream] { return stream->AsyncTake(); },
      .consumed = [stream](size_t n) { stream->Consumed(n); },
  };
}

loop::Task<base::Result<Outgoing>> ReadRecord(Reader& reader, int family, std::vector<uint8_t>& payload) {
  uint8_t head[3];
  // Only the type byte may meet a clean end, which is the end between records and passes through
  // unchanged.
  if (auto err = co_await reader.ReadFull(std::span<uint8_t>(head, 1))) co_return err;
  if (auto err = co_await reader.ReadFull(std::span<uint8_t>(head + 1, 2))) co_return inside(err);
  if (head[0] != kDatagram) co_return Protocol("record type " + std::to_string(head[0]) + " from the page");
  const size_t l = be16(head + 1);
  if (l == 0 || l > kMaxAddressText) co_return Protocol("the destination is not an IP literal");

  // Room for the longest address plus the port (2) and the payload length (4), read together: for
  // l = 9 that is 15 bytes.
  uint8_t rest[kMaxAddressText + 6];
  if (auto err = co_await reader.ReadFull(std::span<uint8_t>(rest, l + 6))) co_return inside(err);
  std::string_view text(reinterpret_cast<const char*>(rest), l);
  auto addr = policy::Addr::Parse(text);
  // A zone such as fe80::1%eth0 is refused even though it parses.
  if (!addr || !addr->Zone().empty()) co_return Protocol("the destination is not an IP literal");
  if (family == 4 ? !addr->Is4() : (!addr->Is6() || addr->Is4In6())) {
    co_return Protocol("the destination is not an IPv" + std::to_string(family) + " address");
  }
  Outgoing out{*addr, be16(rest + l), be32(rest + l + 2)};
  if (out.port == 0) co_return Protocol("the destination port is 0");
  const size_t limit = MaxPayload(family);
  // The size is checked before the resize, so the buffer never grows past MaxPayload.
  if (out.size > limit) co_return Protocol("a datagram over " + std::to_string(limit) + " bytes");
  if (payload.size() < out.size) payload.resize(out.size);
  // A shorter payload fills only the front of the buffer, and a zero size reads nothing.
  if (auto err = co_await reader.ReadFull(std::span<uint8_t>(payload.data(), out.size))) co_return inside(err);
  co_return out;
}

}  // namespace zelk::caps::udp
