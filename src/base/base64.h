// Base64 in the two forms the program meets: the standard alphabet with
// '=' padding (RFC 4648 section 4) and the URL-safe alphabet without
// padding (section 5).
//
// Decoding skips '\r' and '\n' anywhere in the input and rejects everything
// else that is not part of the form, with an error naming the offending
// offset: "illegal base64 data at input byte 4". Unused low bits of the last
// character are ignored. All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zelk::base {

std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

std::string Base64URLEncode(std::string_view data);
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace zelk::base
