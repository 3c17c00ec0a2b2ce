/*
 * Two ways to read a whole file as UTF-8 text: one keeps the failure's text for display, the other
 * keeps only whether the read worked.
 */
#include "pelmory/text_file.h"

#include "lib/file_io.h"
#include "lib/utf8.h"

namespace pelmory {

quorvane::lib::Result<std::string> read_text_or_error(const std::filesystem::path& path) {
  auto bytes = quorvane::lib::read_file_or_error(path);
  if (!bytes) return bytes.error();
  // A file that can be read but is not valid UTF-8 fails with kNotUtf8Text rather than with a
  // system error.
  if (!quorvane::lib::is_valid_utf8(*bytes)) return quorvane::lib::make_error(std::string(kNotUtf8Text));
  return bytes;
}

std::optional<std::string> read_text(const std::filesystem::path& path) { return quorvane::lib::read_utf8_file(path); }

}  // namespace pelmory
