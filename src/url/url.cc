#include "url/url.h"

namespace zelk::url {

std::optional<Host> ParseHost(std::string_view, bool) { return std::nullopt; }
bool IsSpecialScheme(std::string_view) { return false; }
std::optional<std::uint16_t> DefaultPort(std::string_view) { return std::nullopt; }
std::optional<Url> Parse(std::string_view, const Url*) { return std::nullopt; }
std::string Url::Href(bool) const { return {}; }
std::string Url::Protocol() const { return {}; }
std::string Url::HostPort() const { return {}; }
std::string Url::Port() const { return {}; }
std::optional<std::uint16_t> Url::PortNumber() const { return std::nullopt; }
std::string Url::Search() const { return {}; }
std::optional<std::string_view> Url::Query() const { return std::nullopt; }
std::string Url::Hash() const { return {}; }
std::optional<std::string_view> Url::Fragment() const { return std::nullopt; }
std::string Url::Origin() const { return {}; }
bool Url::SetHostname(std::string_view) { return false; }

}  // namespace zelk::url
