// Errors of the agent stream protocol: wendle's refusals, the prompt checks
// and the reading limits. Callers compare with base::Is or inspect with
// base::As, never by text; the texts are what the user reads.
//
// Thread-safety: errors are immutable values.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zelk::agent {

// wendle takes no agent streams from this device.
inline const base::Error ErrRefused = base::Error::New("this wendle doesn't allow remote control from this device");
// wendle would not take a prompt while its agent is busy ("whenBusy": "reject").
inline const base::Error ErrBusy = base::Error::New("wendle is busy");
// wendle does not know the "inventory" operation.
inline const base::Error ErrNoInventory = base::Error::New("this wendle doesn't report its agents; update it");
// wendle does not say when its agent is idle (watch with "busy").
inline const base::Error ErrNoIdleReport =
    base::Error::New("this wendle doesn't report when its agent is idle; update it");
inline const base::Error ErrEmptyPrompt = base::Error::New("the prompt is empty");
inline const base::Error ErrPromptNotText = base::Error::New("the prompt is not UTF-8 text");
// "the prompt is longer than 16 MiB".
extern const base::Error ErrPromptTooLong;
// An event line longer than kMaxLine; the stream was reset with "EMSGSIZE".
inline const base::Error ErrLineTooLong = base::Error::New("an event line is too long");

// wendle refused the stream with a text of its own. It matches ErrRefused
// (base::Is), so callers that only tell refusals apart need not know it.
class RefusedError : public base::ErrorDetail {
 public:
  explicit RefusedError(std::string message);
  const std::string& Message() const { return message_; }
  bool Is(const base::Error& target) const override;

 private:
  std::string message_;
};
base::Error NewRefusedError(std::string message);

// wendle cannot give an inventory now; its text is wendle's reason.
class UnavailableError : public base::ErrorDetail {
 public:
  explicit UnavailableError(std::string message);
  const std::string& Message() const { return message_; }

 private:
  std::string message_;
};
base::Error NewUnavailableError(std::string message);

// A stream reset as an agent link reports it, for links that do not ride a
// peer link's streams. Its text is "message (CODE)", or "CODE" alone when
// there is no message.
class ResetError : public base::ErrorDetail {
 public:
  ResetError(std::string code, std::string message, bool remote);
  const std::string& Code() const { return code_; }
  const std::string& Message() const { return message_; }
  bool Remote() const { return remote_; }

 private:
  std::string code_;
  std::string message_;
  bool remote_;
};
base::Error NewResetError(std::string code, std::string message, bool remote);

// The message of the first RefusedError in err's chain; empty when none.
std::string Refusal(const base::Error& err);

// The reset the peer sent, as found in an error's chain.
struct RemoteReset {
  bool found = false;
  std::string code;
  std::string message;
};

// The peer's reset in err's chain: an agent ResetError that is remote (with
// its message), else a peer-link reset the peer sent (its code, with its
// message only when `linkMessage` is set).
RemoteReset FindRemoteReset(const base::Error& err, bool linkMessage = false);

// What a failure of an agent stream means to the user: a reset by wendle
// with "EBUSY" is ErrBusy; with "EACCES" or "EOPNOTSUPP" a RefusedError
// carrying wendle's message, or ErrRefused without one; everything else is
// returned unchanged.
base::Error MapError(const base::Error& err);

}  // namespace zelk::agent
