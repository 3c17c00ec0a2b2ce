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

// How much of a text's end is kept, in bytes: the size of the suffix (of
// whole lines) kept of `text`, which itself begins where a line begins.
// Whatever comes before `text` would only be kept after all of `text` is:
// a keep that returns less than the whole never needs more.
using KeepTail = std::function<std::size_t(std::string_view text)>;

// Reads up to `n` bytes at `offset` (a short count only at the end); a
// negative count is a failure. The real one is pread.
using ReadAt = std::function<long(int fd, char* buf, std::size_t n, std::uint64_t offset)>;

// The kept tail of the JSON string the open file `fd` holds (white space
// allowed around it). The file is read from its end in growing windows,
// each from the line start a line feed escape gives, until `keep` keeps
// less than the decoded window or the window reaches the file's start
// (then the whole string is read, as a whole-file reader would). None when
// the file is no JSON string (its start is checked, and what is read
// decodes as a string's end), is not UTF-8 where read, or cannot be read.
std::optional<std::string> read_json_string_tail(int fd, const KeepTail& keep, const ReadAt& read_at = {});

}  // namespace quorvane::storage
