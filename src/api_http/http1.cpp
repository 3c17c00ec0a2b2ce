// One API connection: HTTP/1.1 with the program's limits, each request given
// to the front end and its reply written back.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <optional>
#include <type_traits>

#include "api_http/detail/client_watch.h"
#include "api_http/detail/pipe_wait.h"
#include "api_http/detail/revocation_watch.h"
#include "api_http/detail/server.h"
#include "api_http/detail/spliced_body.h"
#include "api_http/detail/stream_adapter.h"
#include "api_http/detail/timed_write.h"
#include "api_http/raw_format.h"
#include "api_http/log_bridge.h"
#include "api_http/peer_mark.h"
#include "api_http/relay_ingress.h"
#include "api_http/reply_budget.h"
#include "api_http/request_credential.h"
#include "api_http/response_head.h"
#include "api_http/upgraded.h"
#include "lib/text.h"

namespace quorvane::api_http::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace {

// Largest request head held while parsing; beyond it 431 and close.
constexpr std::uint32_t kHeaderLimit = 417792;
// Longest header (or trailer) field name and value the parser keeps; a
// longer one is refused like a head over the limit.
constexpr std::size_t kMaxFieldBytes = 65533;
constexpr std::size_t kMaxHeaderFields = 100;
constexpr std::size_t kReadBufferLimit = kHeaderLimit + 65536;
constexpr std::size_t kMaxTargetLength = 65534;
// Room the read buffer keeps while a body is read: Beast reads at most
// 64 KiB at a time, and no more than the buffer's free capacity (at least
// 512 bytes), so without it a body arrives in reads of a few hundred bytes.
constexpr std::size_t kBodyReadRoom = 65536;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Beast's request parser, refusing a field too long for its field store
// (which would otherwise throw from inside the read) as a head over the
// limit. Trailer fields of a chunked body pass through here too. The head
// is read with a string body; a body read piece by piece continues in the
// same parser with a buffer body.
template <class Body>
class CheckedParser final : public http::request_parser<Body> {
 public:
  CheckedParser() = default;
  template <class OtherBody>
  explicit CheckedParser(CheckedParser<OtherBody>&& other)
      : http::request_parser<Body>(static_cast<http::request_parser<OtherBody>&&>(other)) {}

 private:
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = http::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }
};
using Parser = CheckedParser<http::string_body>;
using PieceParser = CheckedParser<http::buffer_body>;

