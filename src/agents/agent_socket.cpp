/*
 * Implements the agent prompt client. agent_socket_prompt opens a Unix stream socket, applies the
 * timeouts and duplicates the descriptor for writing. It then drives an AgentLineReader for the
 * greeting and each reply line. Each reply line goes through agent_socket_parse_reply, which maps
 * a JSON object's kind to skip, done or error. The prompt is written only after the first read for
 * the greeting returns without error; the greeting's content is not inspected.
 */
#include "agents/agent_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "lib/text.h"
#include "lib/unique_fd.h"
#include "model/json_record.h"
#include "model/json_writer.h"

namespace quorvane::agents {
namespace {

constexpr std::string_view kKindDone = "done";
constexpr std::string_view kKindError = "error";

std::string sys_error(int err) { return std::system_category().message(err); }

lib::Error connect_error(const std::filesystem::path& path, std::string_view why) {
  return lib::Error("connect " + path.string() + ": " + std::string(why));
}

// Splits milliseconds into a timeval: 1500 ms gives tv_sec 1 and tv_usec 500000. By setsockopt's
// meaning, a zero timeout makes the socket wait without limit.
void set_timeout(int fd, int option, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);  // failures are ignored
}

lib::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error instead of a SIGPIPE that
    // would end the process. send may take fewer bytes than asked, hence the loop.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lib::Error(sys_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return lib::Status();
}

// A missing member and a non-string member both yield nothing, so both fall back to the caller's
// default.
std::optional<std::string> string_member(const model::JsonValue& v, const char* name) {
  const auto it = v.find(name);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

lib::Result<std::optional<std::string>> AgentLineReader::next() {
  for (;;) {
    // The search starts at max(start_, scanned_), so bytes already known to hold no line feed are
    // not scanned again after each read.
    const std::size_t lf = buf_.find('\n', std::max(start_, scanned_));
    if (lf != std::string::npos) {
      std::string line = buf_.substr(start_, lf - start_);
      start_ = lf + 1;
      return std::optional<std::string>(std::move(line));
    }
    scanned_ = buf_.size();
    // This check is reached only when no line feed was found. A pending partial line over the
    // limit therefore fails with kFrameTooLong even if its line feed would arrive later.
    if (buf_.size() - start_ > kAgentMaxFrameBytes) return lib::Error(std::string(kFrameTooLong));
    // After end of stream, the unterminated tail is returned once as the last line; every later
    // call returns nothing.
    if (eof_) {
      if (start_ == buf_.size()) return std::optional<std::string>();
      std::string line = buf_.substr(start_);
      start_ = buf_.size();
      return std::optional<std::string>(std::move(line));
    }
    // Consumed lines are erased only just before a read, so buf_ is compacted at most once per
    // read. scanned_ shifts by the same amount so it stays a position in buf_.
    if (start_ > 0) {
      buf_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    char chunk[kAgentReadBuffer];
    // A receive timeout set with SO_RCVTIMEO shows up here as a failed read and is returned as an
    // error, not retried.
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lib::Error(sys_error(errno));
    }
    // End of stream is remembered, and the loop runs again so the eof_ branch can return any
    // buffered tail.
    if (n == 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Only errors get the "read: " prefix; lines and end of stream pass through unchanged.
lib::Result<std::optional<std::string>> agent_socket_read_line(AgentLineReader& reader) {
  auto line = reader.next();
  if (!line) return lib::Error("read: " + line.error().message);
  return line;
}

lib::Result<AgentReply> agent_socket_parse_reply(std::string_view line) {
  lib::Result<model::JsonValue> v = model::parse_json_value(line);
  if (!v) return lib::Error("malformed frame: " + v.error().message);
  AgentReply r;
  // Valid JSON that is not an object, or that has no kind or an unknown kind, is a skip rather
  // than an error, so such frames count as progress.
  if (!v->is_object()) return r;
  const std::optional<std::string> kind = string_member(*v, "kind");
  if (kind == kKindDone) {
    r.kind = AgentReply::Kind::kDone;
    r.text = string_member(*v, "text").value_or(std::string());
  } else if (kind == kKindError) {
    r.kind = AgentReply::Kind::kError;
    // An error frame without a string message still fails the call, with kAgentUnknownError as its
    // text.
    r.text = string_member(*v, "message").value_or(std::string(kAgentUnknownError));
  }
  return r;
}

std::string agent_prompt_frame(std::string_view prompt) {
  // The frame is built without a line feed; agent_socket_prompt appends it when writing.
  std::string out = R"({"kind":"prompt","text":)";
  model::append_json_string(out, prompt);
  out.push_back('}');
  return out;
}

lib::Result<std::string> agent_socket_prompt(const std::filesystem::path& socket_path, std::string_view prompt,
                                             const AgentSocketTimeouts& timeouts) {
  const std::string& native = socket_path.native();
  sockaddr_un addr{};
  // Checked before any system call: the address must fit with its NUL.
  if (native.find('\0') != std::string::npos) return connect_error(socket_path, "path contains a NUL byte");
  // sun_path must hold the path and its terminating NUL. addr was zero-initialized, so copying
  // exactly native.size() bytes leaves that NUL in place.
  if (native.size() >= sizeof addr.sun_path) return connect_error(socket_path, "path too long for a socket address");
  // SOCK_CLOEXEC keeps the socket out of any program this process execs.
  lib::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return connect_error(socket_path, sys_error(errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, native.data(), native.size());
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return connect_error(socket_path, sys_error(errno));
  // Timeouts are set after connect, so they bound each read and write but not the connect. The
  // receive timeout applies per read, not to the whole exchange, so steady progress frames keep a
  // long task alive.
  set_timeout(fd.get(), SO_RCVTIMEO, timeouts.receive);
  set_timeout(fd.get(), SO_SNDTIMEO, timeouts.send);
  // The writer is a second descriptor for the same socket, so it shares the timeouts just set.
  // F_DUPFD_CLOEXEC keeps close-on-exec on the copy.
  lib::UniqueFd writer(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!writer) return lib::Error("clone: " + sys_error(errno));

  AgentLineReader reader(fd.get());
  // Only a read error aborts here; an end of stream in place of the greeting goes on to the write.
  if (auto greeting = reader.next(); !greeting) return lib::Error("read greeting: " + greeting.error().message);
  if (auto st = write_all(writer.get(), agent_prompt_frame(prompt) + "\n"); !st) {
    return lib::Error("write: " + st.error().message);
  }
  for (;;) {
    auto line = agent_socket_read_line(reader);
    if (!line) return line.error();
    if (!*line) return lib::Error(std::string(kAgentClosedEarly));
    // Blank lines between frames are skipped before parsing, so they never count as malformed.
    if (lib::trim_ws(**line).empty()) continue;
    auto reply = agent_socket_parse_reply(**line);
    if (!reply) return reply.error();
    // Only done and error frames end the loop; skip frames keep it waiting for the next line.
    if (reply->kind == AgentReply::Kind::kDone) return std::move(reply->text);
    if (reply->kind == AgentReply::Kind::kError) return lib::Error(std::move(reply->text));
  }
}

}  // namespace quorvane::agents
