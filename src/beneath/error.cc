/*
 * Fail wraps an Error detail, which keeps code and message apart, in a shared base::Error.
 */
#include "beneath/error.h"

#include <memory>
#include <utility>

namespace zelk::beneath {

// The base text is joined before either string is moved from.
Error::Error(std::string code, std::string message)
    : base::ErrorDetail(code + ": " + message), code_(std::move(code)), message_(std::move(message)) {}

base::Error Fail(std::string_view code, std::string_view message) {
  return base::Error(std::make_shared<Error>(std::string(code), std::string(message)));
}

}  // namespace zelk::beneath
