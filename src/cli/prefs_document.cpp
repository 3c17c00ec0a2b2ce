#include "cli/prefs_document.h"

#include <fmt/format.h>

#include <system_error>

#include "lib/file_io.h"
#include "lib/state_file.h"
#include "model/json_writer.h"
#include "storage/preferences.h"

namespace quorvane::cli {

bool prefs_file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(path, ec);
}

lib::Result<std::optional<std::string>> read_prefs_text(const std::filesystem::path& path) {
  if (!prefs_file_exists(path)) return std::optional<std::string>();
  auto text = lib::read_regular_file(path, lib::kStateFileCap);
  if (!text.ok()) return text.error();
  return std::optional<std::string>(std::move(text).value());
}

lib::Status write_prefs_document(const std::filesystem::path& path, const model::JsonValue& doc) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  lib::Status st = storage::write_preferences_file(path, model::write_json_value(doc, model::JsonStyle::kPretty));
  if (st.ok()) return st;
  // The writer names the file; callers name it themselves.
  const std::string prefix = fmt::format(fmt::runtime(storage::kPreferencesWriteMessage), path.string(), "");
  std::string message = st.error().message;
  if (message.starts_with(prefix)) message.erase(0, prefix.size());
  return lib::Error(std::move(message));
}

}  // namespace quorvane::cli
