// A connection handed over after a 101 reply (Asio types: include only from
// the code that takes connections over). The stream is plain TCP or TLS;
// the receiver sees one small interface for both.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "api_http/blocking_pool.h"
#include "api_http/connection_table.h"
#include "api_http/runtime_gate.h"
#include "api_http/session_lanes.h"
#include "api_http/types.h"
#include "lib/tcp_progress.h"

namespace quorvane::api_http {

// The byte stream of an upgraded connection. One read and one write may be
// in progress at the same time; every call runs on the connection's
// executor.
class UpgradedStream {
 public:
  using ReadResult = std::pair<boost::system::error_code, std::size_t>;
  virtual ~UpgradedStream() = default;
  virtual boost::asio::any_io_executor get_executor() = 0;
  virtual boost::asio::awaitable<ReadResult> read_some(boost::asio::mutable_buffer buffer) = 0;
  // Writes some bytes of `buffers`, as many as the connection takes now
  // (waiting for room when it takes none), and tells how many.
  virtual boost::asio::awaitable<ReadResult> write_some(std::span<const boost::asio::const_buffer> buffers) = 0;
  // What the peer has taken so far by its transport's count (what it
  // acknowledged) and what still waits for it there; none when unknown.
  virtual std::optional<lib::TcpPeerProgress> peer_progress() = 0;
  // Ends our sending side (the peer sees the end of the stream).
  virtual void shutdown_send() = 0;
  // Closes the connection; pending operations end with an error.
  virtual void close() = 0;
  // Closes the connection and drops what still waits to be sent to the peer
  // (it sees a reset where the stream stopped), so that nothing more of it
  // reaches the peer.
  virtual void abort() { close(); }
  // A time limit for the operations in progress and those started later.
  virtual void expires_after(std::chrono::steady_clock::duration d) = 0;
  virtual void expires_never() = 0;
};

struct UpgradedConnection {
  std::unique_ptr<UpgradedStream> stream;
  // Bytes already read past the request head (the first client frames).
  boost::beast::flat_buffer leftover;
  // The listener's limit for a write its peer takes nothing of.
  std::chrono::milliseconds write_stall{30'000};
  // The connection's slot in its listener (null outside a listener): the
  // receiver sets how to cut it and frees it when it ends.
  std::shared_ptr<ConnectionSlot> slot;
  // Where the receiver's blocking work runs, and the way other threads
  // post into the connection's runtime. The listener ends the pools'
  // workers and closes the gate before its runtime goes, so that nothing
  // handed to either outlives the runtime it reports to.
  BlockingPool* pool = nullptr;
  // The lanes that work waits in by credential (api_http/session_lanes.h);
  // `pool` is their workers. Null: none (the receiver runs its work in
  // `pool` as it comes).
  SessionLanes* lanes = nullptr;
  std::shared_ptr<RuntimeGate> gate;
};

}  // namespace quorvane::api_http
