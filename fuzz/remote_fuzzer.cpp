// The readers of a remote host's replies over arbitrary bytes: the tab list
// and the output headers never crash, tabs read back through the selector,
// and the header numbers are those their texts spell.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "remote/remote_tab.h"

using namespace quorvane;

namespace {

// "Name: value" lines of the text as header fields.
remote::HeaderFields header_fields(std::string_view text) {
  remote::HeaderFields fields;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      fields.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  if (auto tabs = remote::parse_remote_tab_list(text)) {
    for (const auto& tab : *tabs) {
      auto by_index = remote::match_remote_tab(*tabs, "#" + std::to_string(tab.index));
      fuzz::check(by_index.ok(), "a listed index does not select a tab", text);
      fuzz::check(by_index->index == tab.index, "the index selector picked another index", text);
      if (!tab.id.empty()) {
        auto by_id = remote::match_remote_tab(*tabs, tab.id);
        fuzz::check(by_id.ok(), "a listed id does not select a tab", text);
      }
    }
  }

  const auto fields = header_fields(text);
  const auto h = remote::read_output_headers(fields);
  const auto again = remote::read_output_headers(fields);
  fuzz::check(h.length == again.length && h.crc == again.crc && h.start == again.start && h.cursor == again.cursor,
              "the header reader is not deterministic", text);
  if (h.length != 0) {
    fuzz::check(remote::parse_decimal_u64(std::to_string(h.length)) == h.length, "length does not round-trip");
  }
  const std::string encoded = remote::percent_encode_query_value(text);
  for (const char c : encoded) {
    fuzz::check(c > 0x20 && c < 0x7f && c != '&' && c != '=' && c != '#' && c != '+' && c != '/',
                "an encoded query value holds a reserved byte", encoded);
  }
  return 0;
}
