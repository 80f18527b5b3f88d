#include "caps/tcp/errno.h"

#include <cerrno>
#include <initializer_list>

#include "policy/error.h"
#include "policy/lookup.h"

namespace zelk::caps::tcp {
namespace {

struct Row {
  std::string_view code;
  std::initializer_list<int> numbers;
};

// Tried in order; no number is in two rows. ECONNABORTED, ENETDOWN and
// EHOSTDOWN are left out on purpose: they end as "ECONNREFUSED".
const Row kRows[] = {
    {"ECONNREFUSED", {ECONNREFUSED}}, {"ENETUNREACH", {ENETUNREACH}}, {"EHOSTUNREACH", {EHOSTUNREACH}},
    {"ETIMEDOUT", {ETIMEDOUT}},       {"ECONNRESET", {ECONNRESET}},
};

// Whether any error of the chain is a system error with one of `numbers`.
bool hasErrno(const base::Error& err, std::initializer_list<int> numbers) {
  for (base::Error e = err; e; e = e.Unwrap()) {
    if (const auto* sys = dynamic_cast<const base::ErrnoError*>(e.detail())) {
      for (int n : numbers) {
        if (sys->code() == n) return true;
      }
    }
  }
  return false;
}

// Whether the chain holds the I/O deadline error itself ("i/o timeout").
bool hasIOTimeout(const base::Error& err) {
  for (base::Error e = err; e; e = e.Unwrap()) {
    if (e == base::ErrTimeout) return true;
  }
  return false;
}

}  // namespace

std::string_view Errno(const base::Error& err) {
  if (base::As<policy::Error>(err) != nullptr || base::Is(err, policy::ErrDenied)) return "EACCES";
  // A lookup the page gave up on found nothing missing: it is reported as
  // any other abandoned connect, not as an unknown name.
  if (base::Is(err, base::ErrCanceled)) return "ECONNREFUSED";
  if (const auto* dns = base::As<policy::DNSError>(err)) {
    return dns->IsTimeout() ? "ETIMEDOUT" : "ENOTFOUND";
  }
  if (base::Is(err, base::ErrDeadlineExceeded)) return "ETIMEDOUT";
  if (hasIOTimeout(err)) return "ETIMEDOUT";
  for (const auto& row : kRows) {
    if (hasErrno(err, row.numbers)) return row.code;
  }
  if (hasErrno(err, {EACCES, EPERM})) return "EACCES";
  // A time-out that neither a deadline nor a system number reported.
  if (base::IsTimeout(err)) return "ETIMEDOUT";
  return "ECONNREFUSED";
}

}  // namespace zelk::caps::tcp
