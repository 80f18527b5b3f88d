// The test pages' ICE candidate messages, to and from our WebRTC stack.
//
// Pages send {"candidate": {...}} (or {"candidate": null} at the end of
// gathering) through their binding and take our candidates as the plain
// candidate-init object.
#pragma once

#include <string_view>

#include <boost/json/object.hpp>

#include "base/result.h"
#include "rtc/peer_connection.h"

namespace zelk::testkit {

// The candidate of a page's message; the end of candidates gives an empty
// candidate text, which AddIceCandidate takes as that end.
base::Result<rtc::IceCandidateInit> CandidateFromPage(std::string_view message);

// Our candidate as the page's RTCIceCandidateInit.
boost::json::object CandidateToPage(const rtc::IceCandidateInit& c);

}  // namespace zelk::testkit
