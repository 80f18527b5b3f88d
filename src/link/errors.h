// Named errors of the link protocol. Callers compare with base::Is, never by
// text; the texts are part of what the page and the user see.
#pragma once

#include "base/error.h"

namespace zelk::link {

// The link was closed locally or its peer connection closed.
inline const base::Error ErrClosed = base::Error::New("link: closed");
// The peer did not send its HELLO in time.
inline const base::Error ErrNoHello = base::Error::New("link: no HELLO from the peer");
// A write, CloseWrite or WaitWritable before the stream was established.
inline const base::Error ErrNotAccepted = base::Error::New("link: stream not accepted yet");
// Accept on a stream this side opened or already answered.
inline const base::Error ErrAnswered = base::Error::New("link: stream already answered");
// A write after this side sent END.
inline const base::Error ErrWriteAfterEnd = base::Error::New("link: write after END");
// The page kept opening streams past the refusal limit, so the link was closed.
inline const base::Error ErrRefusalStorm =
    base::Error::New("wendle opened streams faster than zelk allows; closed the link");
// Wrapped by every DecodeFrame failure.
inline const base::Error ErrMalformedFrame = base::Error::New("malformed frame");

}  // namespace zelk::link
