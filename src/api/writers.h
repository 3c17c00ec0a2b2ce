// Response writers: every answer of the API is one complete raw HTTP/1.1
// response written through these functions into the request's writer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/file_body.h"

namespace quorvane::api {

inline constexpr std::string_view kRobotsHeaderLine = "X-Robots-Tag: noindex, nofollow, noarchive\r\n";

// The response buffer of one request. Each writer appends one response.
class ResponseWriter {
 public:
  ResponseWriter() { out_.reserve(1024); }

  void append(std::string_view bytes) { out_.append(bytes); }
  // Marks the end of one complete response.
  void finish_response() { ++responses_; }

  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }
  int responses() const { return responses_; }
  void clear() {
    out_.clear();
    responses_ = 0;
    file_.reset();
    shared_ = {};
  }

  // A body sent from a file after the written head (which announces its
  // length), for bodies too large to copy into the buffer.
  void attach_file(lib::FileBody file) { file_ = std::make_shared<lib::FileBody>(std::move(file)); }
  const std::shared_ptr<lib::FileBody>& file() const { return file_; }
  std::shared_ptr<lib::FileBody> take_file() { return std::move(file_); }

  // A constant body sent after the written head (which announces its
  // length): every answer that carries it shares the same bytes.
  void attach_shared(lib::SharedBody body) { shared_ = std::move(body); }
  const lib::SharedBody& shared() const { return shared_; }
  lib::SharedBody take_shared() { return std::exchange(shared_, {}); }
  // The written bytes followed by the attached constant body: the answer as
  // one text.
  std::string text() const {
    std::string all = out_;
    all.append(shared_.bytes);
    return all;
  }

 private:
  std::string out_;
  int responses_ = 0;
  std::shared_ptr<lib::FileBody> file_;
  lib::SharedBody shared_;
};

// The reason phrase write_json_response puts on its status line.
std::string_view json_reason_phrase(std::uint16_t status);

// Writes status, "Content-Type: application/json", the robots line and the
// Content-Length of `json_body` (already JSON text).
void write_json_response(ResponseWriter& w, std::uint16_t status, std::string_view json_body);
// The same with `extra` (complete header lines, each ending in CR LF, fixed
// texts only) between the Content-Type and the robots line.
void write_json_response(ResponseWriter& w, std::uint16_t status, std::string_view json_body,
                         std::string_view extra);

// Writes {"error":"<message>"} with write_json_response.
void write_json_error(ResponseWriter& w, std::uint16_t status, std::string_view message);

// The 401/403 refusal: the HTML page when the request accepts text/html,
// else a JSON error.
void write_auth_error(ResponseWriter& w, std::uint16_t status, std::string_view message, bool accepts_html);

// The HTML refusal page.
std::string share_link_expired_page(std::uint16_t status, std::string_view title, std::string_view message);

// The cacheable 200 answer with an entity tag (the CRC-32 of the body in
// eight lower-case hex digits, or `tag_override`; "-gz" appended when the
// body is gzip-compressed), "Vary: Accept-Encoding", the robots line and the
// `extra` header lines (each ending in CR LF). Answers 304 when
// `if_none_match` equals the tag. Header texts carrying a stray CR or LF
// cannot be written: the answer is then a 500 JSON error instead. With an
// `owner` holding `body`, an uncompressed body goes out as the writer's
// shared body, held through it, instead of a copy per answer.
void write_cached_response(ResponseWriter& w, std::string_view content_type, std::string_view body,
                           bool accepts_gzip, const std::optional<std::string>& if_none_match,
                           std::string_view extra, const std::optional<std::string>& tag_override = std::nullopt,
                           std::shared_ptr<const void> owner = nullptr);

// A body that never changes, with its entity tag and gzip form worked out
// once (prepare_cached_body), so that answering it costs no CRC and no
// compression per request. `body` is not owned. Answers carry the body (or
// its gzip form) without copying it: the body and this record must stay
// while any answer is being sent, which write_prepared_response's `owner`
// ensures (none: both last as long as the program).
struct PreparedBody {
  std::string_view body;
  std::string tag;                  // the CRC-32 of body, eight lower-case hex digits
  std::optional<std::string> gzip;  // the gzip_if_worthwhile form for a client that accepts gzip
};

PreparedBody prepare_cached_body(std::string_view body);

// Answers exactly as write_cached_response does for the same body, with no
// tag override, using the prepared tag and gzip form. The body goes out as
// the writer's shared body, held through `owner`.
void write_prepared_response(ResponseWriter& w, std::string_view content_type, const PreparedBody& body,
                             bool accepts_gzip, const std::optional<std::string>& if_none_match,
                             std::string_view extra, std::shared_ptr<const void> owner = {});

// The answer of write_cached_response for a body sent from a file, never
// compressed: `tag` is the CRC-32 of the file's `length` bytes in eight
// lower-case hex digits. Answers 304 (and drops the file) when
// `if_none_match` equals the tag; otherwise writes the head with the file's
// length and attaches the file.
void write_file_response(ResponseWriter& w, std::string_view content_type, lib::FileBody file, std::string_view tag,
                         const std::optional<std::string>& if_none_match, std::string_view extra);

// The body compressed as one gzip stream at level 1 when gzip is accepted and
// the body is at least 4096 bytes; none otherwise or on a compression error.
std::optional<std::string> gzip_if_worthwhile(std::string_view body, bool accepts_gzip);

// One header line "Name: value\r\n" whose value has every CR and LF removed,
// for header values built from names or paths.
std::string header_line(std::string_view name, std::string_view value);

// Whether `extra` is a run of complete header lines: each ends in CR LF and
// holds no other CR or LF and no NUL.
bool valid_extra_header_lines(std::string_view extra);

}  // namespace quorvane::api
