#include "api_static/xterm_script.h"

#include "api_static/embedded.h"

namespace quorvane::api_static {

namespace {
constexpr std::string_view kXtermFile = "xterm.js";
}  // namespace

std::string_view cut_source_map(std::string_view script) {
  const std::size_t at = script.rfind(kSourceMapMarker);
  return at == std::string_view::npos ? script : script.substr(0, at);
}

std::string_view xterm_script() {
  // The cut points into the embedded bytes: nothing is copied. The
  // initialiser runs once even when first requests arrive together.
  static const std::string_view cut = cut_source_map(embedded_file(kXtermFile).value_or(std::string_view()));
  return cut;
}

}  // namespace quorvane::api_static
