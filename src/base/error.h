// Error values.
//
// An `Error` is a cheap-to-copy handle (one shared_ptr) to an immutable
// `ErrorDetail`. A default-constructed Error means "no error". Errors are
// returned as values and never thrown across packages.
//
//   Error err = Error::New("link: closed");      // a fresh identity (sentinel)
//   Error w = Wrap(err, "open stream 7");         // "open stream 7: link: closed"
//   Is(w, err)                                    // true: identity through the chain
//   As<ErrnoError>(w)                             // typed detail anywhere in the chain
//
// Sentinels are declared in headers as
//   inline const Error ErrClosed = Error::New("link: closed");
// and compared with Is(), never by text.
//
// Thread-safety: Error and every ErrorDetail are immutable; copies may be used
// from any thread.
#pragma once

#include <fmt/format.h>

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zelk::base {

class ErrorDetail;

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;
  // Wraps a detail; a null detail gives a null Error.
  explicit Error(std::shared_ptr<const ErrorDetail> detail) : detail_(std::move(detail)) {}

  // A new error with its own identity and the given text.
  static Error New(std::string text);

  // True when this holds an error.
  explicit operator bool() const { return detail_ != nullptr; }

  // The full text; "" when there is no error.
  const std::string& Text() const;
  // The wrapped cause, or a null Error.
  Error Unwrap() const;
  // The detail object (nullptr when there is no error).
  const ErrorDetail* detail() const { return detail_.get(); }

  // Identity, not text: two errors are equal when they share a detail.
  friend bool operator==(const Error& a, const Error& b) { return a.detail_ == b.detail_; }

 private:
  std::shared_ptr<const ErrorDetail> detail_;
};

// The immutable payload behind an Error. Subclass it to carry typed data
// (inspect with As<T>) or to match sentinels (override Is).
class ErrorDetail {
 public:
  explicit ErrorDetail(std::string text, Error cause = Error()) : text_(std::move(text)), cause_(std::move(cause)) {}
  virtual ~ErrorDetail() = default;
  ErrorDetail(const ErrorDetail&) = delete;
  ErrorDetail& operator=(const ErrorDetail&) = delete;

  const std::string& Text() const { return text_; }
  const Error& Cause() const { return cause_; }

  // Lets a detail report that it matches `target` (for example every policy
  // denial matching a shared "denied" sentinel). Called by Is() for each link
  // of the chain; the default matches nothing beyond identity.
  virtual bool Is(const Error& target) const {
    (void)target;
    return false;
  }

 private:
  std::string text_;
  Error cause_;
};

// "context: cause"; a null cause gives a null Error.
Error Wrap(Error cause, std::string_view context);

// An error with the given complete text that still unwraps to `cause`; for
// messages where the cause is not at the end ("read %w while closing").
// A null cause gives a null Error.
Error WrapText(Error cause, std::string text);

// Wrap with a formatted context: Wrapf(err, "launch {}", name).
template <class... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  if (!cause) return Error();
  return Wrap(std::move(cause), fmt::format(format, std::forward<Args>(args)...));
}

// A new error with a formatted text.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// True when `err` or any error it wraps is `target` (by identity) or its
// detail claims to match `target`. Is(null, null) is true; Is(err, null) is
// true only for a null err.
bool Is(const Error& err, const Error& target);

// The first detail of type T in the wrap chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (auto* d = dynamic_cast<const T*>(e.detail())) return d;
  }
  return nullptr;
}

// A system error carrying its errno value. Its text is the system's
// message in lower case ("no such file or directory").
class ErrnoError : public ErrorDetail {
 public:
  explicit ErrnoError(int code);
  int code() const { return code_; }
  // ETIMEDOUT also matches ErrTimeout.
  bool Is(const Error& target) const override;

 private:
  int code_;
};

// An ErrnoError for `code`, wrapped with `context` when it is not empty
// ("open /tmp/x: no such file or directory"). code 0 gives a null Error.
Error FromErrno(int code, std::string_view context = {});

// The errno value in the chain, or 0 when there is none.
int ErrnoOf(const Error& err);

// Standard sentinels.
extern const Error ErrEOF;               // "EOF"
extern const Error ErrUnexpectedEOF;     // "unexpected EOF"
extern const Error ErrTimeout;           // "i/o timeout"
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"; Is(ErrTimeout)
extern const Error ErrNetClosed;         // "use of closed network connection"

// True for any error that matches ErrTimeout (including a passed deadline).
inline bool IsTimeout(const Error& err) { return Is(err, ErrTimeout); }

// Prints Text() (or "<nil>" for a null error) — for test output.
std::ostream& operator<<(std::ostream& os, const Error& err);

}  // namespace zelk::base

// fmt support: "{}" prints the error's text ("" when null).
template <>
struct fmt::formatter<zelk::base::Error> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const zelk::base::Error& err, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(std::string_view(err.Text()), ctx);
  }
};