// Transfer codings this server reads: "chunked" alone. Anything else (an
// unknown coding, or chunked that is not the only and final one) leaves the
// body length undeterminable, and the bytes would be read as a second
// request: 400 and close (RFC 9112 section 6.3).
bool transfer_coding_acceptable(const HeaderList& headers) {
  std::size_t codings = 0;
  bool chunked_only = true;
  for (const auto& [name, value] : headers) {
    if (name != "transfer-encoding") continue;
    std::string_view rest = value;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view item = lib::trim_ows(rest.substr(0, comma));
      ++codings;
      if (!lib::ascii_iequals(item, "chunked")) chunked_only = false;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return codings == 0 || (codings == 1 && chunked_only);
}

constexpr std::string_view kLastChunk = "0\r\n\r\n";
// A body sent from a file goes out in pieces of at most this size.
constexpr std::uint64_t kFilePieceBytes = 1024 * 1024;

std::string fmt_chunk_size(std::size_t n) {
  char buf[24];
  const int len = std::snprintf(buf, sizeof buf, "%zx\r\n", n);
  return std::string(buf, len > 0 ? static_cast<std::size_t>(len) : 0);
}

// A bare answer of the HTTP layer itself (no front end involved).
FrontReply layer_reply(std::uint16_t status) {
  FrontReply r;
  r.status = status;
  return r;
}

// Header fields grouped by name: names lower case in order of first
// appearance, all values of a name following each other in received order.
HeaderList collect_headers(const http::fields& fields) {
  HeaderList out;
  for (const auto& f : fields) {
    std::string name(f.name_string());
    for (auto& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::size_t insert_at = out.size();
    for (std::size_t i = out.size(); i > 0; --i) {
      if (out[i - 1].first == name) {
        insert_at = i;
        break;
      }
    }
    out.emplace(out.begin() + static_cast<std::ptrdiff_t>(insert_at), std::move(name), std::string(f.value()));
  }
  return out;
}

// The peer has shut down its sending side (or reset): a reply would go
// nowhere. Only looks, never consumes bytes.
bool peer_finished_sending(beast::tcp_stream& stream) {
  char byte = 0;
  const auto fd = stream.socket().native_handle();
  const auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0;
}

// A client that opens with the HTTP/2 connection preface is not an HTTP/1.1
// client: its connection is closed without a response.
bool starts_with_h2_preface(const beast::flat_buffer& buffer) {
  constexpr std::string_view kPrefaceLine = "PRI * HTTP/2.0\r\n";
  const auto data = buffer.data();
  const std::string_view have(static_cast<const char*>(data.data()), data.size());
  return have.substr(0, kPrefaceLine.size()) == kPrefaceLine;
}

// What the HTTP/1.1 server leaves after a 101 reply went out: the upgrade's
// receiver and what was read past the request head. The stream itself stays
// with the connection task, which alone gives it away.
struct HandOver {
  std::function<void(std::unique_ptr<UpgradedConnection>)> take_over;
  beast::flat_buffer leftover;
  std::chrono::milliseconds stall{};
};

// The connection leaves this module: the stream (plain or TLS), the bytes
// read ahead and its slot in the listener go to the upgrade's receiver,
// with the listener's pool and gate for its work.
// `stream` is moved from.
template <class Stream>
void give_away(Stream&& stream, HandOver hand_over, std::shared_ptr<ConnectionSlot> slot,
               ListenerServices& services) {
  auto conn = std::make_unique<UpgradedConnection>();
  conn->slot = std::move(slot);
  conn->pool = &services.session_lanes.workers();
  conn->lanes = &services.session_lanes;
  conn->gate = services.gate;
  conn->stream = std::make_unique<StreamAdapter<Stream>>(std::move(stream));
  conn->leftover = std::move(hand_over.leftover);
  conn->write_stall = hand_over.stall;
  hand_over.take_over(std::move(conn));
}

template <class Stream>
class Http1Body final : public BodySource {
 public:
  // The whole body (and the interim 100 Continue) must be through by
  // `deadline`; a sender that trickles ends its connection then.
  Http1Body(Stream& stream, beast::flat_buffer& buffer, Parser& parser, bool expect_continue,
            std::chrono::steady_clock::time_point deadline, StopCalls& stops)
      : stream_(stream), buffer_(buffer), parser_(parser), expect_continue_(expect_continue), deadline_(deadline),
        stops_(stops) {}
  ~Http1Body() override { stop_watch(watch_); }

  void when_client_gone(std::function<void()> gone) override {
    auto& socket = beast::get_lowest_layer(stream_).socket();
    stop_watch(watch_);
    watch_ = watch_client(socket.get_executor(), socket.native_handle(), std::move(gone));
  }

  std::optional<std::uint64_t> declared_length() const override {
    if (pieces_) return pieces_->content_length() ? std::optional<std::uint64_t>(*pieces_->content_length()) : std::nullopt;
    if (parser_.is_done()) return parser_.get().body().size();
    if (const auto declared = parser_.content_length()) return *declared;
    return std::nullopt;
  }

  bool complete() const override { return pieces_ ? pieces_->is_done() : parser_.is_done(); }

  // A read under way fails at once, and the client sees a reset.
  void end_revoked() override { abort_connection(stream_); }

  asio::awaitable<Outcome> read_all(std::uint64_t limit, std::string& out) override {
    if (pieces_) co_return Outcome::Failed;
    if (parser_.is_done()) {
      out = std::move(parser_.get().body());
      co_return Outcome::Ok;
    }
    if (const auto declared = parser_.content_length(); declared && *declared > limit) co_return Outcome::TooLarge;
    if (stops_.stopped()) co_return Outcome::Stopped;
    const BodyDeadline deadline = arm_body_read();
    if (!co_await send_continue_once()) co_return Outcome::Failed;
    parser_.body_limit(limit);
    bool stopped = false;
    StopCalls::Entry stop = stop_read(stopped);
    auto [ec, n] = co_await http::async_read(stream_, buffer_, parser_, kTuple);
    (void)n;
    stop.reset();
    if (stopped) co_return Outcome::Stopped;
    if (ec == http::error::body_limit) co_return Outcome::TooLarge;
    if (ec) co_return Outcome::Failed;
    out = std::move(parser_.get().body());
    co_return Outcome::Ok;
  }

  asio::awaitable<Outcome> read_some(std::uint64_t limit, char* room, std::size_t size, std::size_t& got) override {
    got = 0;
    if (!pieces_) {
      if (parser_.is_done()) co_return Outcome::Ok;  // an empty body
      if (const auto declared = parser_.content_length(); declared && *declared > limit) co_return Outcome::TooLarge;
      // The head is parsed and no body byte was taken: the parser goes on
      // with a body that reads into the caller's room.
      pieces_.emplace(std::move(parser_));
      pieces_->body_limit(limit);
    }
    if (pieces_->is_done()) co_return Outcome::Ok;
    if (stops_.stopped()) co_return Outcome::Stopped;
    const BodyDeadline deadline = arm_body_read();
    if (!co_await send_continue_once()) co_return Outcome::Failed;
    auto& body = pieces_->get().body();
    body.data = room;
    body.size = size;
    body.more = true;
    bool stopped = false;
    StopCalls::Entry stop = stop_read(stopped);
    auto [ec, n] = co_await http::async_read(stream_, buffer_, *pieces_, kTuple);
    (void)n;
    stop.reset();
    got = size - body.size;
    body.data = nullptr;
    body.size = 0;
    if (stopped) co_return Outcome::Stopped;
    if (ec == http::error::need_buffer) co_return Outcome::Ok;  // the room is full
    if (ec == http::error::body_limit) co_return Outcome::TooLarge;
    if (ec) co_return Outcome::Failed;
    co_return Outcome::Ok;
  }

 private:
  using Lowest = std::remove_reference_t<decltype(beast::get_lowest_layer(std::declval<Stream&>()))>;
  // Lifts the connection's deadline when the body read ends, however it ends.
  struct BodyDeadline {
    explicit BodyDeadline(Lowest& l) : layer(l) {}
    BodyDeadline(const BodyDeadline&) = delete;
    BodyDeadline& operator=(const BodyDeadline&) = delete;
    ~BodyDeadline() { layer.expires_never(); }
    Lowest& layer;
  };

  // Sets the body's deadline on the connection and room in the read buffer.
  BodyDeadline arm_body_read() {
    Lowest& lowest = beast::get_lowest_layer(stream_);
    lowest.expires_at(deadline_);
    buffer_.reserve(kBodyReadRoom);
    return BodyDeadline{lowest};
  }

  // While a body read waits on its client, the listener's stop ends it:
  // the request is answered with the stopping answer and nothing it sent
  // is kept. `stopped` must outlive the entry.
  StopCalls::Entry stop_read(bool& stopped) {
    return stops_.add([this, &stopped] {
      stopped = true;
      beast::get_lowest_layer(stream_).cancel();
    });
  }

  // The interim 100 Continue, before the first body byte is read (once).
  asio::awaitable<bool> send_continue_once() {
    if (!expect_continue_) co_return true;
    expect_continue_ = false;
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinueResponse), kTuple);
    (void)n;
    co_return !ec;
  }

  Stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  // Set once the body is read piece by piece: the parser moved on from
  // `parser_`, which is no longer used.
  std::optional<PieceParser> pieces_;
  bool expect_continue_;
  std::chrono::steady_clock::time_point deadline_;
  StopCalls& stops_;
  // Set while the request's reply waits on work done for this client.
  std::shared_ptr<ClientWatch> watch_;
};

