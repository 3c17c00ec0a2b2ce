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
// of `text`, which begins where a line begins, or, in a line that does not
// fit whole, at a character of that line. Whatever comes before `text`
// would only be kept after all of `text` is: a keep that returns less than
// the whole never needs more.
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
// kept). A window is decoded from its first character that lies outside
// any escape of the file, so every line it holds counts, the first one
// (which began before it) with the rest: a keep that cuts into that line
// gets one larger window, to find where the line begins, and no more. What
// the first line begins with may be the tail of a terminal escape sequence
// the window cut: up to and through a string terminator that comes before
// any other escape (a control string, an OSC link, of any length), or up to
// an escape within its first kSequenceBytes bytes, it is left out. A file
// whose first few KiB are blanks has its string's start found from the end
// too. None when the file is no JSON string (its start is checked, and
// what is read decodes as a string's end), is not UTF-8 where read, or
// cannot be read.
std::optional<std::string> read_json_string_tail(int fd, const KeepTail& keep, std::uint64_t max_bytes,
                                                 const ReadAt& read_at = {});

// How far into a window's first line an escape sequence is looked for that
// a sequence the window cut short may end before.
inline constexpr std::size_t kSequenceBytes = 64;

}  // namespace quorvane::storage
