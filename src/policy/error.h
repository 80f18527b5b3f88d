// The policy's denial: which address was asked, how it was judged, which
// rule decided and why.
//
// Every denial matches ErrDenied (and the system's "permission denied"), so
// callers test for a denial with base::Is(err, policy::ErrDenied) and read
// its details with base::As<policy::Error>(err), through any wrapping.
#ifndef ZELK_POLICY_ERROR_H_
#define ZELK_POLICY_ERROR_H_

#include <string>

#include "base/error.h"
#include "policy/netip.h"

namespace zelk::policy {

// "denied by policy": the sentinel every denial matches.
extern const base::Error ErrDenied;

class Error : public base::ErrorDetail {
 public:
  Error(AddrPort addr, policy::Addr checked, std::string rule, std::string reason);

  // The address and port as asked (zero when the asked text was none).
  const AddrPort& Addr() const { return addr_; }
  // The address as judged after normalisation (zero when not judged).
  const policy::Addr& Checked() const { return checked_; }
  // The deciding rule's text, or empty.
  const std::string& Rule() const { return rule_; }
  // Why the rule or range denies, or empty.
  const std::string& Reason() const { return reason_; }

  // True for ErrDenied and for a system EACCES error.
  bool Is(const base::Error& target) const override;

 private:
  AddrPort addr_;
  policy::Addr checked_;
  std::string rule_;
  std::string reason_;
};

// A denial as an error value.
base::Error Denied(AddrPort addr, policy::Addr checked, std::string rule, std::string reason);

}  // namespace zelk::policy

#endif  // ZELK_POLICY_ERROR_H_