// Whether `Stream` is a plain connection (else TLS).
template <class Stream>
constexpr bool kPlain = std::is_same_v<Stream, beast::tcp_stream>;

// Over TLS a head of its own would be a record of its own, and the head
// written apart from its body is what a peer's delayed acknowledgement
// holds up: a head shorter than a record.
constexpr std::size_t kTlsRecordBytes = 16 * 1024;

// A reply's head and (the start of) its body as one write: a plain
// connection sends both buffers in one call; over TLS, where each buffer
// beyond a record's size is written as records of its own, the head takes
// the body's first bytes into its own buffer, up to one record, and the
// rest follows in the same write.
template <class Stream>
std::array<asio::const_buffer, 2> gather(std::string& head, std::string_view body) {
  if constexpr (!kPlain<Stream>) {
    const std::size_t room = head.size() < kTlsRecordBytes ? kTlsRecordBytes - head.size() : 0;
    const std::size_t taken = std::min(room, body.size());
    head.append(body.substr(0, taken));
    body.remove_prefix(taken);
  }
  return {asio::buffer(head), asio::buffer(body.data(), body.size())};
}

// Sends a reply whose body is in memory (its own or a shared constant one,
// sent from where it is held). False when the connection failed, or the
// peer took nothing for `stall`.
template <class Stream>
asio::awaitable<bool> write_reply(Stream& stream, const FrontReply& reply, const ResponseFraming& framing,
                                  std::chrono::milliseconds stall, ReplyHolder* holder = nullptr) {
  std::string head = build_response_head(reply, framing, http_date_now());
  std::string_view body;
  if (status_has_body(reply.status, framing.head_request)) body = reply_body_view(reply);
  const std::array<asio::const_buffer, 2> bufs = gather<Stream>(head, body);
  const beast::error_code ec = co_await write_progressing(stream, bufs, stall, holder);
  co_return !ec;
}

