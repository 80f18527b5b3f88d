#include "caps/udp/record.h"

#include <algorithm>
#include <utility>

#include "json/fields.h"
#include "json/parse.h"
#include "json/writer.h"

namespace zelk::caps::udp {
namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// A read inside a record: any end of input there is a broken record.
base::Error inside(const base::Error& err) {
  if (base::Is(err, base::ErrEOF) || base::Is(err, base::ErrUnexpectedEOF)) return Protocol("END inside a record");
  return err;
}

}  // namespace

size_t MaxPayload(int family) { return family == 4 ? 65507 : 65527; }

base::Result<int> ParseOpen(std::string_view payload) {
  const base::Error malformed = base::Error::New("malformed udp OPEN");
  auto doc = json::ParseValue(payload, {.maxBytes = 1 << 20, .allowDuplicateKeys = true});
  if (!doc.ok() || !doc->IsObject()) return malformed;
  // Members are matched the way the page's other peers decode records: the
  // key's case does not matter and a repeated key's last value wins.
  int64_t family = 0;
  json::Fields f({.foldCase = true});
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

void AppendRecord(std::vector<uint8_t>& out, uint8_t type, std::string_view address, uint16_t port,
                  std::span<const uint8_t> payload) {
  const auto l = static_cast<uint16_t>(address.size());
  const auto n = static_cast<uint32_t>(payload.size());
  out.reserve(out.size() + kRecordOverhead + address.size() + payload.size());
  out.push_back(type);
  out.push_back(static_cast<uint8_t>(l >> 8));
  out.push_back(static_cast<uint8_t>(l));
  out.insert(out.end(), address.begin(), address.end());
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
  out.insert(out.end(), payload.begin(), payload.end());
}

std::vector<uint8_t> Record(uint8_t type, std::string_view address, uint16_t port, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  AppendRecord(out, type, address, port, payload);
  return out;
}

base::Error Protocol(std::string text) { return base::Error(std::make_shared<ProtocolError>(std::move(text))); }

bool IsProtocol(const base::Error& err) { return base::As<ProtocolError>(err) != nullptr; }

Reader::Reader(ReadFunc read, size_t bufferSize) : read_(std::move(read)), buf_(bufferSize) {}

loop::Task<base::Error> Reader::ReadFull(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    if (start_ == end_) {
      if (err_) {
        if (!base::Is(err_, base::ErrEOF)) co_return err_;
        co_return got == 0 ? base::ErrEOF : base::ErrUnexpectedEOF;
      }
      start_ = end_ = 0;
      auto r = co_await read_(std::span<uint8_t>(buf_.data(), buf_.size()));
      end_ = r.n;
      err_ = r.err;
      continue;
    }
    size_t n = std::min(end_ - start_, out.size() - got);
    std::copy_n(buf_.data() + start_, n, out.data() + got);
    start_ += n;
    got += n;
  }
  co_return base::Error();
}

loop::Task<base::Error> Reader::Discard() {
  start_ = end_ = 0;
  while (!err_) {
    auto r = co_await read_(std::span<uint8_t>(buf_.data(), buf_.size()));
    err_ = r.err;
  }
  co_return err_;
}

ReadFunc StreamSource(std::shared_ptr<link::Stream> stream) {
  return [stream = std::move(stream)](std::span<uint8_t> buffer) { return stream->AsyncRead(buffer); };
}

loop::Task<base::Result<Outgoing>> ReadRecord(Reader& reader, int family, std::span<uint8_t> payload) {
  uint8_t head[3];
  if (auto err = co_await reader.ReadFull(std::span<uint8_t>(head, 1))) co_return err;
  if (auto err = co_await reader.ReadFull(std::span<uint8_t>(head + 1, 2))) co_return inside(err);
  if (head[0] != kDatagram) co_return Protocol("record type " + std::to_string(head[0]) + " from the page");
  const size_t l = be16(head + 1);
  if (l == 0 || l > kMaxAddressText) co_return Protocol("the destination is not an IP literal");

  uint8_t rest[kMaxAddressText + 6];
  if (auto err = co_await reader.ReadFull(std::span<uint8_t>(rest, l + 6))) co_return inside(err);
  std::string_view text(reinterpret_cast<const char*>(rest), l);
  auto addr = policy::Addr::Parse(text);
  if (!addr || !addr->Zone().empty()) co_return Protocol("the destination is not an IP literal");
  if (family == 4 ? !addr->Is4() : (!addr->Is6() || addr->Is4In6())) {
    co_return Protocol("the destination is not an IPv" + std::to_string(family) + " address");
  }
  Outgoing out{*addr, be16(rest + l), be32(rest + l + 2)};
  if (out.port == 0) co_return Protocol("the destination port is 0");
  const size_t limit = MaxPayload(family);
  if (out.size > limit) co_return Protocol("a datagram over " + std::to_string(limit) + " bytes");
  if (auto err = co_await reader.ReadFull(payload.first(out.size))) co_return inside(err);
  co_return out;
}

}  // namespace zelk::caps::udp
