#include "cmd/zelk/cdpflags.h"

#include "browser/options.h"
#include "cdp/client.h"

namespace zelk::cmd {
namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

base::Error SingleCDP::Set(std::string_view text) {
  if (set_) return base::Error::New("--cdp names one browser; use --cdp-extra for more");
  value_ = std::string(text);
  set_ = true;
  return {};
}

base::Result<std::string> CDPTarget(std::string_view arg) {
  if (arg.find("://") != std::string_view::npos) return std::string(Trim(arg));
  auto a = browser::NormalizeCDPURL(arg);
  if (!a.ok()) return a.error();
  return a->base;
}

loop::Task<base::Result<DialedCDP>> DialCDP(base::Context ctx, std::string arg) {
  auto target = CDPTarget(arg);
  if (!target.ok()) co_return target.error();
  std::string address = *target;
  auto client = co_await cdp::Dial(std::move(ctx), std::move(address));
  if (!client.ok()) co_return client.error();
  co_return DialedCDP{std::move(*client), std::move(*target)};
}

std::vector<int> CDPPorts(const std::vector<std::string>& args) {
  std::vector<int> ports;
  for (const std::string& arg : args) {
    if (arg.empty()) continue;
    auto a = browser::NormalizeCDPURL(arg);
    if (!a.ok()) continue;
    int port = browser::splitHostPort(a->base).second;
    if (port > 0) ports.push_back(port);
  }
  return ports;
}

}  // namespace zelk::cmd