// Sends a streamed reply: the head, then each piece as it arrives (chunked
// for HTTP/1.1), until the producer ends it. The producer is released when
// this ends early.
template <class Stream>
asio::awaitable<bool> write_streamed_reply(Stream& stream, const FrontReply& reply, const ResponseFraming& framing,
                                           std::chrono::milliseconds stall, ReplyHolder* holder) {
  std::shared_ptr<StreamedBody> body = reply.streamed_body;
  struct Release {
    std::shared_ptr<StreamedBody>& body;
    ~Release() { body->abandon(); }
  } release{body};
  const std::string head = build_response_head(reply, framing, http_date_now());
  const auto head_buffer = asio::buffer(head);
  if (co_await write_progressing(stream, head_buffer, stall, holder)) co_return false;
  if (!status_has_body(reply.status, framing.head_request)) co_return true;
  const bool chunked = !framing.http10;
  while (true) {
    std::optional<RelayEvent> event = co_await body->next();
    if (!event) break;
    auto* piece = std::get_if<std::string>(&*event);
    if (!piece || piece->empty()) continue;
    std::string frame;
    if (chunked) {
      frame = fmt_chunk_size(piece->size());
      frame.append(*piece);
      frame.append("\r\n");
    } else {
      frame = std::move(*piece);
    }
    const auto frame_buffer = asio::buffer(frame);
    if (co_await write_progressing(stream, frame_buffer, stall, holder)) co_return false;
  }
  // A body cut short (or a client gone) is never completed: the connection
  // ends without the last chunk.
  if (body->ended_early()) co_return false;
  if (chunked) {
    const auto last_buffer = asio::buffer(kLastChunk);
    if (co_await write_progressing(stream, last_buffer, stall, holder)) co_return false;
  }
  co_return true;
}

