// A request path segment built from a tab key or id: clients write every
// byte other than A-Z a-z 0-9 - _ ~ as %XX, so a key can never add a
// segment, a query or a fragment to a route, nor be a "." or ".." segment
// that a client or proxy would fold away; the daemon reads the segment back
// before it compares it with its tabs' ids.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::lib {

// `text` as one path segment: unreserved bytes as they are, every other
// byte as "%" and two upper-case hexadecimal digits.
std::string encode_path_segment(std::string_view text);

// The text a segment written by encode_path_segment stands for: "%" and two
// hexadecimal digits (either case) of a byte encode_path_segment writes so
// become that byte. Everything else stays as written, an escape of an
// unreserved byte too ("%2D" is not a hyphen): the unreserved bytes have
// one spelling, so an id is matched through one form only.
std::string decode_path_segment(std::string_view segment);

}  // namespace quorvane::lib
