/*
 * Probes a browser's HTTP endpoint over a connection that lives at most 2 s, and fails only when
 * Target.attachToBrowserTarget comes back with the JSON-RPC "method not found" code -32601.
 * Websocket URLs, failed dials and every other answer give an empty error.
 */
#include "caps/cdp/guardcheck.h"

#include <chrono>

#include "devtools/client.h"

namespace zelk::caps::cdp {
namespace {

bool WebSocketOnly(std::string_view endpoint) {
  std::string lower(endpoint.substr(0, 6));
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower.starts_with("ws://") || lower.starts_with("wss://");
}

}  // namespace

loop::Task<base::Error> CheckGuard(base::Context ctx, std::string endpoint) {
  if (WebSocketOnly(endpoint)) co_return base::Error();
  auto [probe, cancel] = base::WithTimeout(ctx, std::chrono::seconds(2));
  auto client = co_await zelk::devtools::Dial(probe, endpoint);
  if (!client.ok()) co_return base::Error();
  auto answer = co_await (*client)->Call(probe, "", "Target.attachToBrowserTarget");
  (void)co_await (*client)->Close();
  if (!answer.ok()) {
    const auto* err = base::As<zelk::devtools::Error>(answer.error());
    if (err != nullptr && err->Code == -32601) co_return base::Error::New(std::string(kNoBrowserSession));
  }
  co_return base::Error();
}

}  // namespace zelk::caps::cdp
