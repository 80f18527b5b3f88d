// The failure of one step of an attestation's verification.
//
// Thread-safety: immutable values.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zelk::attest {

// Steps: "bundle", "predicate", "subject", "certificate", "dsse", "tlog",
// "sct", "identity", "set", "inclusion", "checkpoint". The text is
// "attestation <step>: <msg>".
class Error : public base::ErrorDetail {
 public:
  Error(std::string step, std::string msg)
      : base::ErrorDetail("attestation " + step + ": " + msg), step_(std::move(step)), msg_(std::move(msg)) {}
  const std::string& Step() const { return step_; }
  const std::string& Msg() const { return msg_; }

 private:
  std::string step_;
  std::string msg_;
};

// A failure of `step` with `msg`.
inline base::Error Fail(std::string step, std::string msg) {
  return base::Error(std::make_shared<Error>(std::move(step), std::move(msg)));
}

}  // namespace zelk::attest
