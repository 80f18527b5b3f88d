#include "testkit/candidates.h"

#include <boost/json/parse.hpp>

namespace zelk::testkit {

namespace json = boost::json;

base::Result<rtc::IceCandidateInit> CandidateFromPage(std::string_view message) {
  json::error_code ec;
  json::value v = json::parse(message, ec);
  if (ec || !v.is_object()) return base::Errorf("page candidate: not a JSON object: {}", message);
  rtc::IceCandidateInit init;
  const json::value* c = v.as_object().if_contains("candidate");
  if (!c || c->is_null()) return init;
  if (!c->is_object()) return base::Errorf("page candidate: \"candidate\" is not an object: {}", message);
  const json::object& o = c->as_object();
  auto text = [&o](const char* key) -> const json::string* {
    const json::value* f = o.if_contains(key);
    return f && f->is_string() ? &f->as_string() : nullptr;
  };
  if (auto* s = text("candidate")) init.candidate = s->c_str();
  if (auto* s = text("sdpMid")) init.sdpMid = s->c_str();
  if (auto* s = text("usernameFragment")) init.usernameFragment = s->c_str();
  if (const json::value* idx = o.if_contains("sdpMLineIndex"); idx && idx->is_int64()) {
    init.sdpMLineIndex = static_cast<uint16_t>(idx->as_int64());
  }
  return init;
}

json::object CandidateToPage(const rtc::IceCandidateInit& c) {
  json::object init{{"candidate", c.candidate}};
  if (c.sdpMid) init["sdpMid"] = *c.sdpMid;
  if (c.sdpMLineIndex) init["sdpMLineIndex"] = *c.sdpMLineIndex;
  if (c.usernameFragment) init["usernameFragment"] = *c.usernameFragment;
  return init;
}

}  // namespace zelk::testkit