// Sends a reply whose body comes through a pipe (lib::FileBody): the head,
// then the announced length as it comes (spliced on a plain connection,
// else in pieces of at most 1 MiB), waiting for the pipe on this runtime,
// never in a blocking read. A source that ends early, fails or stalls past
// its bound cuts the connection (false): the client sees fewer bytes than
// announced, never other bytes.
template <class Stream>
asio::awaitable<bool> write_file_reply(Stream& stream, const FrontReply& reply, const ResponseFraming& framing,
                                       std::chrono::milliseconds stall, ReplyHolder* holder,
                                       ReplyCredential* credential) {
  std::string head = build_response_head(reply, framing, http_date_now());
  if (!status_has_body(reply.status, framing.head_request)) {
    const auto head_buffer = asio::buffer(head);
    co_return !co_await write_progressing(stream, head_buffer, stall, holder);
  }
  const lib::FileBody& file = *reply.file_body;
  // A plain connection has the kernel move the bytes from the pipe into
  // its socket; over TLS they are read into a piece, sealed and written.
  bool head_sent = false;
  if constexpr (kPlain<Stream>) {
    const SplicedReply spliced = co_await splice_file_reply(stream, head, file, stall, holder, credential);
    if (spliced != SplicedReply::Copy) co_return spliced == SplicedReply::Sent;
    head_sent = true;
  }
  std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(kFilePieceBytes, file.length)), '\0');
  // Made at the first wait: a source that always has bytes needs none.
  std::optional<PipeWait> source;
  std::uint64_t sent = 0;
  while (sent < file.length) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), file.length - sent));
    const ssize_t got = ::read(file.fd.get(), piece.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The head goes before a wait, alone: the client learns of the
      // reply, and of a source that stalls, as it would with bytes.
      if (!head_sent) {
        const auto head_buffer = asio::buffer(head);
        if (co_await write_progressing(stream, head_buffer, stall, holder)) co_return false;
        head_sent = true;
      }
      if (!source) source.emplace(stream.get_executor(), file.fd.get());
      if (!co_await source->readable(file.stall)) co_return false;
      continue;
    }
    if (got <= 0) co_return false;
    if (!may_send(stream, credential)) co_return false;
    const std::string_view got_bytes(piece.data(), static_cast<std::size_t>(got));
    if (!head_sent) {
      // The head goes out with the first bytes.
      const std::array<asio::const_buffer, 2> bufs = gather<Stream>(head, got_bytes);
      if (co_await write_progressing(stream, bufs, stall, holder)) co_return false;
      head_sent = true;
    } else {
      const auto piece_buffer = asio::buffer(got_bytes.data(), got_bytes.size());
      if (co_await write_progressing(stream, piece_buffer, stall, holder)) co_return false;
    }
    sent += static_cast<std::uint64_t>(got);
  }
  if (!head_sent) {  // an empty body
    const auto head_buffer = asio::buffer(head);
    co_return !co_await write_progressing(stream, head_buffer, stall, holder);
  }
  co_return true;
}

// The HTTP layer's own refusal of a request head; the connection closes.
// (Arguments of co_await calls are named objects throughout: g++ 12
// destroys temporaries of a co_await expression twice.)
template <class Stream>
asio::awaitable<void> refuse_head(Stream& stream, std::uint16_t status, std::chrono::milliseconds stall) {
  const FrontReply reply = layer_reply(status);
  const ResponseFraming framing{false, false, false};
  co_await write_reply(stream, reply, framing, stall);
}

// Shuts our side, then reads and drops what the peer still sends of the
// unread body (within the drain's bounds), so that an answer sent before
// the body reaches a client that reads only once it has sent everything.
template <class Stream>
asio::awaitable<void> lingering_close(Stream& stream, beast::flat_buffer& buffer,
                                      std::chrono::steady_clock::time_point body_deadline) {
  auto& lowest = beast::get_lowest_layer(stream);
  beast::error_code ignored;
  lowest.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  std::uint64_t drained = 0;
  while (drained <= kRefusedBodyDrainBytes) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= body_deadline) break;
    lowest.expires_at(std::min(body_deadline, now + kRefusedBodyDrainIdle));
    buffer.clear();
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(16384), kTuple);
    if (ec || n == 0) break;
    drained += n;
  }
  lowest.expires_never();
}

// What a pick of the connection by the reply budget is checked against on
// the connection's thread: whether a reply is being written, and whether
// its peer takes it.
struct ReplyWatch {
  ReplyHolder* holder = nullptr;
  bool writing = false;
  PeerMark peer;

