// FakeHub: a tray hub for tests on 127.0.0.1 (a Python child process,
// fakehub.py beside this file): it answers the requests a device posts to
// its join URLs (attach, poll, retry, answer, ice-candidate), over TLS when
// given a TestCA, and lets the test configure trays, script replies
// (errors, redirects, successors, oversized or slow bodies) and play the
// tray leader's side of a bootstrap (offers, candidates, failures).
//
//   auto hub = FakeHub::Start(&ca);
//   (*hub)->Tray("t1", {{"mode", "signal"}});
//   ... a device follows (*hub)->JoinURL("t1") ...
//   auto attach = (*hub)->Next("attach");          // {"bootstrapId": ..., ...}
//   (*hub)->Offer(attach->at("bootstrapId").as_string(), sdp);
//   auto answer = (*hub)->Next("answer");
//
// See fakehub.py for the commands and the reports ("request", "attach",
// "answer", "candidate"). Leader (leader.h) relays a bootstrap between the
// hub and a page that plays wendle's tray leader.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "testkit/python_server.h"
#include "testkit/test_ca.h"
#include "testkit/timed_queue.h"

namespace zelk::testkit {

class FakeHub {
 public:
  // Serves on 127.0.0.1; with `ca`, over TLS with its server certificate.
  static base::Result<std::unique_ptr<FakeHub>> Start(const TestCA* ca = nullptr);
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  uint16_t Port() const { return port_; }
  // "http(s)://127.0.0.1:<port>/join/<token>".
  std::string JoinURL(std::string_view token) const;
  // The hub origin of its join URLs: "http(s)://127.0.0.1:<port>".
  std::string Origin() const;

  // Applies one command (its "cmd" and fields) and waits until the hub has.
  base::Error Command(boost::json::object command);
  // The common commands.
  base::Error Tray(std::string_view token, boost::json::object settings = {});
  base::Error Script(std::string_view token, boost::json::array replies);
  base::Error Offer(std::string_view bootstrapID, std::string_view sdp);
  base::Error Candidate(std::string_view bootstrapID, boost::json::object candidate);
  base::Error Fail(std::string_view bootstrapID, boost::json::object failure, bool asEvent);

  // The next report of `kind`, waiting up to `timeout`; reports of other
  // kinds stay for their own readers.
  std::optional<boost::json::object> Next(std::string_view kind,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The reports of `kind` not yet taken, every one the hub made before
  // this call among them (a request answered before the call included).
  std::vector<boost::json::object> Take(std::string_view kind);

 private:
  FakeHub() = default;
  TimedQueue<boost::json::object>& queue(std::string_view kind);

  bool tls_ = false;
  uint16_t port_ = 0;
  std::unique_ptr<PythonServer> server_;
  std::thread reader_;
  std::mutex commandMu_;
  std::int64_t nextID_ = 0;
  std::mutex queuesMu_;
  std::map<std::string, std::unique_ptr<TimedQueue<boost::json::object>>, std::less<>> queues_;
};

}  // namespace zelk::testkit
