#include "api_static/serve.h"

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api_static/api_catalog.h"
#include "api_static/embedded.h"
#include "api_static/openapi.h"
#include "api_static/static_table.h"
#include "api_static/xterm_script.h"

namespace quorvane::api_static {
namespace {

// The constant body of a row, or none when its file was not built in (the
// row is then not static) or the row's body is not constant.
std::optional<std::string_view> constant_body(const StaticRow& row) {
  switch (row.source) {
    case BodySource::Robots: return kRobotsBody;
    case BodySource::File: return embedded_file(row.file);
    case BodySource::XtermScript: {
      const std::string_view script = xterm_script();
      if (script.empty()) return std::nullopt;
      return script;
    }
    case BodySource::OpenApi:
    case BodySource::ApiCatalog: break;
  }
  return std::nullopt;
}

// Each constant body's entity tag and gzip form, worked out on the row's
// first request and kept for the life of the process.
struct PreparedRow {
  std::once_flag once;
  std::optional<api::PreparedBody> body;
};

const std::optional<api::PreparedBody>& prepared(std::size_t index) {
  static std::array<PreparedRow, kStaticRowCount> rows;
  PreparedRow& row = rows[index];
  std::call_once(row.once, [&row, index] {
    if (const std::optional<std::string_view> body = constant_body(kStaticRows[index])) {
      row.body = api::prepare_cached_body(*body);
    }
  });
  return row.body;
}

// The API description, prepared once per distinct text. The installed copy
// is still read on every request; answers share the prepared text (and its
// gzip form) for as long as they are being sent.
struct PreparedDocument {
  std::string text;
  api::PreparedBody body;  // refers to `text`
};

std::shared_ptr<const PreparedDocument> prepared_document(std::string text) {
  static std::mutex mutex;
  static std::shared_ptr<const PreparedDocument> last;
  std::lock_guard lock(mutex);
  if (last && last->text == text) return last;
  auto doc = std::make_shared<PreparedDocument>();
  doc->text = std::move(text);
  doc->body = api::prepare_cached_body(doc->text);
  last = std::move(doc);
  return last;
}

std::string cache_line(std::string_view value) {
  std::string line = "Cache-Control: ";
  line.append(value).append("\r\n");
  return line;
}

}  // namespace

bool serve_static(api::ResponseWriter& w, const api::ApiRequest& req) {
  if (req.method != "GET") return false;
  const std::optional<std::size_t> index = find_static_row(req.path);
  if (!index) return false;
  const StaticRow& row = kStaticRows[*index];
  switch (row.source) {
    case BodySource::ApiCatalog:
      write_api_catalog(w);
      return true;
    case BodySource::OpenApi: {
      const std::shared_ptr<const PreparedDocument> document = prepared_document(openapi_document());
      api::write_prepared_response(w, row.content_type, document->body, req.accepts_gzip, req.if_none_match,
                                   cache_line(row.cache_control), document);
      return true;
    }
    case BodySource::Robots:
    case BodySource::File:
    case BodySource::XtermScript: break;
  }
  const std::optional<api::PreparedBody>& body = prepared(*index);
  if (!body) return false;
  api::write_prepared_response(w, row.content_type, *body, req.accepts_gzip, req.if_none_match,
                               cache_line(row.cache_control));
  return true;
}

}  // namespace quorvane::api_static
