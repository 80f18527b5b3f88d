/*
 * Builds the policy's denial errors. The message is composed once at construction from the asked
 * address, the normalised address, the deciding rule and the reason. Is lets every denial match
 * ErrDenied and system EACCES errors, and Denied wraps a new detail as a base::Error value.
 */
#include "policy/error.h"

#include <cerrno>

namespace zelk::policy {
namespace {

std::string denialText(const AddrPort& addr, const policy::Addr& checked, const std::string& rule,
                       const std::string& reason) {
  std::string subject = addr.IsValid() ? addr.String() : "address";
  if (checked.IsValid() && checked != addr.addr()) subject += " (as " + checked.String() + ")";
  std::string text = "policy denies " + subject;
  if (!rule.empty() && !reason.empty()) return text + ": deny " + rule + ", " + reason;
  if (!rule.empty()) return text + ": deny " + rule;
  if (!reason.empty()) return text + ": " + reason;
  return text;
}

}  // namespace

const base::Error ErrDenied = base::Error::New("denied by policy");

Error::Error(AddrPort addr, policy::Addr checked, std::string rule, std::string reason)
    : base::ErrorDetail(denialText(addr, checked, rule, reason)),
      addr_(std::move(addr)),
      checked_(std::move(checked)),
      rule_(std::move(rule)),
      reason_(std::move(reason)) {}

bool Error::Is(const base::Error& target) const {
  if (target == ErrDenied) return true;
  // Recognises a system errno error through its detail, so EACCES also counts as a denial.
  auto* sys = dynamic_cast<const base::ErrnoError*>(target.detail());
  return sys != nullptr && sys->code() == EACCES;
}

base::Error Denied(AddrPort addr, policy::Addr checked, std::string rule, std::string reason) {
  return base::Error(std::make_shared<Error>(std::move(addr), std::move(checked), std::move(rule), std::move(reason)));
}

}  // namespace zelk::policy
