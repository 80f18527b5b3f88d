/*
 * Runs fakehub.py under PythonServer, with a CA's server certificate and key when given one. It
 * keeps one TimedQueue per report kind, created on first use by either the reader thread or a
 * caller. The reader parses each output line as a JSON object and routes it by its "kind" string;
 * when the output ends it closes every queue it then knows. Command stamps a fresh id on a
 * command, sends it to the server and waits on the "ack" queue; the named commands and Take go
 * through it.
 */
#include "testkit/fakehub/fake_hub.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include "zelk_paths.h"

namespace zelk::testkit {

namespace bj = boost::json;

base::Result<std::unique_ptr<FakeHub>> FakeHub::Start(const TestCA* ca) {
  std::string script = std::string(ZELK_SOURCE_DIR) + "/src/testkit/fakehub/fakehub.py";
  std::vector<std::string> args;
  if (ca) args = {ca->ServerCert(), ca->ServerKey()};
  auto server = PythonServer::Start(script, args);
  if (!server.ok()) return server.error();
  std::unique_ptr<FakeHub> h(new FakeHub());
  h->tls_ = ca != nullptr;
  h->server_ = std::move(*server);
  h->port_ = h->server_->Port();
  // The thread holds a raw FakeHub pointer; the destructor joins it before any member is
  // destroyed.
  h->reader_ = std::thread([self = h.get()] {
    while (auto line = self->server_->ReadLine()) {
      boost::system::error_code ec;
      bj::value v = bj::parse(*line, ec);
      if (ec || !v.is_object()) continue;
      const bj::value* kind = v.as_object().if_contains("kind");
      // Reports without a string "kind" cannot be routed and are dropped.
      if (!kind || !kind->is_string()) continue;
      self->queue(kind->as_string()).Push(std::move(v.as_object()));
    }
    std::lock_guard lock(self->queuesMu_);
    for (auto& [k, q] : self->queues_) q->Close();
  });
  return h;
}

FakeHub::~FakeHub() {
  // The server is stopped before the join because the reader runs until ReadLine returns nothing.
  if (server_) server_->Stop();
  if (reader_.joinable()) reader_.join();
}

TimedQueue<bj::object>& FakeHub::queue(std::string_view kind) {
  std::lock_guard lock(queuesMu_);
  // The std::less<> comparator lets find take the string_view directly. The unique_ptr keeps the
  // reference returned here valid while other kinds are inserted.
  auto it = queues_.find(kind);
  if (it == queues_.end()) {
    it = queues_.emplace(std::string(kind), std::make_unique<TimedQueue<bj::object>>()).first;
  }
  return *it->second;
}

std::string FakeHub::JoinURL(std::string_view token) const { return fmt::format("{}/join/{}", Origin(), token); }

std::string FakeHub::Origin() const { return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_); }

base::Error FakeHub::Command(bj::object command) {
  // Holding the lock for the whole exchange keeps at most one acknowledgement outstanding, so the
  // next "ack" popped belongs to this command.
  std::lock_guard lock(commandMu_);
  // Ids start at 1 and grow by one per command.
  std::int64_t id = ++nextID_;
  command["id"] = id;
  if (auto err = server_->Send(bj::serialize(command))) return err;
  auto ack = queue("ack").Pop(std::chrono::seconds(30));
  if (!ack) return base::Error::New("fake hub: no answer to a command");
  // An ack carrying an "error" member becomes the error, with that member serialized into the
  // text.
  if (const bj::value* e = ack->if_contains("error")) return base::Errorf("fake hub: {}", bj::serialize(*e));
  // An ack with a different id means the pairing with this command was lost.
  if (ack->at("id") != bj::value(id)) return base::Error::New("fake hub: acknowledged another command");
  return {};
}

base::Error FakeHub::Tray(std::string_view token, bj::object settings) {
  settings["cmd"] = "tray";
  settings["token"] = token;
  return Command(std::move(settings));
}

base::Error FakeHub::Script(std::string_view token, bj::array replies) {
  return Command({{"cmd", "script"}, {"token", token}, {"replies", std::move(replies)}});
}

base::Error FakeHub::Offer(std::string_view bootstrapID, std::string_view sdp) {
  return Command({{"cmd", "offer"}, {"bootstrapId", bootstrapID}, {"sdp", sdp}});
}

base::Error FakeHub::Candidate(std::string_view bootstrapID, bj::object candidate) {
  return Command({{"cmd", "candidate"}, {"bootstrapId", bootstrapID}, {"candidate", std::move(candidate)}});
}

base::Error FakeHub::Fail(std::string_view bootstrapID, bj::object failure, bool asEvent) {
  return Command({{"cmd", "fail"}, {"bootstrapId", bootstrapID}, {"failure", std::move(failure)}, {"event", asEvent}});
}

std::optional<bj::object> FakeHub::Next(std::string_view kind, std::chrono::milliseconds timeout) {
  return queue(kind).Pop(timeout);
}

std::vector<bj::object> FakeHub::Take(std::string_view kind) {
  // The hub writes its reports in order, and a request's before its reply:
  // once a command's acknowledgement is read, every report of what was
  // answered before the call is queued.
  (void)Command({{"cmd", "sync"}});
  std::vector<bj::object> out;
  auto& q = queue(kind);
  while (auto o = q.TryPop()) out.push_back(std::move(*o));
  return out;
}

}  // namespace zelk::testkit
