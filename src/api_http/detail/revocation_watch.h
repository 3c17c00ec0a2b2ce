// Internal to the api_http module (Asio types): a long reply ended once the
// credential it is sent under is revoked, whether it is sending (each piece
// looks first) or waiting for its peer (the revocation resets the
// connection from its own thread). One waiting for its source sends nothing
// more and ends when the source moves or its stall bound passes. A request
// whose body is still read, or whose answer is still made, is held the same
// way.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "api_http/detail/stream_adapter.h"
#include "api_http/reply_credential.h"
#include "api_http/runtime_gate.h"

namespace quorvane::api_http::detail {

// While kept, every revocation has `executor` ask whether `credential`
// still holds, and call `revoked` there, once, when it does not. The news
// comes on any thread (another listener's among them), so it reaches the
// executor through its listener's `gate`. Made and dropped on the
// executor's thread; `credential` outlives it.
class RevocationWatch {
 public:
  RevocationWatch(const boost::asio::any_io_executor& executor, const std::shared_ptr<RuntimeGate>& gate,
                  ReplyCredential& credential, std::function<void()> revoked)
      : state_(std::make_shared<State>(State{&credential, std::move(revoked)})) {
    handle_ = credential.watch([weak = std::weak_ptr<State>(state_), executor, gate] {
      (void)gate->enter([&] {
        boost::asio::post(executor, [weak] {
          // Gone: the reply ended before the news came.
          const std::shared_ptr<State> s = weak.lock();
          if (!s || !s->revoked || s->credential->holds()) return;
          std::exchange(s->revoked, nullptr)();
        });
      });
    });
  }
  RevocationWatch(const RevocationWatch&) = delete;
  RevocationWatch& operator=(const RevocationWatch&) = delete;
  ~RevocationWatch() { handle_.reset(); }

 private:
  struct State {
    ReplyCredential* credential;
    std::function<void()> revoked;
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<void> handle_;
};

// What a request is held to while it is read or its answer is made: while
// kept, a revocation of the credential it was asked with calls `end` on the
// executor's thread (once), so that the request goes no further. Made and
// dropped on the executor's thread; neither copied nor moved.
class RequestHold {
 public:
  RequestHold(const boost::asio::any_io_executor& executor, const std::shared_ptr<RuntimeGate>& gate,
              const ReplyCredential& asked, std::function<void()> end)
      : credential_(asked) {
    if (credential_.held()) watch_.emplace(executor, gate, credential_, std::move(end));
  }
  RequestHold(const RequestHold&) = delete;
  RequestHold& operator=(const RequestHold&) = delete;

  // Whether the credential still holds (looked at now, not only when told).
  bool holds() { return credential_.holds(); }
  // A copy of the credential, for a look made on another thread.
  const ReplyCredential& credential() const { return credential_; }
  // From here on a revocation no longer ends the request.
  void release() { watch_.reset(); }

 private:
  ReplyCredential credential_;
  std::optional<RevocationWatch> watch_;
};

// Whether the next piece of a reply may go out on `stream`: when the
// reply's credential was revoked, the connection is reset instead, so that
// what waits in it for the peer goes no further either.
template <class Stream>
bool may_send(Stream& stream, ReplyCredential* credential) {
  if (!credential || credential->holds()) return true;
  abort_connection(stream);
  return false;
}

}  // namespace quorvane::api_http::detail
