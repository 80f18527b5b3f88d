/*
 * Implements the error handles declared in error.h: the standard sentinels, fresh and wrapped
 * details, and the chain walk behind Is. Wrap and WrapText each build a new detail that holds its
 * cause, so every wrap adds one link. Is and As follow Cause() from the outermost link inward.
 * Errno errors keep their code in an ErrnoError detail, which ErrnoOf finds anywhere in the chain
 * and whose Is lets ETIMEDOUT match ErrTimeout.
 */
#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ostream>

namespace zelk::base {
namespace {

const std::string& EmptyText() {
  // Allocated once and never freed, so the reference that Text returns for a null Error stays
  // valid even during static destruction.
  static const std::string* empty = new std::string();
  return *empty;
}

// A passed deadline is also a timeout, so code that only checks for
// timeouts handles both.
class DeadlineDetail : public ErrorDetail {
 public:
  DeadlineDetail() : ErrorDetail("context deadline exceeded") {}
  bool Is(const Error& target) const override { return target == ErrTimeout; }
};

std::string ErrnoText(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(code, buf, sizeof buf);
  // System messages are capitalised ("No such file"); ours are lower case,
  // but keep acronyms ("RPC struct is bad") as they are.
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace

const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrTimeout = Error::New("i/o timeout");
const Error ErrCanceled = Error::New("context canceled");
// Built on DeadlineDetail, so Is(ErrDeadlineExceeded, ErrTimeout) is true. Is(ErrTimeout,
// ErrDeadlineExceeded) is false, because ErrTimeout's plain detail matches nothing beyond
// identity.
const Error ErrDeadlineExceeded = Error(std::make_shared<DeadlineDetail>());
const Error ErrNetClosed = Error::New("use of closed network connection");

Error Error::New(std::string text) { return Error(std::make_shared<ErrorDetail>(std::move(text))); }

const std::string& Error::Text() const { return detail_ ? detail_->Text() : EmptyText(); }

Error Error::Unwrap() const { return detail_ ? detail_->Cause() : Error(); }

Error Wrap(Error cause, std::string_view context) {
  if (!cause) return Error();
  std::string text;
  // Reserves the exact final length: the context, the two-byte ": " separator, and the cause's
  // text.
  text.reserve(context.size() + 2 + cause.Text().size());
  text.append(context).append(": ").append(cause.Text());
  return Error(std::make_shared<ErrorDetail>(std::move(text), std::move(cause)));
}

Error WrapText(Error cause, std::string text) {
  if (!cause) return Error();
  return Error(std::make_shared<ErrorDetail>(std::move(text), std::move(cause)));
}

bool Is(const Error& err, const Error& target) {
  // When either side is null, only identity counts. So Is(null, null) is true, and a null error
  // and a real one never match in either order.
  if (!err || !target) return err == target;
  // Walks from the outer detail through each Cause() and stops when a cause is null, since its
  // detail() is nullptr. For Is(Wrap(root, "a"), root), the wrapper detail fails, then root's
  // detail matches by pointer.
  for (const ErrorDetail* d = err.detail(); d != nullptr; d = d->Cause().detail()) {
    if (d == target.detail() || d->Is(target)) return true;
  }
  return false;
}

ErrnoError::ErrnoError(int code) : ErrorDetail(ErrnoText(code)), code_(code) {}

// Compares by identity, so ETIMEDOUT matches ErrTimeout itself but not ErrDeadlineExceeded.
bool ErrnoError::Is(const Error& target) const { return code_ == ETIMEDOUT && target == ErrTimeout; }

Error FromErrno(int code, std::string_view context) {
  // An errno of 0 means success, so it yields no error and no context is added.
  if (code == 0) return Error();
  Error err(std::make_shared<ErrnoError>(code));
  if (context.empty()) return err;
  return Wrap(std::move(err), context);
}

int ErrnoOf(const Error& err) {
  // As searches the whole chain, so a wrapped errno is still found: Wrap(FromErrno(ENOENT,
  // "open"), "load") gives ENOENT.
  const ErrnoError* e = As<ErrnoError>(err);
  return e ? e->code() : 0;
}

std::ostream& operator<<(std::ostream& os, const Error& err) {
  return os << (err ? std::string_view(err.Text()) : std::string_view("<nil>"));
}

}  // namespace zelk::base
