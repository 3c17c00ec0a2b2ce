/*
 * Writes HTTP/1.1 response heads and filters a reply's headers for either protocol.
 * build_response_head writes the status line and passes the reply's headers through
 * each_kept_header. The KeptHeaders it gets back decide whether content-length, date and
 * connection lines are added. The date text comes from http_date_now, which caches its formatted
 * value per thread for the current second.
 */
#include "api_http/response_head.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include "lib/text.h"

namespace quorvane::api_http {
namespace {

// Whether a comma-separated header value lists `token` (ASCII case ignored).
bool lists_token(std::string_view value, std::string_view token) {
  // Example: "keep-alive, Close" splits into "keep-alive" and " Close". The second, trimmed and
  // compared without case, matches "close".
  while (true) {
    const auto comma = value.find(',');
    if (lib::ascii_iequals(lib::trim_ows(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    // An unknown status gets an empty phrase, so 418 yields the line "HTTP/1.1 418 " with a
    // trailing space.
    default: return {};
  }
}

// The length of the body that follows the head.
std::uint64_t body_length(const FrontReply& reply) {
  // A file body's length comes from file_body->length; any in-memory bytes are then not counted.
  return reply.file_body ? reply.file_body->length : reply_body_view(reply).size();
}

}  // namespace

bool reply_closes_connection(const FrontReply& reply) {
  for (const auto& [name, value] : reply.headers) {
    if (lib::ascii_iequals(name, "connection") && lists_token(value, "close")) return true;
  }
  return false;
}

bool status_has_body(unsigned status, bool head_request) {
  if (head_request) return false;
  // Examples: 101, 204 and 304 carry no body; 200 carries one unless the request was HEAD.
  return !(status < 200 || status == 204 || status == 304);
}

KeptHeaders each_kept_header(const HeaderList& headers, const HeaderRules& rules,
                             const std::function<void(std::string_view, std::string_view)>& keep) {
  // Headers that belong to one HTTP/1.1 connection and never go out on
  // HTTP/2 (transfer-encoding, framing of its own, goes out on neither).
  static constexpr std::string_view kConnectionOnly[] = {"connection", "keep-alive", "upgrade", "proxy-connection"};
  KeptHeaders kept;
  std::string lower;
  std::string length_text;
  for (const auto& [name, value] : headers) {
    std::string_view n = name;
    // On HTTP/2 each name is lower-cased into a reused buffer, so both the connection-only list
    // and `keep` see the lower-case form. The view n is valid only until the next header
    // overwrites that buffer.
    if (rules.http2) {
      lower.assign(name);
      for (char& ch : lower) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      n = lower;
    }
    std::string_view v = value;
    if (lib::ascii_iequals(n, "content-length")) {
      // All content-length values are dropped for 1xx, 204 and streamed bodies, and kept.length
      // stays false for them. Otherwise only the first one goes out, carrying the body's true
      // length unless HEAD or 304 keeps the handler's. Example: two content-length headers with a
      // 10-byte body give one "content-length: 10".
      if (rules.no_length || kept.length || rules.not_by_length) continue;
      kept.length = true;
      if (!rules.keep_handler_length) {
        length_text = std::to_string(rules.length);
        v = length_text;
      }
    } else if (lib::ascii_iequals(n, "transfer-encoding")) {
      continue;
    } else if (lib::ascii_iequals(n, "date")) {
      kept.date = true;
    } else if (rules.http2 && std::find(std::begin(kConnectionOnly), std::end(kConnectionOnly), n) !=
                                  std::end(kConnectionOnly)) {
      continue;
    } else if (lib::ascii_iequals(n, "connection")) {
      kept.connection = true;
    }
    keep(n, v);
  }
  return kept;
}

std::string build_response_head(const FrontReply& reply, const ResponseFraming& framing,
                                 std::string_view date_value) {
  const unsigned status = reply.status;
  // For 304 and HEAD the handler's content-length is passed on as given, not replaced by
  // body_length.
  const bool no_length = status < 200 || status == 204;
  const bool keep_handler_length = status == 304 || framing.head_request;

  std::string out;
  out.reserve(256 + reply.headers.size() * 48);
  out.append("HTTP/1.1 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  out.append(reason_phrase(status));
  out.append("\r\n");

  HeaderRules rules;
  rules.no_length = no_length;
  rules.not_by_length = framing.streamed;
  rules.keep_handler_length = keep_handler_length;
  rules.length = body_length(reply);
  const KeptHeaders kept = each_kept_header(reply.headers, rules, [&](std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
  });
  const bool have_length = kept.length;
  const bool have_date = kept.date;
  const bool have_connection = kept.connection;
  // A streamed reply gets chunked framing on HTTP/1.1 only; on HTTP/1.0 it gets no framing line at
  // all. Otherwise a missing length is added unless the status forbids one. Example: a 200 with no
  // headers and a 5-byte body gets "content-length: 5".
  if (framing.streamed) {
    if (!no_length && status != 304 && !framing.http10) out.append("transfer-encoding: chunked\r\n");
  } else if (!have_length && !no_length && status != 304) {
    out.append("content-length: ");
    out.append(std::to_string(body_length(reply)));
    out.append("\r\n");
  }
  if (!have_date) {
    out.append("date: ");
    out.append(date_value);
    out.append("\r\n");
  }
  // A 101 never gets a connection line. Otherwise close is announced when the connection will not
  // stay open, and keep-alive is stated only to HTTP/1.0 clients, for whom it is not the default.
  if (!have_connection && status != 101) {
    if (!framing.keep_alive) {
      out.append("connection: close\r\n");
    } else if (framing.http10) {
      out.append("connection: keep-alive\r\n");
    }
  }
  out.append("\r\n");
  return out;
}

std::string_view http_date_now() {
  // Per-thread cache, so formatting runs at most once per second per thread. A cached_len of 0
  // forces a format on first use, or after snprintf failed.
  thread_local std::time_t cached_second = 0;
  thread_local std::array<char, 64> cached{};
  thread_local std::size_t cached_len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second || cached_len == 0) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    // Fixed English names: the locale must not change the header.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The % 7 and % 12 keep the name indexes in range. The 64-byte buffer easily holds the
    // 29-character date.
    const int n = std::snprintf(cached.data(), cached.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                kDays[tm.tm_wday % 7], tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_len = n > 0 ? static_cast<std::size_t>(n) : 0;
    cached_second = now;
  }
  // The view points into thread-local storage. It stays valid only on this thread, and its bytes
  // are rewritten by a call in a later second.
  return std::string_view(cached.data(), cached_len);
}

}  // namespace quorvane::api_http
