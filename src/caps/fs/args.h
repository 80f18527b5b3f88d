// The members of one folder request, each kept as its raw JSON text until
// a reader decodes it, and the readers the operations share.
//
// Thread-safety: a plain value; const use from several threads is safe.
#ifndef ZELK_CAPS_FS_ARGS_H_
#define ZELK_CAPS_FS_ARGS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace zelk::caps::fs {

// The largest whole number a JavaScript number holds exactly, 2^53-1.
inline constexpr int64_t kMaxSafe = (int64_t{1} << 53) - 1;

class Args {
 public:
  // The members of `payload`; fails unless it is a JSON object.
  static base::Result<Args> Parse(std::string_view payload);
  // Members given directly as raw JSON texts, for tests and internal use.
  explicit Args(const std::map<std::string, std::string>& raw = {}) : raw_(raw.begin(), raw.end()) {}

  bool Has(std::string_view key) const;
  // The member's text, trimmed, is null.
  bool IsNull(std::string_view key) const;
  // A JSON string that is present and not null; else nullopt.
  std::optional<std::string> Str(std::string_view key) const;
  // "path": absent or null is the root (""); a string is itself; anything
  // else EINVAL.
  base::Result<std::string> Path() const;
  // A JSON string; else EINVAL.
  base::Result<std::string> Required(std::string_view key) const;
  // False for absent, null, false, 0, "" and invalid JSON; true for
  // anything else.
  bool Truthy(std::string_view key) const;
  // A JSON number (not a number in a string), nullopt otherwise.
  std::optional<double> Number(std::string_view key) const;
  // A whole number 0..2^53-1; else EINVAL.
  base::Result<int64_t> Offset(std::string_view key) const;
  // Absent: nullopt; else a whole number 0..4095, or EINVAL.
  base::Result<std::optional<uint32_t>> Mode(std::string_view key) const;
  // "fh": a whole number 1..2^53-1; else EBADF.
  base::Result<int64_t> Fh() const;
  // Any of "write", "create", "truncate", "exclusive" is truthy.
  bool WantsWrite() const;

  // The raw text of a member; nullopt when absent.
  std::optional<std::string_view> Raw(std::string_view key) const;

 private:
  std::map<std::string, std::string, std::less<>> raw_;
};

}  // namespace zelk::caps::fs

#endif  // ZELK_CAPS_FS_ARGS_H_
