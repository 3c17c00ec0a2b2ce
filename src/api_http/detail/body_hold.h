// Internal to the api_http module (Asio types): request body bytes held for
// a request, counted against the daemon's budget under the credential the
// request presented.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "api_http/detail/server.h"

namespace quorvane::api_http::detail {

// Body bytes held for one request, counted against the daemon's budget from
// before they are read until the request is answered. Given back when it
// ends, and memory handed back to the system should that end a burst.
class BodyHold {
 public:
  BodyHold(ListenerServices& services, CredentialClass credential, boost::asio::any_io_executor executor)
      : services_(services), credential_(credential), executor_(std::move(executor)) {}
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;
  ~BodyHold();

  // Raises the reservation to `bytes` in all; false (nothing more taken)
  // when the budget has no room.
  bool reach(std::uint64_t bytes);

 private:
  ListenerServices& services_;
  CredentialClass credential_;
  boost::asio::any_io_executor executor_;
  std::size_t held_ = 0;
};

// Stopped: the listener's graceful stop came before the whole body.
enum class HeldRead { Ok, TooLarge, Failed, NoRoom, Stopped };

// Reads the whole body into `out` under `hold`: a declared length is
// reserved before the first byte is read; a body of unknown length is read
// piece by piece, its room reserved before it grows. TooLarge past `limit`.
boost::asio::awaitable<HeldRead> read_held(BodySource& body, std::uint64_t limit, BodyHold& hold, std::string& out);

}  // namespace quorvane::api_http::detail
