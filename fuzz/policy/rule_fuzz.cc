// Feeds arbitrary text to the rule and address parsers and checks what must
// hold for everything they accept: a rule's text parses back to the same
// rule, an address's text to the same address, and the decision for a
// parsed address never fails to return.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "policy/policy.h"
#include "policy/rule.h"

namespace {

using namespace zelk::policy;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto rule = ParseRule(text); rule.ok()) {
    auto again = ParseRule(rule->String());
    Check(again.ok() && *again == *rule);
    Check(canonicalPrefix(rule->prefix) == rule->prefix);
  }
  Rules rules;
  (void)rules.Set(text);
  Ports ports;
  (void)ports.Set(text);
  if (auto addr = Addr::Parse(text)) {
    auto again = Addr::Parse(addr->String());
    Check(again && *again == *addr);
    static const Policy local = Local({8080});
    (void)local.check(*addr, 8080);
    (void)local.CheckDatagram(*addr, 53);
    (void)local.AllowsAny(*addr);
  }
  if (auto ap = AddrPort::Parse(text)) {
    auto again = AddrPort::Parse(ap->String());
    Check(again && *again == *ap);
  }
  return 0;
}
