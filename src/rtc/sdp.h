// The part of SDP a data-channel-only peer connection reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/redact.h"
#include "base/result.h"
#include "rtc/certificate.h"

namespace zelk::rtc::sdp {

// One m= section of a description.
struct Media {
  std::string kind;    // "application", "audio", ...
  std::string proto;   // "UDP/DTLS/SCTP", ...
  std::string format;  // "webrtc-datachannel", ...
  std::string mid;
  bool data = false;  // a data channel section we can serve
};

struct Description {
  std::vector<Media> media;
  // Index into `media` of the data channel section.
  std::size_t dataIndex = 0;
  std::string iceUfrag;
  std::string icePwd;
  std::vector<Fingerprint> fingerprints;
  std::string setup;  // "actpass", "active" or "passive"
  std::uint16_t sctpPort = 5000;
  // The a=max-message-size value; none when absent.
  std::optional<std::uint64_t> maxMessageSize;
  // "candidate:..." lines of the data section.
  std::vector<std::string> candidates;
  bool endOfCandidates = false;
};

// Reads a remote description. It must have a data channel section with ICE
// credentials and at least one fingerprint. Its errors quote the line at
// fault cut short, with the secrets `redact` knows hidden first.
base::Result<Description> Parse(std::string_view text, const base::Redaction& redact = {});

struct LocalParams {
  std::string sessionId;
  std::string iceUfrag;
  std::string icePwd;
  Fingerprint fingerprint;
  std::string setup;
  std::uint16_t sctpPort = 5000;
  std::size_t maxMessageSize = 0;
  // The remote offer's sections (answer) or none (offer: one data section
  // with mid "0").
  std::vector<Media> media;
  std::size_t dataIndex = 0;
};

std::string Build(const LocalParams& params);

}  // namespace zelk::rtc::sdp