  // While a reply is written; its peer's progress is measured from its
  // start.
  class Writing {
   public:
    Writing(ReplyWatch& watch, int fd) : watch_(watch) {
      watch_.writing = true;
      watch_.peer.note(fd);
    }
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;
    ~Writing() { done(); }
    void done() { watch_.writing = false; }

   private:
    ReplyWatch& watch_;
  };
};

// A connection waiting for its next request when the listener's stop comes
// waits a moment more (the close linger), held as an answer the stop waits
// for, then ends: a request its client sent as the stop came, whose bytes
// may still be on their way or half read, is read and answered (with the
// stopping answer) instead of being cut unread. Lives from the start of
// the wait for a head until that request's own answer is held.
class HeadWaitAtStop {
 public:
  template <class Lowest>
  HeadWaitAtStop(ListenerServices& services, Lowest& lowest) {
    // The timer is made only at a stop: most waits never see one.
    entry_ = services.stops.add([this, &services, &lowest] {
      held_ = services.answers.begin();
      state_ = std::make_shared<State>(lowest.get_executor());
      state_->timer.expires_after(services.close_linger);
      state_->timer.async_wait([state = state_, &lowest](const boost::system::error_code& ec) {
        // The head came meanwhile (or the connection ended): nothing to cut.
        if (!ec && state->waiting) lowest.cancel();
      });
    });
  }
  HeadWaitAtStop(const HeadWaitAtStop&) = delete;
  HeadWaitAtStop& operator=(const HeadWaitAtStop&) = delete;
  ~HeadWaitAtStop() {
    if (!state_) return;
    state_->waiting = false;
    state_->timer.cancel();
  }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool waiting = true;
  };
  std::shared_ptr<State> state_;
  AnswersInFlight::Hold held_;
  StopCalls::Entry entry_;
};

