#include "api/auth.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/text_util.h"

namespace quorvane::api {
namespace {

constexpr std::string_view kTabsPrefix = "/tabs/";
constexpr std::string_view kUrandomPath = "/dev/urandom";
constexpr std::string_view kUrandomOpenFatal = "fatal: cannot open /dev/urandom for secure token generation: ";
constexpr std::string_view kUrandomReadFatal = "fatal: cannot read /dev/urandom for secure token generation: ";

bool token_equals(const std::optional<std::string>& stored, std::string_view token) {
  if (!stored || stored->empty()) {
    // Keep the work the same whether or not the tab has this token.
    (void)constant_time_equal(token, token);
    return false;
  }
  return constant_time_equal(*stored, token);
}

std::string_view last_segment(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

[[noreturn]] void urandom_fatal(std::string_view prefix, int err) {
  std::string line(prefix);
  line.append(err != 0 ? std::strerror(err) : "unexpected end of file");
  line.push_back('\n');
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(1);
}

std::array<unsigned char, 16> read_urandom_16() {
  std::array<unsigned char, 16> buf{};
  const int fd = ::open(std::string(kUrandomPath).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) urandom_fatal(kUrandomOpenFatal, errno);
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : 0;
      ::close(fd);
      urandom_fatal(kUrandomReadFatal, err);
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return buf;
}

}  // namespace

bool master_token_matches(std::string_view live, const std::optional<std::string>& presented) {
  if (live.empty() || !presented) return false;
  return constant_time_equal(live, *presented);
}

bool check_remote_token(std::string_view token, std::string_view peer_token) {
  if (peer_token.empty()) return false;
  return constant_time_equal(token, peer_token);
}

bool is_peer_token_path(std::string_view method, std::string_view path) {
  if (path == "/tabs") return method == "GET" || method == "POST";
  if (path == "/blackboard") return method == "GET" || method == "POST";
  if (!starts_with(path, kTabsPrefix)) return false;
  const std::string_view rest = path.substr(kTabsPrefix.size());
  if (rest.find('/') == std::string_view::npos) return method == "DELETE";
  if (rest.find("/outbox/") != std::string_view::npos || rest.find("/inbox/") != std::string_view::npos) {
    return method == "GET";
  }
  const std::string_view last = last_segment(path);
  if (last == "inbox" || last == "output" || last == "stream" || last == "outbox") return method == "GET";
  if (last == "input" || last == "files" || last == "activate" || last == "rename") return method == "POST";
  return false;
}

bool is_share_surface(std::string_view surface) {
  return surface == "view" || surface == "input" || surface == "files" || surface == "inbox" ||
         surface == "output" || surface == "stream" || surface == "outbox";
}

ShareTokenCheck check_share_token(std::string_view token, std::string_view surface, std::string_view method,
                                  const ShareTokens& tokens) {
  const bool rw_match = token_equals(tokens.rw, token);
  const bool ro_match = token_equals(tokens.ro, token);
  const bool write_surface = surface == "input" || surface == "inbox" || (surface == "files" && method == "POST");
  if (write_surface) {
    if (rw_match) return ShareTokenCheck::Allowed;
    if (ro_match) return ShareTokenCheck::ReadOnlyRefused;
    return ShareTokenCheck::NoMatch;
  }
  return (rw_match || ro_match) ? ShareTokenCheck::Allowed : ShareTokenCheck::NoMatch;
}

std::string generate_api_token() {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto bytes = read_urandom_16();
  std::string out;
  out.reserve(32);
  for (const unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace quorvane::api
