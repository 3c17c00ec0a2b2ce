/*
 * Creates and loads the instance's secret tokens: 16 bytes from /dev/urandom written as lower-case
 * hex, kept in small files under the product state directory. The load functions return the
 * trimmed text of an existing file, and generate and write a fresh token only when that text is
 * missing or blank. The two instance accessors each do this once per process and hand out the same
 * string from then on.
 */
#include "lib/token_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "lib/file_io.h"
#include "lib/paths.h"
#include "lib/state_file.h"
#include "lib/text.h"

namespace quorvane::lib {
namespace fs = std::filesystem;

namespace {

constexpr char kUrandomPath[] = "/dev/urandom";
constexpr char kFatalOpen[] = "fatal: cannot open /dev/urandom for secure token generation: {}\n";
constexpr char kFatalRead[] = "fatal: cannot read /dev/urandom for secure token generation: {}\n";
constexpr char kEarlyEnd[] = "failed to fill whole buffer";

// Writes straight to the descriptor, retrying interrupted and partial writes, then _Exit(1) ends
// the process without running exit handlers or static destructors.
[[noreturn]] void die(const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  std::_Exit(1);
}

}  // namespace

std::array<std::uint8_t, 16> read_urandom_16() {
  std::array<std::uint8_t, 16> buf{};
  const int fd = ::open(kUrandomPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die(fmt::format(kFatalOpen, std::strerror(errno)));
  std::size_t got = 0;
  // read may return fewer bytes than asked, so the loop goes on until all 16 are in; an end of
  // file before then is fatal.
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die(fmt::format(kFatalRead, std::strerror(errno)));
    if (n == 0) die(fmt::format(kFatalRead, kEarlyEnd));
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return buf;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first: 0xAB gives "ab".
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string generate_token() {
  const auto bytes = read_urandom_16();
  return hex_lower(bytes);
}

std::string load_or_create_token(const fs::path& path) {
  if (auto text = read_small_utf8_file(path)) {
    const std::string_view trimmed = trim_ws(*text);
    // Any non-blank text is accepted as the token, whatever its length or characters.
    if (!trimmed.empty()) return std::string(trimmed);
  }
  std::string token = generate_token();
  write_file_replacing(path.parent_path(), path, token);
  return token;
}

Result<std::string> load_or_store_token(const fs::path& path) {
  if (auto text = read_small_utf8_file(path)) {
    const std::string_view trimmed = trim_ws(*text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  std::string token = generate_token();
  if (!write_file_replacing(path.parent_path(), path, token)) {
    return Error(fmt::format(fmt::runtime(kTokenNotStoredFormat), path.string()));
  }
  return token;
}

fs::path relay_token_path() { return state_dir() / kProductDirName / kRelayTokenFileName; }
fs::path remote_token_path() { return state_dir() / kProductDirName / kRemoteTokenFileName; }

const std::string& instance_relay_token() {
  // Never destroyed: detached threads may read it while the process exits.
  static const std::string* token = new std::string(load_or_create_token(relay_token_path()));
  return *token;
}

const std::string& instance_remote_token() {
  // Kept alive for the same reason as the relay token; the local static is initialised once, and
  // concurrent first callers wait for it.
  static const std::string* token = new std::string(load_or_create_token(remote_token_path()));
  return *token;
}

}  // namespace quorvane::lib
