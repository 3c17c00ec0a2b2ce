// Text columns of the client's tables and lines: widths counted in
// characters, padding with spaces, cutting with an ellipsis.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::cli {

inline constexpr std::string_view kEllipsis = "\xe2\x80\xa6";

// The width of a text: its characters when it is UTF-8, else its bytes.
std::size_t column_chars(std::string_view text);

// The text when it has at most n characters, else its first n-1 and "…".
std::string ellipsize(std::string_view text, std::size_t n);

// `text` padded with spaces to `width` characters, left-aligned (never cut).
std::string pad_chars(std::string_view text, std::size_t width);

// The same, right-aligned: the spaces go before the text.
std::string pad_chars_left(std::string_view text, std::size_t width);

}  // namespace quorvane::cli
