#include "storage/saved_text_tail.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/utf8.h"
#include "storage/per_tab_files.h"

namespace quorvane::storage {
namespace {

// The first window read from the end; each next one is twice as large.
constexpr std::uint64_t kFirstWindow = 256 * 1024;
// How far into the file its opening quote may lie (white space before it).
constexpr std::size_t kHeadBytes = 4096;
// What is read at a time of a run of backslashes that goes on before a
// window.
constexpr std::uint64_t kBackBlock = 4096;

long real_read_at(int fd, char* buf, std::size_t n, std::uint64_t offset) {
  long r;
  do {
    r = ::pread(fd, buf, n, static_cast<off_t>(offset));
  } while (r < 0 && errno == EINTR);
  return r;
}

class FileReader {
 public:
  FileReader(int fd, const ReadAt& read_at) : fd_(fd), read_at_(read_at ? read_at : ReadAt(real_read_at)) {}

  // The bytes [offset, offset + n), whole; none when they cannot be read.
  std::optional<std::string> read(std::uint64_t offset, std::size_t n) const {
    std::string out(n, '\0');
    std::size_t done = 0;
    while (done < n) {
      const long r = read_at_(fd_, out.data() + done, n - done, offset + done);
      if (r < 0) return std::nullopt;
      if (r == 0) break;
      done += static_cast<std::size_t>(r);
    }
    out.resize(done);
    return out;
  }

 private:
  int fd_;
  ReadAt read_at_;
};

// The backslashes right before `at` in the window that starts at file offset
// `base`, counting on into the bytes before the window when the run reaches
// its start. None when those cannot be read.
std::optional<std::size_t> backslashes_before(const FileReader& file, std::string_view window, std::uint64_t base,
                                              std::size_t at) {
  std::size_t run = 0;
  while (at > 0 && window[at - 1] == '\\') {
    --at;
    ++run;
  }
  if (at > 0) return run;
  // The run goes on before the window: read back a block at a time.
  for (std::uint64_t end = base; end > 0;) {
    const std::uint64_t from = end - std::min<std::uint64_t>(end, kBackBlock);
    const auto block = file.read(from, static_cast<std::size_t>(end - from));
    if (!block || block->size() != end - from) return std::nullopt;
    const std::size_t other = block->find_last_not_of('\\');
    if (other != std::string::npos) return run + (block->size() - other - 1);
    run += block->size();
    end = from;
  }
  return run;
}

// Where the first line that begins in the window begins: just after the
// first line feed escape ("\n", "\u000a", "\u000A") whose backslash starts
// an escape. npos when the window holds none; none when the bytes before it
// that decide cannot be read.
std::optional<std::size_t> first_line_start(const FileReader& file, std::string_view window, std::uint64_t base) {
  for (std::size_t at = window.find('\\'); at != std::string_view::npos; at = window.find('\\', at + 1)) {
    const std::string_view rest = window.substr(at + 1);
    std::size_t length = 0;
    if (rest.starts_with('n')) {
      length = 2;
    } else if (rest.starts_with("u000a") || rest.starts_with("u000A")) {
      length = 6;
    } else {
      continue;
    }
    const auto run = backslashes_before(file, window, base, at);
    if (!run) return std::nullopt;
    // An odd run before it makes this backslash an escaped one.
    if (*run % 2 == 0) return at + length;
  }
  return std::string_view::npos;
}

// The bytes before a window that an escape reaching into it may begin in:
// the longest escape ("\uXXXX") less one.
constexpr std::size_t kEscapeReach = 5;

bool is_low_surrogate_escape(std::string_view at) {
  return at.size() >= 4 && at[0] == '\\' && at[1] == 'u' && (at[2] == 'd' || at[2] == 'D') &&
         std::string_view("cdefCDEF").find(at[3]) != std::string_view::npos;
}

// Where a window that lies within one line is decoded from: the first place
// at or after the window's start (`pre` bytes into `bytes`, which begins at
// file offset `base`, `pre` bytes before the window) that lies outside
// every escape of the file, begins a UTF-8 character and is no second half
// of an escaped surrogate pair. None when the bytes before it that decide
// cannot be read.
std::optional<std::size_t> escape_free_start(const FileReader& file, std::string_view bytes, std::uint64_t base,
                                             std::size_t pre) {
  std::size_t at = pre;
  // Only an escape that begins in the bytes before the window can reach
  // into it; from the first backslash there the escapes follow in turn.
  if (const std::size_t first = bytes.find('\\'); first < pre) {
    const auto run = backslashes_before(file, bytes, base, first);
    if (!run) return std::nullopt;
    // An odd run before it makes this backslash an escaped one.
    at = *run % 2 == 0 ? first : first + 1;
    while (at < pre) {
      if (bytes[at] != '\\') {
        ++at;
      } else {
        at += at + 1 < bytes.size() && bytes[at + 1] == 'u' ? 6 : 2;
      }
    }
  }
  while (at < bytes.size() && (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80) ++at;
  if (is_low_surrogate_escape(bytes.substr(std::min(at, bytes.size())))) at += 6;
  return std::min(at, bytes.size());
}

std::string cut_to(std::string&& text, std::size_t kept) {
  if (kept < text.size()) {
    text.erase(0, text.size() - kept);
    text.shrink_to_fit();
  }
  return std::move(text);
}

}  // namespace

std::optional<std::string> read_json_string_tail(int fd, const KeepTail& keep, std::uint64_t max_bytes,
                                                 const ReadAt& read_at) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const FileReader file(fd, read_at);