// Serves HTTP/1.1 requests until the connection ends, or until an upgrade
// was answered: then the hand-over is returned and `stream` must be given
// away by its owner without being used again here.
template <class Stream>
asio::awaitable<std::optional<HandOver>> serve_http1(Stream& stream, const ApiConnContext& ctx,
                                                     ListenerServices& services) {
  auto& lowest = beast::get_lowest_layer(stream);
  // Holds the request head being parsed plus one read ahead; the body goes
  // to the parser's own storage.
  beast::flat_buffer buffer(kReadBufferLimit);
  // Replies are written one at a time: a pipelined request is not read
  // before the reply ahead of it is out, so nothing waits behind a reply
  // that its client does not read.
  const std::chrono::milliseconds stall = services.write_timeout;
  // The connection's share of the daemon's reply budget. Closing it to make
  // room is handed to this thread, does nothing once the connection is
  // over, and is carried out only if it still holds a reply that its peer
  // takes nothing of: by then the connection may have finished that reply
  // and gone on with its next request, or the kernel may show the peer
  // reading what a loaded machine had not noted as progress yet.
  const int fd = lowest.socket().native_handle();
  auto watch = std::make_shared<ReplyWatch>();
  ReplyHolder holder(*services.budget, [weak = std::weak_ptr<ReplyWatch>(watch), &stream, fd,
                                        ex = stream.get_executor(), gate = services.gate] {
    (void)gate->enter([&] {
      asio::post(ex, [weak, &stream, fd] {
        const std::shared_ptr<ReplyWatch> w = weak.lock();
        if (!w) return;
        if (!w->writing || w->peer.moved(fd, true)) {
          w->peer.note(fd);
          w->holder->spared();
          return;
        }
        api_log_repeated("h1-budget-close",
                         "API: connection closed: it held the most reply memory without progress while the "
                         "daemon's reply budget was reached");
        cut_connection(stream);
      });
    });
  });
  watch->holder = &holder;
  while (true) {
    std::optional<Parser> parser;
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);  // the front end sets the route's limit before the body

    lowest.expires_after(services.idle_timeout);
    std::optional<HeadWaitAtStop> head_wait;
    head_wait.emplace(services, lowest);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, *parser, kTuple);
    (void)n;
    lowest.expires_never();
    const auto body_deadline = std::chrono::steady_clock::now() + services.body_timeout;
    if (ec) {
      if (starts_with_h2_preface(buffer)) co_return std::nullopt;
      if (ec == http::error::header_limit) {
        co_await refuse_head(stream, 431, stall);
      } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await refuse_head(stream, 400, stall);
      }
      co_return std::nullopt;  // timeouts, resets and closes end the connection silently
    }

    // From its head to the last byte of its answer, a request is answered:
    // a graceful stop waits for it.
    AnswersInFlight::Hold answering = services.answers.begin();
    head_wait.reset();
    auto& req = parser->get();
    if (req.method_string() == "PRI" && req.target() == "*" && req.version() == 20) co_return std::nullopt;
    if (req.version() != 10 && req.version() != 11) {
      co_await refuse_head(stream, 400, stall);
      co_return std::nullopt;
    }
    if (static_cast<std::size_t>(std::distance(req.begin(), req.end())) > kMaxHeaderFields) {
      co_await refuse_head(stream, 431, stall);
      co_return std::nullopt;
    }
    if (req.target().size() > kMaxTargetLength) {
      co_await refuse_head(stream, 414, stall);
      co_return std::nullopt;
    }

    FrontRequest front;
    front.method = std::string(req.method_string());
    // The target in its origin form, once: whatever judges the request
    // (route, credential, watches, budget, slot) reads the same path the
    // handler is served, whichever form the client wrote.
    front.target = raw_request_target(front.method, req.target());
    front.headers = collect_headers(req.base());
    if (!transfer_coding_acceptable(front.headers)) {
      co_await refuse_head(stream, 400, stall);
      co_return std::nullopt;
    }
    const bool head_request = front.method == "HEAD";
    const bool http10 = req.version() == 10;
    bool keep_alive = req.keep_alive();
    bool expect_continue = false;
    if (const auto* expect = find_header(front.headers, "expect")) expect_continue = lib::ascii_iequals(*expect, "100-continue");

    // The one reading of the request's credential: whatever judges it goes
    // by this.
    front.presented = read_credential(front.target, front.headers);
    const CredentialClass claimed = claimed_credential(front, services.hooks.master_token);
    front.claimed = claimed;
    ReplyCredential reply_credential(services.hooks, front);
    Http1Body<Stream> body(stream, buffer, *parser, expect_continue, body_deadline, services.stops);
    FrontReply reply = co_await api_service(std::move(front), body, reply_credential, ctx, services);
    // Ended because its credential was revoked: the connection is reset
    // already.
    if (!lowest.socket().is_open()) {
      if (reply.streamed_body) reply.streamed_body->abandon();
      co_return std::nullopt;
    }

    // An interim status is no final answer: without a hand-over it would
    // leave the client waiting, so it is answered as an unusable reply.
    if (reply.status < 200 && !(reply.status == 101 && reply.take_over)) {
      if (reply.streamed_body) reply.streamed_body->abandon();
      reply = unusable_reply();
    }

    if (reply.status == 101 && reply.take_over) {
      const std::string head = build_response_head(reply, ResponseFraming{false, true, http10}, http_date_now());
      const auto head_buffer = asio::buffer(head);
      if (co_await write_progressing(stream, head_buffer, stall)) co_return std::nullopt;
      co_return HandOver{std::move(reply.take_over), std::move(buffer), stall};
    }

    if (reply.no_room) {
      api_log_repeated("h1-budget-request",
                       "API: request answered 503 and connection closed: the daemon's budget has no room for its "
                       "body");
    }

    if (peer_finished_sending(lowest)) {
      if (reply.streamed_body) reply.streamed_body->abandon();
      co_return std::nullopt;
    }

    // What waits on the peer while the reply is written counts against the
    // daemon's budget: the request itself and a body of the reply's own.
    // Without room the reply is dropped and the connection closes. The
    // answer to a body the budget had no room for is held to none.
    const CredentialClass credential = answered_credential(claimed, reply.status);
    std::size_t reserved = reply.no_room ? 0 : kStreamCost;
    if (!reply.no_room && !reply.streamed_body && !reply.file_body && reply.shared_body.bytes.empty()) {
      reserved += reply.body.size();
    }
    if (reserved > 0 && !holder.try_reserve(credential, reserved)) {
      if (reply.streamed_body) reply.streamed_body->abandon();
      api_log_repeated("h1-budget-refuse", "API: reply dropped and connection closed: the daemon's reply budget "
                                           "is reached");
      co_return std::nullopt;
    }
    struct Reserved {
      ReplyHolder& holder;
      CredentialClass credential;
      std::size_t bytes;
      ~Reserved() { release(); }
      void release() { holder.release(credential, std::exchange(bytes, 0)); }
    } reservation{holder, credential, reserved};

    const bool body_unread = !body.complete();
    if (body_unread || reply.no_room || reply_closes_connection(reply)) keep_alive = false;
    // Once the listener stops, the connection ends with this answer.
    if (services.answers.stopping()) keep_alive = false;
    ReplyWatch::Writing writing(*watch, fd);
    // A download goes out only while the credential it was asked with
    // holds: its revocation resets the connection, whatever the reply waits
    // for.
    reply_credential.keep_for(credential, reply.file_body != nullptr);
    if (!may_send(stream, &reply_credential)) co_return std::nullopt;
    std::optional<RevocationWatch> revocation;
    if (reply_credential.held()) {
      revocation.emplace(stream.get_executor(), services.gate, reply_credential,
                         [&stream] { abort_connection(stream); });
    }
    if (reply.streamed_body) {
      if (http10) keep_alive = false;  // the end of the body is the close
      const ResponseFraming framing{head_request, keep_alive, http10, true};
      const bool sent = co_await write_streamed_reply(stream, reply, framing, stall, &holder);
      if (!sent) co_return std::nullopt;
    } else if (reply.file_body) {
      const ResponseFraming framing{head_request, keep_alive, http10};
      const bool sent = co_await write_file_reply(stream, reply, framing, stall, &holder, &reply_credential);
      if (!sent) co_return std::nullopt;
    } else {
      const ResponseFraming framing{head_request, keep_alive, http10};
      const bool sent = co_await write_reply(stream, reply, framing, stall, &holder);
      if (!sent) co_return std::nullopt;
    }
    answering.release();
    revocation.reset();
    // The reply is out: nothing of it is held any longer, also while a
    // lingering close drains the rest of a body.
    writing.done();
    reservation.release();
    reply = FrontReply();
    // The stop came while the reply was written: the connection ends with
    // it, as it would have had the stop come first.
    if (services.answers.stopping()) keep_alive = false;
    if (!keep_alive) {
      if (body_unread) co_await lingering_close(stream, buffer, body_deadline);
      co_return std::nullopt;
    }
  }
}

}  // namespace

