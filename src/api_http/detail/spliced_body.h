// Internal to the api_http module (Asio types): a reply whose body comes
// through a pipe (lib::FileBody), sent over a plain connection without the
// bytes passing through the daemon's memory: the kernel moves them from the
// pipe into the socket (splice), as the folder worker moved them from the
// file into the pipe.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <string_view>

#include "api_http/reply_budget.h"
#include "api_http/reply_credential.h"
#include "lib/file_body.h"

namespace quorvane::api_http::detail {

enum class SplicedReply {
  Sent,    // the head and every announced byte went out
  Failed,  // the connection failed, its peer took nothing for the stall, or
           // the source ended early, failed or stalled: the connection is
           // to be closed, the client having fewer bytes than announced
  Copy,    // the head went out, no body byte did, and this system cannot
           // splice into the socket: the body is to be copied instead
};

// Sends `head`, then the body's `length` bytes from its pipe, waiting for
// the pipe (the body's stall at most) and for the socket (`stall` at most)
// on the connection's runtime, never in a blocking call. The head goes out
// with the first body bytes when the pipe holds some already. Each piece
// the peer takes is progress for `holder`, when given; each piece goes out
// only while `credential` (when given) holds, else the connection is reset.
boost::asio::awaitable<SplicedReply> splice_file_reply(boost::beast::tcp_stream& stream, std::string_view head,
                                                        const lib::FileBody& body, std::chrono::milliseconds stall,
                                                        ReplyHolder* holder, ReplyCredential* credential);

}  // namespace quorvane::api_http::detail
