// Shared fixture of the tests that drive a real headless Chromium through a
// relay as a page would: the page's side of one `cdp` stream, with numbered
// commands, answers matched by id and every frame the relay delivered kept.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "caps/cdp/relay_test_util.h"
#include "json/parse.h"
#include "link/stream.h"
#include "testkit/wait.h"

namespace zelk::caps::cdp::testing {

inline std::optional<json::Value> Parse(const std::string& text) {
  auto v = json::ParseValue(text);
  if (!v.ok() || !v->IsObject()) return std::nullopt;
  return std::move(*v);
}

inline std::string Str(const json::Value* v) { return v != nullptr && v->IsString() ? v->GetString() : ""; }

// The member `key` of an answer's result; null when the answer has none.
inline const json::Value* ResultOf(const json::Value& answer, const std::string& key) {
  const json::Value* r = answer.Find("result");
  return r != nullptr ? r->Find(key) : nullptr;
}

// The message of an answer's error; empty when the answer succeeded.
inline std::string ErrorOf(const json::Value& answer) {
  const json::Value* e = answer.Find("error");
  if (e == nullptr) return "";
  std::string m = Str(e->Find("message"));
  return m.empty() ? "<error without a message>" : m;
}

// The page's side of one cdp stream.
class PageSide {
 public:
  explicit PageSide(std::shared_ptr<link::Stream> s) : s_(std::move(s)) {}

  // The answer to one command; a refusal of a target whose guard is not
  // ready yet is asked again until it is (or testkit::kWait has passed).
  base::Result<json::Value> Call(const std::string& method, const std::string& params = "{}",
                                 const std::string& session = "") {
    base::Result<json::Value> answer = base::Error::New("not asked");
    (void)testkit::WaitUntil(
        [&] {
          std::int64_t id = next_++;
          std::string cmd = R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params;
          if (!session.empty()) cmd += R"(,"sessionId":")" + session + "\"";
          cmd += "}";
          if (auto err = s_->Write(Frame(cmd)).err) {
            answer = err;
            return true;
          }
          answer = Await(id);
          if (!answer.ok()) return true;
          std::string e = ErrorOf(*answer);
          return e.find("isn't ready") == std::string::npos &&
                 e.find("can't keep wendle's origin out of this target") == std::string::npos;
        },
        "the guard to be ready for " + method);
    return answer;
  }

  // Sends one command without waiting for its answer; its id, or -1.
  std::int64_t Send(const std::string& method, const std::string& params = "{}", const std::string& session = "") {
    std::int64_t id = next_++;
    std::string cmd = R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params;
    if (!session.empty()) cmd += R"(,"sessionId":")" + session + "\"";
    cmd += "}";
    return s_->Write(Frame(cmd)).err ? -1 : id;
  }

  // The next frame, also kept in `frames`.
  base::Result<std::string> Next() {
    auto f = ReadFrame(*s_);
    if (f.ok()) frames.push_back(*f);
    return f;
  }

  // Reads frames until one with `method` (and, when given, a text in it).
  bool WaitEvent(const std::string& method, const std::string& part = "") {
    for (std::size_t i = seen_; i < frames.size(); ++i) {
      if (Matches(frames[i], method, part)) return true;
    }
    for (;;) {
      auto f = ReadFrame(*s_);
      if (!f.ok()) return false;
      frames.push_back(*f);
      if (Matches(*f, method, part)) return true;
    }
  }

  // Later WaitEvent calls look only at frames that arrive after this.
  void Mark() { seen_ = frames.size(); }

  // A tab opened through the relay on `url`, attached with a flat session;
  // the session, or the empty text after a failure recorded in the test.
  std::string OpenTab(const std::string& url, std::string* targetOut = nullptr) {
    auto created = Call("Target.createTarget", R"({"url":")" + url + "\"}");
    if (!created.ok()) {
      ADD_FAILURE() << created.error();
      return "";
    }
    std::string target = Str(ResultOf(*created, "targetId"));
    if (target.empty()) {
      ADD_FAILURE() << "createTarget " << url << ": " << frames.back();
      return "";
    }
    if (targetOut != nullptr) *targetOut = target;
    auto attached = Call("Target.attachToTarget", R"({"targetId":")" + target + R"(","flatten":true})");
    if (!attached.ok()) {
      ADD_FAILURE() << attached.error();
      return "";
    }
    std::string session = Str(ResultOf(*attached, "sessionId"));
    if (session.empty()) ADD_FAILURE() << "attachToTarget: " << frames.back();
    return session;
  }

  std::vector<std::string> frames;

 private:
  static bool Matches(const std::string& f, const std::string& method, const std::string& part) {
    return f.find("\"" + method + "\"") != std::string::npos && f.find(part) != std::string::npos;
  }

  base::Result<json::Value> Await(std::int64_t id) {
    for (;;) {
      auto f = ReadFrame(*s_);
      if (!f.ok()) return f.error();
      frames.push_back(*f);
      auto v = Parse(*f);
      if (v && v->Find("id") != nullptr && v->Find("id")->Int64() == id) return std::move(*v);
    }
  }

  std::shared_ptr<link::Stream> s_;
  std::int64_t next_ = 1;
  std::size_t seen_ = 0;
};

}  // namespace zelk::caps::cdp::testing
