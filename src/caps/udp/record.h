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

// Where a Reader gets its bytes: at least one byte, or an error (the end
// of input is base::ErrEOF); bytes and an error may come together.
using ReadFunc = std::function<loop::Task<link::IOResult>(std::span<uint8_t>)>;

// Buffered reads of exact lengths from a byte source.
class Reader {
 public:
  Reader(ReadFunc read, size_t bufferSize);
  // Fills all of `out`. base::ErrEOF when the input ended before any of it,
  // base::ErrUnexpectedEOF when it ended inside; any other error as the
  // source gave it.
  loop::Task<base::Error> ReadFull(std::span<uint8_t> out);
  // Drops buffered bytes and reads on until the source fails; returns that
  // error.
  loop::Task<base::Error> Discard();

 private:
  ReadFunc read_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  base::Error err_;  // the source's error, once it gave one
};

// The source over a stream's AsyncRead.
ReadFunc StreamSource(std::shared_ptr<link::Stream> stream);

// A datagram the page asked to send; its payload is the first `size` bytes
// of the caller's buffer.
struct Outgoing {
  policy::Addr addr;
  uint16_t port = 0;
  size_t size = 0;
};

// Reads one record from the page for a socket of `family` into `payload`
// (at least MaxPayload(family) bytes). base::ErrEOF when the input ended
// cleanly between records; a ProtocolError when the record breaks the
// format or the input ends inside it; any other read error unchanged.
// `reader` and `payload` must outlive the await.
loop::Task<base::Result<Outgoing>> ReadRecord(Reader& reader, int family, std::span<uint8_t> payload);

}  // namespace zelk::caps::udp

#endif  // ZELK_CAPS_UDP_RECORD_H_
