// Reading the end of a saved screen text. The file holds one JSON string,
// and what a restored tab carries of it is bounded (the rows its terminal
// keeps): that tail is read from the file's end, never the whole file,
// however large the file is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::storage {

// How much of a text's end is kept, in bytes: the size of the suffix kept
// of `text`, which begins where a line begins, or, where the bytes read
// end within one line longer than them, at a character of that line.
// Whatever comes before `text` would only be kept after all of `text` is:
// a keep that returns less than the whole never needs more.
using KeepTail = std::function<std::size_t(std::string_view text)>;

// Reads up to `n` bytes at `offset` (a short count only at the end); a
// negative count is a failure. The real one is pread.
using ReadAt = std::function<long(int fd, char* buf, std::size_t n, std::uint64_t offset)>;

// The kept tail of the JSON string the open file `fd` holds (white space
// allowed around it), reading no more than `max_bytes` of the file's end
// (besides its first few KiB, where the string's start is checked, and a
// run of backslashes that reaches before what is read). The end is read in
// growing windows until `keep` keeps less than the decoded window, the
// window reaches the string's start (then the whole string is read, as a
// whole-file reader would) or `max_bytes` (then what the window holds is
// kept). A window is decoded from the first line that begins in it; one
// within a single line from its first character that lies outside any
// escape (of the file's or, when a terminal escape sequence begins within
// its first kSequenceBytes bytes, of the terminal's: then from that
// sequence). None when the file is no JSON string (its start is checked,
// and what is read decodes as a string's end), is not UTF-8 where read, or
// cannot be read.
std::optional<std::string> read_json_string_tail(int fd, const KeepTail& keep, std::uint64_t max_bytes,
                                                 const ReadAt& read_at = {});

// The longest terminal escape sequence looked for at the start of a window
// that begins within a line.
inline constexpr std::size_t kSequenceBytes = 64;

}  // namespace quorvane::storage
