// Request headers for CURLOPT_HTTPHEADER, freed with the object.
//
//   curl::HeaderList headers;
//   if (!headers.Append("Content-Type: application/json")) return ...;
//   easy.Set(CURLOPT_HTTPHEADER, headers.get());   // headers outlive the transfer
//
// Thread-safety: a plain value for one transfer.
#pragma once

#include <curl/curl.h>

namespace zelk::curl {

class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { curl_slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  // Appends one "Name: value" line ("Name:" removes a header curl would
  // send); false, changing nothing, when curl could not allocate.
  bool Append(const char* line) {
    curl_slist* more = curl_slist_append(list_, line);
    if (!more) return false;
    list_ = more;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

}  // namespace zelk::curl
