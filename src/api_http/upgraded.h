// A connection handed over after a 101 reply (Asio types: include only from
// the code that takes connections over).
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "api_http/types.h"

namespace quorvane::api_http {

struct UpgradedConnection {
  boost::beast::tcp_stream stream;
  // Bytes already read past the request head (the first client frames).
  boost::beast::flat_buffer leftover;
};

}  // namespace quorvane::api_http
