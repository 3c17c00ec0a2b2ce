// The credential a request (or a session) was opened with, as the HTTP layer
// ranks it for the memory it may hold. Plain C++: route glue includes it.
#pragma once

#include <cstdint>

namespace quorvane::api_http {

enum class CredentialClass : std::uint8_t {
  None = 0,      // no valid credential (also a refused one)
  ReadOnly = 1,  // a credential short of the master token: a share token, the peer token, the relay token
  Full = 2,      // the master token
};

}  // namespace quorvane::api_http
