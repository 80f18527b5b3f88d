// The signaling messages (sigmsg/message.h) under the names the signaling
// transports and their users know them by: one type each, not copies.
//
// Thread-safety: as sigmsg/message.h.
#pragma once

#include "sigmsg/message.h"

namespace zelk::signal {

using sigmsg::Candidate;
using sigmsg::Encode;
using sigmsg::ErrNoType;
using sigmsg::Hello;
using sigmsg::ICEServer;
using sigmsg::Message;
using sigmsg::NewNonce;
using sigmsg::Parse;
using sigmsg::ProcessNodeID;

}  // namespace zelk::signal
