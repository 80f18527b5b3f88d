// Signaling messages: the records the node and the page exchange to set up a
// peer connection, and their JSON wire form. Below both the signaling
// transports (signal), which carry them, and the link's WebRTC answer
// (link/webrtc), which reads the offer and writes the answer and candidates.
//
// Thread-safety: plain values; the functions are reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace zelk::sigmsg {

// One ICE candidate in its standard init form.
struct Candidate {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<std::uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// One ICE server learned out of band for an offer.
struct ICEServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;

  friend bool operator==(const ICEServer&, const ICEServer&) = default;
};

// One signaling message. `iceServers` and `origin` only travel inside the
// process: they are never written and never read from JSON.
struct Message {
  std::string t;
  std::int64_t v = 0;
  std::string nonce;
  std::string sdp;
  // Absent on a "candidate" message means the end of candidates.
  std::optional<Candidate> candidate;
  std::string reason;
  std::string node;
  std::vector<ICEServer> iceServers;
  std::string origin;

  friend bool operator==(const Message&, const Message&) = default;
};

// The error of a message without "t".
extern const base::Error ErrNoType;  // "signal: message without t"

// The JSON form: keys "t", "v", "nonce", "sdp", "candidate", "reason",
// "node" in that order with their omission rules; "candidate" is written
// only for type "candidate", as null when the message has none.
std::string Encode(const Message& m);

// Reads one message. Unknown keys are ignored; a "candidate" that is present
// and not null must decode as a Candidate, whatever the type.
base::Result<Message> Parse(std::string_view bytes);

// 16 random bytes in unpadded URL-safe Base64: always 22 characters.
std::string NewNonce();

// This process's node identifier: one NewNonce() drawn on first use, the
// same for the life of the process.
const std::string& ProcessNodeID();

// The signaling hello for `nonce`: t "hello", v 1, the process node id.
Message Hello(std::string nonce);

}  // namespace zelk::sigmsg