  const auto head = file.read(0, static_cast<std::size_t>(std::min<std::uint64_t>(size, kHeadBytes)));
  if (!head) return std::nullopt;
  const std::size_t quote = head->find_first_not_of(" \t\n\r");
  const bool head_known = quote != std::string::npos;
  if (head_known && (*head)[quote] != '"') return std::nullopt;
  // The string's content starts after its opening quote.
  const std::uint64_t content = head_known ? quote + 1 : size;
  const std::uint64_t string_bytes = size - std::min(size, content);
  // The most of the file's end read.
  const std::uint64_t limit = std::min(string_bytes, std::max<std::uint64_t>(max_bytes, 1));

  for (std::uint64_t window = std::min(kFirstWindow, limit);; window = std::min(window * 2, limit)) {
    if (window >= string_bytes || !head_known) {
      // The window reaches the string's start: the whole of it.
      auto whole = file.read(0, static_cast<std::size_t>(size));
      if (!whole || !lib::is_valid_utf8(*whole)) return std::nullopt;
      auto text = json_string_from_text(*whole);
      if (!text) return std::nullopt;
      whole.reset();
      const std::size_t kept = keep(*text);
      return cut_to(std::move(*text), kept);
    }
    const bool last = window >= limit;
    const std::uint64_t base = size - window;
    // A few bytes before the window tell whether an escape reaches into it.
    const std::size_t pre = static_cast<std::size_t>(std::min<std::uint64_t>(kEscapeReach, base - content));
    auto bytes = file.read(base - pre, static_cast<std::size_t>(window) + pre);
    if (!bytes) return std::nullopt;
    const auto line_start = first_line_start(file, std::string_view(*bytes).substr(pre), base);
    if (!line_start) return std::nullopt;
    const bool within_line = *line_start == std::string::npos;
    std::size_t from = pre + *line_start;
    if (within_line) {
      // No line begins here: the window lies within the last line, whose
      // rows it may fill already.
      const auto start = escape_free_start(file, *bytes, base - pre, pre);
      if (!start) return std::nullopt;
      from = *start;
    }
    std::string tail = "\"";
    tail.append(std::string_view(*bytes).substr(from));
    bytes.reset();
    if (!lib::is_valid_utf8(tail)) return std::nullopt;
    auto text = json_string_from_text(tail);
    if (!text) return std::nullopt;
    tail = std::string();
    if (within_line) {
      // A terminal escape sequence that begins near the start: what comes
      // before it may be the end of one that began before the window.
      const std::size_t esc = text->find('\x1b');
      if (esc != std::string::npos && esc < kSequenceBytes) text->erase(0, esc);
    }
    // Less than the whole kept: nothing before the window would be.
    const std::size_t kept = keep(*text);
    if (kept < text->size() || last) return cut_to(std::move(*text), kept);
  }
}

}  // namespace quorvane::storage
