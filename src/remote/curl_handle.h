// Owners of libcurl's handles: an easy handle and a header list, released
// with the library's own functions. Only for files that already use libcurl.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace quorvane::remote {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, SlistDeleter>;

// What every transfer's connection is set to, applied to a new or reset
// handle: each request goes out as it is written, never held back until
// the server acknowledges what went before (lib/tcp_no_delay.h).
inline void apply_connection_options(CURL* c) { curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L); }

// Appends one header line to the list; a line that cannot be added (out of
// memory) is left out and the list stays whole.
inline void append_header(CurlSlist& list, const char* line) {
  curl_slist* next = curl_slist_append(list.get(), line);
  if (next != nullptr) {
    (void)list.release();
    list.reset(next);
  }
}

}  // namespace quorvane::remote
