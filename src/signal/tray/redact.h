// The redactor of one follower: every join URL the follower has known, its
// token, the token's percent-decoded form and the token's part after its
// last ".", kept so that no log line or error text shows any of them.
//
// Thread-safety: Add and Redact take the redactor's lock and are safe from
// any thread; the list only grows.
#pragma once

#include <bitset>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/redact.h"
#include "base/thread_annotations.h"

namespace zelk::signal::tray {

class Redactor {
 public:
  // What the list may hold: a page can hand over join URLs for as long as
  // its link lasts, and each one stays a secret.
  static constexpr size_t kMaxSecrets = 4096;
  static constexpr size_t kMaxSecretBytes = 1 << 20;

  // Adds `text` trimmed (nothing when empty), and when its path starts
  // with "/join/", the token after it (leading and trailing "/" stripped),
  // the token percent-decoded when that differs, and the text after the
  // token's last "." when there is any. A secret already listed is not
  // listed again. False, adding nothing, when the list is full.
  bool Add(std::string_view text);
  // `text` with every secret of more than 3 bytes replaced by "<redacted>":
  // read from the start, the longest secret that starts at a place is
  // replaced, and the reading goes on after it.
  std::string Redact(std::string_view text) const;
  // The same as far as the first `keep` bytes of the result go: the reading
  // stops once more than `keep` bytes are written (base::Redaction).
  std::string Redact(std::string_view text, size_t keep) const;
  // This redactor as a base::Redaction for a cut made now; it must not be
  // kept beyond the redactor's life.
  base::Redaction ForCut() const;

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> secrets_ ZELK_GUARDED_BY(mu_);
  size_t bytes_ ZELK_GUARDED_BY(mu_) = 0;
  // The first bytes of the secrets that are replaced: the reading skips
  // every other byte at once.
  std::bitset<256> starts_ ZELK_GUARDED_BY(mu_);
};

// `red` as a base::Redaction that keeps it alive, for parts that quote
// outside text long after they were made.
base::Redaction RedactionOf(std::shared_ptr<const Redactor> red);

// Percent-decoding with the rules of a path segment ("+" stays "+"); false
// when an escape is malformed.
bool PathUnescape(std::string_view in, std::string& out);

}  // namespace zelk::signal::tray
