// Secrets kept out of outside text before any of it is cut.
//
// A part that quotes outside text in its errors or lines (a peer's session
// description, a server's reply) cuts it short, and it may hold a secret
// that only a part above knows (a join URL and its token). Cut first and
// redacted after, a secret that straddles the cut is no longer whole, is
// not found, and its head shows. So the part that knows the secrets hands
// its Redaction down, and the quoting part redacts before it cuts:
// base::CutText and base::QuoteBounded with a Redaction (text.h) do.
//
// Thread-safety: a Redaction is called from whatever thread quotes; one
// that is handed to other parts must be safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace zelk::base {

// What a secret is replaced by.
inline constexpr std::string_view kRedacted = "<redacted>";

// `text` with every secret it holds replaced by kRedacted. Only the first
// `keep` bytes of the result are used: once it has written more than `keep`
// bytes it may stop, so that a megabyte of outside text costs no more than
// what is kept of it. An empty Redaction hides nothing.
using Redaction = std::function<std::string(std::string_view text, std::size_t keep)>;

}  // namespace zelk::base