template <class Stream>
asio::awaitable<void> serve_api_connection(Stream stream, ApiConnContext ctx, bool use_http2,
                                           ListenerServices& services) {
  // Taken while this task still owns the stream: a stream given away to an
  // upgrade's receiver is an empty shell here.
  const asio::any_io_executor executor = stream.get_executor();
  // A newcomer at the listener's cap may need this connection's slot.
  CutRegistration cut(ctx.slot, [&stream] { cut_connection(stream); });
  std::optional<HandOver> hand_over;
  try {
    if (use_http2) {
      co_await serve_http2(stream, ctx, services);
    } else {
      hand_over = co_await serve_http1(stream, ctx, services);
    }
  } catch (...) {
    // The connection's outcome is dropped; the listener goes on.
  }
  if (hand_over) {
    // The session keeps the connection's slot; it is never cut from here.
    cut.hand_to_session();
    give_away(std::move(stream), std::move(*hand_over), ctx.slot, services);
  }
  // Nothing below may touch `stream`.
  return_memory_after_burst(services, executor);
}

template asio::awaitable<void> serve_api_connection<beast::tcp_stream>(beast::tcp_stream, ApiConnContext, bool,
                                                                      ListenerServices&);
template asio::awaitable<void> serve_api_connection<TlsStream>(TlsStream, ApiConnContext, bool, ListenerServices&);

}  // namespace quorvane::api_http::detail
