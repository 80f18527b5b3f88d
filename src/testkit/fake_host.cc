/*
 * Starts the fake host script under PythonServer with the served folder and, given a CA, its
 * server certificate and key, and records the port the server reports. A reader thread parses each
 * line the server prints as a JSON request report and pushes a Request onto requests_. NextRequest
 * and TakeRequests read from that queue in arrival order. The destructor stops the server, joins
 * the reader and then closes the queue.
 */
#include "testkit/fake_host.h"

#include <boost/json.hpp>
#include <cstdio>
#include <fmt/format.h>
#include "zelk_paths.h"

namespace zelk::testkit {

namespace {

// A missing or non-string key reads as empty, so a partial report still yields a Request with
// blank fields.
std::string member(const boost::json::object& o, const char* key) {
  const boost::json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

base::Result<std::unique_ptr<FakeHost>> FakeHost::Start(const std::string& root, const TestCA* ca) {
  std::string script = std::string(ZELK_SOURCE_DIR) + "/src/testkit/testdata/fake_host.py";
  std::vector<std::string> args{root};
  if (ca) args.insert(args.end(), {ca->ServerCert(), ca->ServerKey()});
  auto server = PythonServer::Start(script, args);
  if (!server.ok()) return server.error();
  std::unique_ptr<FakeHost> h(new FakeHost());
  h->tls_ = ca != nullptr;
  h->server_ = std::move(*server);
  h->port_ = h->server_->Port();
  h->reader_ = std::thread([s = h->server_.get(), q = &h->requests_] {
    while (auto line = s->ReadLine()) {
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(*line, ec);
      // Lines that are not a JSON object are skipped rather than ending the reader.
      if (ec || !v.is_object()) continue;
      const auto& o = v.get_object();
      // The content type, accept and user-agent fields start empty and are filled only when the
      // report carries a headers object.
      Request r{member(o, "method"), member(o, "path"), "", "", "", member(o, "body")};
      if (const auto* hs = o.if_contains("headers"); hs && hs->is_object()) {
        r.contentType = member(hs->get_object(), "content-type");
        r.accept = member(hs->get_object(), "accept");
        r.userAgent = member(hs->get_object(), "user-agent");
      }
      q->Push(std::move(r));
    }
  });
  return h;
}

FakeHost::~FakeHost() {
  if (server_) server_->Stop();
  // The server is stopped before the join because the reader loops until ReadLine returns nothing.
  if (reader_.joinable()) reader_.join();
  requests_.Close();
}

std::string FakeHost::Url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}/{}", tls_ ? "https" : "http", port_, path);
}

std::optional<FakeHost::Request> FakeHost::NextRequest(std::chrono::milliseconds timeout) {
  return requests_.Pop(timeout);
}

std::vector<FakeHost::Request> FakeHost::TakeRequests() {
  std::vector<Request> out;
  while (auto r = requests_.TryPop()) out.push_back(std::move(*r));
  return out;
}

}  // namespace zelk::testkit
