// A curl_slist owned by the scope that builds it (request headers), freed
// when it goes; it must outlive the transfer that uses it.
//
// Thread-safety: a plain value, not copyable.
#pragma once

#include <curl/curl.h>

#include <string>

namespace zelk::curl {

class Slist {
 public:
  Slist() = default;
  Slist(const Slist&) = delete;
  Slist& operator=(const Slist&) = delete;
  ~Slist() { curl_slist_free_all(list_); }

  // Appends a line; false when curl is out of memory (the list is kept).
  [[nodiscard]] bool Append(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (!next) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

}  // namespace zelk::curl
