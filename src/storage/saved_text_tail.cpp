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

// The bytes before a window that an escape reaching into it may begin in:
// the longest escape ("\uXXXX") less one.
constexpr std::size_t kEscapeReach = 5;
// The file's escape of a terminal's ESC, in either case.
constexpr std::string_view kEscEscape = "\\u001b";
constexpr std::string_view kEscEscapeUpper = "\\u001B";

// Whether the bytes right before `at` are the file's escape of an ESC: the
// window then begins within the terminal escape sequence it starts. None
// when the bytes before it that decide cannot be read.
std::optional<bool> esc_right_before(const FileReader& file, std::string_view bytes, std::uint64_t base,
                                     std::size_t at) {
  if (at < kEscEscape.size()) return false;
  const std::string_view before = bytes.substr(at - kEscEscape.size(), kEscEscape.size());
  if (before != kEscEscape && before != kEscEscapeUpper) return false;
  const auto run = backslashes_before(file, bytes, base, at - kEscEscape.size());
  if (!run) return std::nullopt;
  return *run % 2 == 0;
}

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

constexpr std::string_view kBlanks = " \t\n\r";

// Where a string opens in `bytes` (which begins at file offset `base`),
// looked for from `from` on: the first quote no backslash escapes, unless it
// is the string's closing one (only blanks after it). npos when it does not
// open there; none when the bytes before a quote that decide cannot be read.
std::optional<std::size_t> opening_quote(const FileReader& file, std::string_view bytes, std::uint64_t base,
                                         std::size_t from) {
  for (std::size_t at = bytes.find('"', from); at != std::string_view::npos; at = bytes.find('"', at + 1)) {
    const auto run = backslashes_before(file, bytes, base, at);
    if (!run) return std::nullopt;
    if (*run % 2 != 0) continue;  // an escaped quote
    if (bytes.find_first_not_of(kBlanks, at + 1) == std::string_view::npos) return std::string_view::npos;
    return at;
  }
  return std::string_view::npos;
}

// The whole string that opens at `quote` in `bytes` (only blanks before it
// from `from` on), kept as `keep` says; none when it is no JSON string.
std::optional<std::string> whole_string_from(std::string_view bytes, std::size_t from, std::size_t quote,
                                             const KeepTail& keep) {
  if (bytes.find_first_not_of(kBlanks, from) != quote || !lib::is_valid_utf8(bytes.substr(quote))) return std::nullopt;
  auto text = json_string_from_text(bytes.substr(quote));
  if (!text) return std::nullopt;
  const std::size_t kept = keep(*text);
  return cut_to(std::move(*text), kept);
}

// A window that begins within a line may begin inside a terminal escape
// sequence that began before it, whose tail would then show as text. When
// a string terminator (BEL, ESC "\\" or U+009C) comes in the first line
// before any other escape, the window began inside a control string (an
// OSC such as a link, of any length): everything through it goes. Else an
// escape that begins within the first kSequenceBytes bytes may end a cut
// short sequence (CSI): what comes before it goes.
void drop_cut_sequence(std::string& text) {
  const std::size_t end = std::min(text.find('\n'), text.size());
  for (std::size_t at = 0; at < end; ++at) {
    const char c = text[at];
    if (c == '\x07') {
      text.erase(0, at + 1);
      return;
    }
    if (c == '\xc2' && at + 1 < end && text[at + 1] == '\x9c') {
      text.erase(0, at + 2);
      return;
    }
    if (c == '\x1b') {
      if (at + 1 < end && text[at + 1] == '\\') {
        text.erase(0, at + 2);
      } else if (at < kSequenceBytes) {
        text.erase(0, at);
      }
      return;
    }
  }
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
  const std::size_t quote = head->find_first_not_of(kBlanks);
  // A head of blanks only: the string opens after it, where a window from
  // the end finds it (or never needs to).
  const bool head_known = quote != std::string::npos;
  if (head_known && (*head)[quote] != '"') return std::nullopt;
  // Where the string's content starts (or, not known yet, starts at the
  // earliest).
  const std::uint64_t content = head_known ? quote + 1 : head->size();
  const std::uint64_t string_bytes = size - std::min(size, content);
  // The most of the file's end read.
  const std::uint64_t limit = std::min(string_bytes, std::max<std::uint64_t>(max_bytes, 1));

  // Set once a window's kept text begins inside its first line, which
  // began before it: one larger window looks for where that line begins, so
  // that its rows part where they do from its start; it is the last.
  bool aligning = false;
  for (std::uint64_t window = std::min(kFirstWindow, limit);; window = std::min(window * 2, limit)) {
    if (window >= string_bytes) {
      // The window reaches the string's start: the whole of it.
      // From its opening quote, or from the blank head's end.
      const std::uint64_t from = head_known ? quote : content;
      auto whole = file.read(from, static_cast<std::size_t>(size - from));
      if (!whole) return std::nullopt;
      return whole_string_from(*whole, 0, std::min(whole->find_first_not_of(kBlanks), whole->size()), keep);
    }
    const bool last = window >= limit;
    const std::uint64_t base = size - window;
    // A few bytes before the window tell whether an escape reaches into it,
    // and whether an ESC comes right before it.
    const std::size_t pre =
        static_cast<std::size_t>(std::min<std::uint64_t>(kEscEscape.size(), base - content));
    auto bytes = file.read(base - pre, static_cast<std::size_t>(window) + pre);
    if (!bytes) return std::nullopt;
    if (!head_known) {
      // The blanks may go on into the window: the string then opens here.
      const auto opens = opening_quote(file, *bytes, base - pre, pre);
      if (!opens) return std::nullopt;
      if (*opens != std::string::npos) return whole_string_from(*bytes, pre, *opens, keep);
    }
    auto start = escape_free_start(file, *bytes, base - pre, pre);
    if (!start) return std::nullopt;
    // A sequence whose ESC lies just before the window starts with it.
    const auto esc_before = esc_right_before(file, *bytes, base - pre, *start);
    if (!esc_before) return std::nullopt;
    if (*esc_before) *start -= kEscEscape.size();
    std::string tail = "\"";
    tail.append(std::string_view(*bytes).substr(*start));
    bytes.reset();
    if (!lib::is_valid_utf8(tail)) return std::nullopt;
    auto text = json_string_from_text(tail);
    if (!text) return std::nullopt;
    tail = std::string();
    // Its first line began before the window.
    drop_cut_sequence(*text);
    const std::size_t kept = keep(*text);
    const std::size_t first_end = text->find('\n');
    const std::size_t whole_lines = first_end == std::string::npos ? 0 : text->size() - first_end - 1;
    const bool cut_in_first = kept > whole_lines && kept < text->size();
    // Less than the whole kept: nothing before the window would be.
    if ((kept < text->size() && (!cut_in_first || aligning)) || last) return cut_to(std::move(*text), kept);
    aligning = cut_in_first;
  }
}

}  // namespace quorvane::storage
