// Internal to the api_http module (Asio types): notices an HTTP/1.1 client
// that leaves while its reply is still being produced, so that the work
// done for it (a relay forwarder waiting on a silent upstream) is freed at
// once instead of at the next write.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

namespace quorvane::api_http::detail {

class ClientWatch;

// Watches the connected socket `fd` (not taken over: the watch uses its own
// duplicate). `gone` runs once, on the executor, when the peer has closed or
// shut down its sending side, or the connection failed. Bytes the client
// sends meanwhile (a pipelined request) are left unread for the connection.
// Returns none when no watch could be set up.
std::shared_ptr<ClientWatch> watch_client(const boost::asio::any_io_executor& ex, int fd,
                                          std::function<void()> gone);

// Ends the watch without calling `gone` (the reply is done). Call on the
// executor's thread.
void stop_watch(const std::shared_ptr<ClientWatch>& watch);

}  // namespace quorvane::api_http::detail
