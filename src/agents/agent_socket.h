// The client of a coding agent's prompt socket: a Unix-domain stream socket
// beside the agent's transcript that speaks line-oriented JSON. One call
// connects, reads the greeting, sends one prompt frame and waits for the
// frame that decides the call ("done" or "error"); every other frame is
// progress and skipped.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace quorvane::agents {

inline constexpr std::chrono::seconds kAgentReceiveTimeout{600};
inline constexpr std::chrono::seconds kAgentSendTimeout{5};
inline constexpr std::size_t kAgentReadBuffer = 8 * 1024;
// Longest frame line read; a longer one ends the call instead of growing
// the daemon's memory without bound.
inline constexpr std::size_t kAgentMaxFrameBytes = 64u * 1024 * 1024;

inline constexpr std::string_view kAgentClosedEarly = "agent closed connection before replying";
inline constexpr std::string_view kAgentUnknownError = "(unknown)";
inline constexpr std::string_view kFrameTooLong = "frame longer than 64 MiB";

struct AgentSocketTimeouts {
  std::chrono::milliseconds receive = kAgentReceiveTimeout;
  std::chrono::milliseconds send = kAgentSendTimeout;
};

// The answer text of the agent, or the error text ("connect {path}: {err}",
// "clone: {}", "read greeting: {}", "write: {}", "read: {}", "malformed
// frame: {}", the closed-early text, or the agent's own error message).
lib::Result<std::string> agent_socket_prompt(const std::filesystem::path& socket_path, std::string_view prompt,
                                             const AgentSocketTimeouts& timeouts = {});

// The prompt frame for a text, without its line feed.
std::string agent_prompt_frame(std::string_view prompt);

// Reads lines from a descriptor through a buffer of kAgentReadBuffer bytes.
class AgentLineReader {
 public:
  explicit AgentLineReader(int fd) : fd_(fd) {}
  // The next line without its line feed; nothing at the end of the stream
  // (a last line without a line feed is still returned). The error is the
  // system's description, or kFrameTooLong.
  lib::Result<std::optional<std::string>> next();

 private:
  int fd_;
  std::string buf_;
  std::size_t start_ = 0;    // where the next line begins in buf_
  std::size_t scanned_ = 0;  // buf_ holds no line feed between start_ and here
  bool eof_ = false;
};

// Reads one frame line; a read error becomes "read: {}".
lib::Result<std::optional<std::string>> agent_socket_read_line(AgentLineReader& reader);

// What one frame line decides.
struct AgentReply {
  enum class Kind { kSkip, kDone, kError };
  Kind kind = Kind::kSkip;
  std::string text;  // the answer, or the agent's error message
};
// A JSON error becomes "malformed frame: {}".
lib::Result<AgentReply> agent_socket_parse_reply(std::string_view line);

}  // namespace quorvane::agents
