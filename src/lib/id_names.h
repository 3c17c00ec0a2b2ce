// Names derived from tab ids (firewall tables, control-group leaves): an id
// whose characters had to be replaced gets a short hash of the whole id
// appended, so two ids that differ only in replaced characters ("x.y",
// "x_y") never share a name.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::lib {

// 36 characters: hexadecimal digits (either case) with "-" at offsets 8,
// 13, 18 and 23.
bool is_uuid_text(std::string_view text);

// "_" followed by the CRC-32 of the whole id in eight lower-case
// hexadecimal digits.
std::string id_hash_suffix(std::string_view id);

}  // namespace quorvane::lib
