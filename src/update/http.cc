#include "update/http.h"

#include <memory>
#include <optional>

#include "curl/slist.h"
#include "curl/tls.h"

namespace zelk::update {

namespace {

constexpr long kMaxRedirects = 10;

base::Error configure(curl::Easy& easy, const Client& client, const std::string& url, const std::string& accept,
                      curl::Slist& headers) {
  base::Error err;
  auto set = [&](CURLoption o, auto v) {
    if (!err) err = easy.Set(o, v);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // A release host reached over TLS may send us elsewhere, but never out of
  // TLS: what follows a redirect is as trusted as what led to it.
  set(CURLOPT_REDIR_PROTOCOLS_STR, url.starts_with("https://") ? "https" : "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(client.limit.count()));
  set(CURLOPT_USERAGENT, "zelk-cli");
  // Without an accept value no Accept header goes out at all: "Accept:"
  // with nothing after it drops the one curl would add.
  if (!headers.Append(accept.empty() ? std::string("Accept:") : "Accept: " + accept)) {
    return base::Error::New("curl: out of memory for the request headers");
  }
  set(CURLOPT_HTTPHEADER, headers.get());
  if (!err) err = curl::VerifyServers(easy, client.caPem);
  return err;
}

}  // namespace

loop::Task<base::Error> Stream(base::Context ctx, Client client, std::string url, std::string accept,
                               std::function<curl::Take(std::string_view)> piece,
                               std::function<void(std::function<void()> resume)> onResume) {
  auto easy = std::make_shared<curl::Easy>();
  if (!easy->Valid()) co_return base::Error::New("curl: no handle");
  curl::Slist headers;
  if (auto err = configure(*easy, client, url, accept, headers)) co_return err;
  if (onResume) {
    onResume([weak = std::weak_ptr<curl::Easy>(easy)] {
      if (auto e = weak.lock()) e->Resume();
    });
  }
  // The status is known by the first piece of the body; another one than
  // 200 ends the transfer there.
  long refused = 0;
  bool checked = false;
  CURL* handle = easy->Handle();
  easy->OnWrite([&](std::string_view p) {
    if (!checked) {
      long status = 0;
      curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
      checked = true;
      if (status != 200) {
        refused = status;
        return curl::Take::kAbort;
      }
    }
    return piece(p);
  });
  base::Error err = co_await curl::SharedDriver().Perform(ctx, *easy);
  if (refused != 0) co_return base::Errorf("HTTP {}", refused);
  if (err) co_return err;
  long status = 0;
  (void)easy->Info(CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) co_return base::Errorf("HTTP {}", status);
  co_return base::Error();
}

loop::Task<base::Result<std::string>> Get(base::Context ctx, Client client, std::string url, std::size_t limit,
                                          std::string accept) {
  auto body = std::make_shared<std::string>();
  auto over = std::make_shared<bool>(false);
  std::function<curl::Take(std::string_view)> piece = [body, over, limit](std::string_view p) {
    if (body->size() + p.size() > limit) {
      *over = true;
      return curl::Take::kAbort;
    }
    body->append(p);
    return curl::Take::kAll;
  };
  std::function<void(std::function<void()>)> noResume;
  base::Error err =
      co_await Stream(ctx, std::move(client), std::move(url), std::move(accept), std::move(piece), std::move(noResume));
  if (*over) co_return base::Errorf("response larger than {} bytes", limit);
  if (err) co_return err;
  co_return std::move(*body);
}

}  // namespace zelk::update
