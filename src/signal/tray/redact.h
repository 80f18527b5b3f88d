// The redactor of one follower: every join URL the follower has known, its
// token, the token's percent-decoded form and the token's part after its
// last ".", kept so that no log line or error text shows any of them.
//
// Thread-safety: Add and Redact take the redactor's lock and are safe from
// any thread; the list only grows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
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
  // `text` with every secret of more than 3 bytes replaced by "<redacted>",
  // in the order they were added.
  std::string Redact(std::string_view text) const;

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> secrets_ ZELK_GUARDED_BY(mu_);
  size_t bytes_ ZELK_GUARDED_BY(mu_) = 0;
};

// Percent-decoding with the rules of a path segment ("+" stays "+"); false
// when an escape is malformed.
bool PathUnescape(std::string_view in, std::string& out);

}  // namespace zelk::signal::tray
