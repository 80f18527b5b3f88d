/*
 * Defines the single generic error that a Result holds when it is built from a null Error.
 */
#include "base/result.h"

namespace zelk::base::result_internal {

Error NullFailure() {
  static const Error err = Error::New("failed result without an error");
  return err;
}

}  // namespace zelk::base::result_internal
