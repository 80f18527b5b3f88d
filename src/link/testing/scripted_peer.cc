/*
 * Plays the other side of an in-memory pair by hand: every channel it sees is watched, with
 * messages and open or close flags kept in an inbox per channel, keyed by the raw pointer. One
 * mutex and one condition variable cover all of it; each event notifies, and the test-thread
 * methods wait on it with a deadline, returning empty on time-out.
 */
#include "link/testing/scripted_peer.h"

#include "base/mutex.h"

namespace zelk::link::testing {

ScriptedPeer::ScriptedPeer(std::shared_ptr<MemoryPeerConnection> pc) : pc_(std::move(pc)) {
  PeerEvents ev;
  // Captures this; the destructor clears these handlers and drains both loops so none runs after
  // the peer is gone.
  ev.onDataChannel = [this](std::shared_ptr<DataChannel> dc) {
    watch(dc);
    base::MutexLock lock(mu_);
    // The first channel from the other side labelled zelk.link.v1 becomes the control channel;
    // later ones with that label are only queued.
    if (dc->Label() == "zelk.link.v1" && !control_) control_ = dc;
    incoming_.push_back(dc);
    cv_.NotifyAll();
  };
  pc_->SetEvents(std::move(ev));
}

ScriptedPeer::~ScriptedPeer() {
  pc_->SetEvents({});
  std::vector<std::shared_ptr<DataChannel>> all;
  {
    base::MutexLock lock(mu_);
    all = all_;
  }
  for (auto& ch : all) ch->SetEvents({});
  pc_->Drain();
}

// operator[] makes an empty inbox on first lookup, so asking about an unwatched channel waits on
// an inbox nothing fills.
ScriptedPeer::Inbox& ScriptedPeer::inbox(DataChannel* ch) { return inboxes_[ch]; }

void ScriptedPeer::watch(const std::shared_ptr<DataChannel>& ch) {
  DataChannel* key = ch.get();
  {
    base::MutexLock lock(mu_);
    inboxes_[key];
    all_.push_back(ch);
  }
  ChannelEvents ev;
  ev.onOpen = [this, key] {
    base::MutexLock lock(mu_);
    inbox(key).opened = true;
    cv_.NotifyAll();
  };
  ev.onClose = [this, key] {
    base::MutexLock lock(mu_);
    inbox(key).closed = true;
    cv_.NotifyAll();
  };
  ev.onMessage = [this, key](ChannelMessage m) {
    base::MutexLock lock(mu_);
    inbox(key).messages.push_back(std::move(m));
    cv_.NotifyAll();
  };
  ch->SetEvents(std::move(ev));
}

std::shared_ptr<DataChannel> ScriptedPeer::OpenChannel(const std::string& label) {
  auto dc = pc_->CreateDataChannel(label);
  // nullptr when creation fails, such as on a closed connection.
  if (!dc.ok()) return nullptr;
  auto ch = *dc;
  watch(ch);
  base::MutexLock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // After 5 seconds the channel is returned even if it neither opened nor closed.
  while (!inbox(ch.get()).opened && !inbox(ch.get()).closed && std::chrono::steady_clock::now() < until) {
    cv_.WaitUntil(mu_, until);
  }
  return ch;
}

std::shared_ptr<DataChannel> ScriptedPeer::OpenControl() {
  auto ch = OpenChannel("zelk.link.v1");
  base::MutexLock lock(mu_);
  // Replaces any control channel already taken from the other side.
  control_ = ch;
  return ch;
}

std::shared_ptr<DataChannel> ScriptedPeer::NextChannel(std::chrono::milliseconds timeout) {
  base::MutexLock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (incoming_.empty() && std::chrono::steady_clock::now() < until) cv_.WaitUntil(mu_, until);
  if (incoming_.empty()) return nullptr;
  auto ch = incoming_.front();
  incoming_.pop_front();
  return ch;
}

std::shared_ptr<DataChannel> ScriptedPeer::Control(std::chrono::milliseconds timeout) {
  base::MutexLock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (control_ == nullptr && std::chrono::steady_clock::now() < until) cv_.WaitUntil(mu_, until);
  // The control channel is not handed out by NextChannel as well.
  for (auto it = incoming_.begin(); it != incoming_.end(); ++it) {
    if (*it == control_) {
      incoming_.erase(it);
      break;
    }
  }
  // nullptr if none arrived within the time-out.
  return control_;
}

std::string ScriptedPeer::HelloJSON(const std::string& role, int v) {
  // HelloJSON("page", 1) gives {"v":1,"role":"page","name":"scripted","caps":[]}; role is put in
  // as given.
  return "{\"v\":" + std::to_string(v) + ",\"role\":\"" + role + "\",\"name\":\"scripted\",\"caps\":[]}";
}

// Send errors are ignored here and in SendFrame and SendRaw.
void ScriptedPeer::SendHello(const std::shared_ptr<DataChannel>& ch, const std::string& json) {
  (void)ch->SendText(json);
}

void ScriptedPeer::SendFrame(const std::shared_ptr<DataChannel>& ch, FrameType type, uint32_t id,
                             std::string_view payload) {
  (void)ch->Send(EncodeFrame(type, id, payload));
}

void ScriptedPeer::SendRaw(const std::shared_ptr<DataChannel>& ch, std::vector<uint8_t> bytes) {
  (void)ch->Send(bytes);
}

std::optional<ChannelMessage> ScriptedPeer::Next(const std::shared_ptr<DataChannel>& ch,
                                                 std::chrono::milliseconds timeout) {
  base::MutexLock lock(mu_);
  auto& in = inbox(ch.get());
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (in.messages.empty() && std::chrono::steady_clock::now() < until) cv_.WaitUntil(mu_, until);
  if (in.messages.empty()) return std::nullopt;
  auto m = std::move(in.messages.front());
  in.messages.pop_front();
  return m;
}

std::optional<RawFrame> ScriptedPeer::NextFrame(const std::shared_ptr<DataChannel>& ch,
                                                std::chrono::milliseconds timeout) {
  auto m = Next(ch, timeout);
  // A text message or an undecodable frame gives nullopt like a time-out, and the message is
  // consumed either way.
  if (!m || !m->binary) return std::nullopt;
  auto f = DecodeFrame(m->data);
  if (!f.ok()) return std::nullopt;
  return RawFrame{f->type, f->id, std::string(f->payload.begin(), f->payload.end())};
}

bool ScriptedPeer::WaitClosed(const std::shared_ptr<DataChannel>& ch, std::chrono::milliseconds timeout) {
  base::MutexLock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!inbox(ch.get()).closed && std::chrono::steady_clock::now() < until) cv_.WaitUntil(mu_, until);
  // false if the close was not seen within the time-out.
  return inbox(ch.get()).closed;
}

}  // namespace zelk::link::testing
