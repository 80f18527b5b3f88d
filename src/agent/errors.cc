/*
 * Builds the agent's error values and reads them back. Each New*Error wraps an immutable detail in
 * a shared pointer for base::Error. FindRemoteReset searches an error's chain with base::As for a
 * reset the peer sent, whether it is the agent's own ResetError or a peer link's. MapError turns
 * such a reset into what the user reads, a busy or refused error chosen by its code.
 */
#include "agent/errors.h"

#include <memory>

#include <fmt/format.h>

#include "agent/stream.h"
#include "link/reset_error.h"

namespace zelk::agent {

// The shift gives whole mebibytes, rounding down: a limit of 16 << 20 bytes reads "16 MiB".
const base::Error ErrPromptTooLong = base::Errorf("the prompt is longer than {} MiB", kMaxPrompt >> 20);

RefusedError::RefusedError(std::string message) : base::ErrorDetail(message), message_(std::move(message)) {}

// Matching ErrRefused lets base::Is treat a refusal with wendle's own text like the plain one.
bool RefusedError::Is(const base::Error& target) const { return target == ErrRefused; }

base::Error NewRefusedError(std::string message) {
  return base::Error(std::make_shared<const RefusedError>(std::move(message)));
}

UnavailableError::UnavailableError(std::string message) : base::ErrorDetail(message), message_(std::move(message)) {}

base::Error NewUnavailableError(std::string message) {
  return base::Error(std::make_shared<const UnavailableError>(std::move(message)));
}

namespace {
std::string resetText(const std::string& code, const std::string& message) {
  return message.empty() ? code : fmt::format("{} ({})", message, code);
}
}  // namespace

ResetError::ResetError(std::string code, std::string message, bool remote)
    : base::ErrorDetail(resetText(code, message)),
      code_(std::move(code)),
      message_(std::move(message)),
      remote_(remote) {}

base::Error NewResetError(std::string code, std::string message, bool remote) {
  return base::Error(std::make_shared<const ResetError>(std::move(code), std::move(message), remote));
}

std::string Refusal(const base::Error& err) {
  if (const auto* r = base::As<RefusedError>(err)) return r->Message();
  return {};
}

RemoteReset FindRemoteReset(const base::Error& err, bool linkMessage) {
  // The agent's ResetError is looked for first; when it is local, the result is empty and no
  // peer-link reset is looked for.
  if (const auto* r = base::As<ResetError>(err)) {
    if (!r->Remote()) return {};
    return {true, r->Code(), r->Message()};
  }
  if (const auto* r = base::As<link::ResetError>(err)) {
    if (!r->Remote()) return {};
    // The link's message is kept only on request; the code is always kept.
    return {true, r->Code(), linkMessage ? r->Message() : std::string()};
  }
  return {};
}

base::Error MapError(const base::Error& err) {
  RemoteReset rr = FindRemoteReset(err);
  if (!rr.found) return err;
  if (rr.code == "EBUSY") return ErrBusy;
  // With no message the shared ErrRefused is returned; otherwise a RefusedError that still matches
  // it under base::Is.
  if (rr.code == "EACCES" || rr.code == "EOPNOTSUPP") {
    return rr.message.empty() ? ErrRefused : NewRefusedError(rr.message);
  }
  return err;
}

}  // namespace zelk::agent
