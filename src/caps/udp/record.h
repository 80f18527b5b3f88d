// The framing of a udp stream: the OPEN and OPENED payloads and the records
// both directions carry after OPENED.
//
// A record, all numbers big-endian:
//   type (1 byte: 1 datagram, 2 unreachable), address length L (2),
//   address text (L), port (2), payload length N (4), payload (N).
// From the page only datagrams (type 1) to an IP literal of the stream's
// family, L of 1..64, a port other than 0 and N of at most MaxPayload.
// From the node a datagram carries its source; an unreachable record names
// a destination a send was refused or failed for, its payload
// "<CODE>: <message>".
//
// Thread-safety: the functions are pure; a Reader belongs to one task.
#ifndef ZELK_CAPS_UDP_RECORD_H_
#define ZELK_CAPS_UDP_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "link/stream.h"
#include "loop/task.h"
#include "policy/netip.h"

namespace zelk::caps::udp {

inline constexpr uint8_t kDatagram = 1;
inline constexpr uint8_t kUnreachable = 2;
// The longest address text the page may write.
inline constexpr size_t kMaxAddressText = 64;
// The fixed part of a record around the address and the payload.
inline constexpr size_t kRecordOverhead = 1 + 2 + 2 + 4;

// The largest UDP payload of the family (4 or 6): 65,507 or 65,527 bytes.
size_t MaxPayload(int family);

// The OPEN's family (4 or 6). Fails with "malformed udp OPEN" when the
// payload is not a JSON object (or "family" is not a whole number), with
// "udp OPEN needs family 4 or 6" when the family is missing, null or
// another number.
base::Result<int> ParseOpen(std::string_view payload);
// {"localAddr":"<localAddr>"}
std::string EncodeOpened(std::string_view localAddr);

// The header of a record: everything before its payload. `out` must have
// room for kRecordOverhead + address.size() bytes.
void PutHeader(uint8_t* out, uint8_t type, std::string_view address, uint16_t port, uint32_t payloadSize);

// Appends one record to `out`.
void AppendRecord(std::vector<uint8_t>& out, uint8_t type, std::string_view address, uint16_t port,
                  std::span<const uint8_t> payload);
std::vector<uint8_t> Record(uint8_t type, std::string_view address, uint16_t port, std::span<const uint8_t> payload);

// A record that breaks the format; the stream is reset with "EPROTO: " and
// its text.
class ProtocolError : public base::ErrorDetail {
 public:
  explicit ProtocolError(std::string text) : base::ErrorDetail(std::move(text)) {}
};
base::Error Protocol(std::string text);
bool IsProtocol(const base::Error& err);

// Where a Reader gets its bytes: `take` gives the next received chunk
// whole (empty at the end of input, or the error that ended it) and
// `consumed` returns a chunk's credit once its bytes are used, so the
// reader holds no buffer of its own.
struct Source {
  std::function<loop::Task<base::Result<link::Stream::Received>>()> take;
  std::function<void(size_t n)> consumed;
};

// Reads of exact lengths from a Source.
class Reader {
 public:
  explicit Reader(Source source) : src_(std::move(source)) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Fills all of `out`. base::ErrEOF when the input ended before any of it,
  // base::ErrUnexpectedEOF when it ended inside; any other error as the
  // source gave it.
  loop::Task<base::Error> ReadFull(std::span<uint8_t> out);
  // Drops what is left and takes on until the input ends (base::ErrEOF) or
  // fails; returns why it stopped.
  loop::Task<base::Error> Discard();

 private:
  // Returns the credit of the current chunk and lets go of it.
  void release();
  // Takes the next chunk, or records why there is none.
  loop::Task<void> next();

  Source src_;
  link::Stream::Received chunk_;
  size_t used_ = 0;  // of chunk_.Bytes()
  base::Error err_;  // why the input ended, once it did
};

// The source over a stream's AsyncTake and Consumed.
Source StreamSource(std::shared_ptr<link::Stream> stream);

// A datagram the page asked to send; its payload is the first `size` bytes
// of the payload buffer.
struct Outgoing {
  policy::Addr addr;
  uint16_t port = 0;
  size_t size = 0;
};

// Reads one record from the page for a socket of `family`, its payload into
// `payload`, which grows to the largest payload read so far (at most
// MaxPayload(family)) and is kept for the next records. base::ErrEOF when
// the input ended cleanly between records; a ProtocolError when the record
// breaks the format or the input ends inside it; any other read error
// unchanged. `reader` and `payload` must outlive the await.
loop::Task<base::Result<Outgoing>> ReadRecord(Reader& reader, int family, std::vector<uint8_t>& payload);

}  // namespace zelk::caps::udp

#endif  // ZELK_CAPS_UDP_RECORD_H_
