/*
 * Uploads one local file into a remote tab, or downloads one file from it, over a pinned HTTP
 * client. Both commands find the endpoint in the saved preferences, warn if its pinned certificate
 * changed, and resolve the tab to an index. They then send a request whose path carries that index
 * and either the file name or the remote path as a query value. Put reads the whole file into
 * memory first; get writes the whole reply body to one local file.
 */
#include "cli/remote/transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "cli/client_io.h"
#include "cli/remote/select.h"
#include "lib/debug_quote.h"
#include "lib/sys_error.h"
#include "lib/unique_fd.h"
#include "lib/utf8.h"
#include "model/json_record.h"
#include "remote/cert_fingerprint.h"
#include "remote/remote_client.h"
#include "remote/remote_request.h"
#include "remote/remote_tab.h"

namespace quorvane::cli::remote {

namespace {

constexpr std::string_view kPutPrefix = "quorvane remote put: ";
constexpr std::string_view kGetPrefix = "quorvane remote get: ";
constexpr std::string_view kRead = "read ";
constexpr std::string_view kNoFileName = "cannot derive filename from ";
constexpr std::string_view kPostFiles = "POST /files: ";
constexpr std::string_view kGetFiles = "GET /files: ";
constexpr std::string_view kReadBody = "read body: ";
constexpr std::string_view kWrite = "write ";
constexpr std::string_view kUploaded = "\xe2\x9c\x93 uploaded ";
constexpr std::string_view kDownloaded = "\xe2\x9c\x93 downloaded ";
constexpr std::string_view kBytesTo = " bytes \xe2\x86\x92 ";
constexpr std::string_view kUnknownPath = "?";
constexpr std::string_view kOctetStream = "Content-Type: application/octet-stream";
constexpr std::size_t kReadChunk = 65536;

// Prints prefix and message on standard error and returns exit status 1, so callers can return its
// result directly.
int fail(std::string_view prefix, std::string_view message) {
  write_err(std::string(prefix) + std::string(message) + "\n");
  return 1;
}

lib::Result<std::string> read_local_file(const std::filesystem::path& path) {
  // A NUL would end the C string handed to open early, so such paths are refused before opening.
  if (lib::path_has_nul(path)) return lib::Error(std::string(lib::kNulInPathText));
  lib::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return lib::Error(lib::os_error_text(errno));
  std::string data;
  char buf[kReadChunk];
  // Reads 64 KiB at a time until end of file, retrying reads cut short by a signal; the whole file
  // ends up in memory.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lib::Error(lib::os_error_text(errno));
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

// Writes the whole file; a derived name (`plain_name`) is never followed
// through a symbolic link planted where the file goes.
lib::Status write_local_file(const std::filesystem::path& path, std::string_view bytes, bool plain_name) {
  if (lib::path_has_nul(path)) return lib::Error(std::string(lib::kNulInPathText));
  // O_TRUNC replaces an existing file's contents; the 0666 mode applies only to new files, less
  // the umask.
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  if (plain_name) flags |= O_NOFOLLOW;
  lib::UniqueFd fd(::open(path.c_str(), flags, 0666));
  if (fd.get() < 0) return lib::Error(lib::os_error_text(errno));
  return lib::write_fully(fd.get(), bytes);
}

quorvane::remote::RemoteRequest transfer_request(const model::RemoteEndpoint& ep, std::string method,
                                                 std::string path) {
  quorvane::remote::RemoteRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.timeout = quorvane::remote::kTransferRequestTimeout;
  r.user_agent = std::string(quorvane::remote::kSidecarUserAgent);
  // The endpoint's own headers are added last, by with_remote_headers.
  return quorvane::remote::with_remote_headers(ep, std::move(r));
}

std::string files_path(std::uint64_t index, std::string_view key, std::string_view value) {
  // For example, index 2, key name and value report.txt give /tabs/2/files?name= followed by
  // report.txt percent-encoded.
  return "/tabs/" + std::to_string(index) + "/files?" + std::string(key) + "=" +
         quorvane::remote::percent_encode_query_value(value);
}

}  // namespace

std::optional<std::string> final_component(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  // Walks each slash-separated part, including the empty one after a trailing slash, and keeps the
  // last part that is neither empty nor ".": "a/b/./" gives "b", "dir/.." gives none, "../a" gives
  // "a".
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (last.empty() || last == ".." || !lib::is_valid_utf8(last)) return std::nullopt;
  return std::string(last);
}

std::string shown_path(const std::filesystem::path& path) { return lib::utf8_lossy(path.native()); }

int cmd_put(const PutArgs& args) {
  auto ep = match_endpoint(args.endpoint);
  if (!ep) return fail(kPutPrefix, ep.error().message);
  quorvane::remote::warn_if_pin_changed(*ep, write_err);
  // The file is read before the name is derived or the tab resolved, so an unreadable file fails
  // first.
  auto data = read_local_file(args.local_path);
  if (!data) return fail(kPutPrefix, std::string(kRead) + shown_path(args.local_path) + ": " + data.error().message);
  auto name = final_component(args.local_path.native());
  // A name is derived even when --remote-name is given, so a local path with no final component
  // fails regardless; a given name then replaces the derived one unchecked.
  if (!name) return fail(kPutPrefix, std::string(kNoFileName) + shown_path(args.local_path));
  if (args.remote_name) name = *args.remote_name;
  auto index = quorvane::remote::resolve_remote_tab_index(*ep, args.tab);
  if (!index) return fail(kPutPrefix, lib::escape_controls(index.error().message));

  auto request = transfer_request(*ep, "POST", files_path(*index, "name", *name));
  request.headers.emplace_back(kOctetStream);
  request.body = std::move(*data);
  // A refused upload (over the size limit, say) tells the user why.
  request.with_refusal_reason = true;
  quorvane::remote::PinnedClient http(*ep);
  auto reply = http.send(request);
  if (!reply) return fail(kPutPrefix, std::string(kPostFiles) + reply.error().message);
  std::string stored(kUnknownPath);
  // The stored path comes from the reply's JSON "path" string; any other reply shows "?" but still
  // counts as success.
  if (auto doc = model::parse_json_value(reply->body); doc && doc->is_object()) {
    auto it = doc->find("path");
    if (it != doc->end() && it->is_string()) stored = it->get<std::string>();
  }
  write_out(std::string(kUploaded) + std::to_string(request.body.size()) + std::string(kBytesTo) +
            lib::escape_controls(stored) + "\n");
  return 0;
}

int cmd_get(const GetArgs& args) {
  auto ep = match_endpoint(args.endpoint);
  if (!ep) return fail(kGetPrefix, ep.error().message);
  quorvane::remote::warn_if_pin_changed(*ep, write_err);
  auto index = quorvane::remote::resolve_remote_tab_index(*ep, args.tab);
  if (!index) return fail(kGetPrefix, lib::escape_controls(index.error().message));

  quorvane::remote::PinnedClient http(*ep);
  auto reply = http.send(transfer_request(*ep, "GET", files_path(*index, "path", args.remote_path)));
  if (!reply) {
    const std::string& why = reply.error().message;
    // A reply over the body size limit is reported as a body read error rather than as a request
    // error.
    const bool too_large = why.starts_with(quorvane::remote::kBodyTooLargePrefix);
    return fail(kGetPrefix, std::string(too_large ? kReadBody : kGetFiles) + why);
  }

  std::filesystem::path out;
  bool plain_name = false;
  if (args.local_out) {
    out = *args.local_out;
  } else {
    // Without -o the file is named after the remote path's final component, or "download" when
    // there is none (as for "inbox/"). It is placed relative to the current directory and opened
    // without following symbolic links.
    out = final_component(args.remote_path).value_or(std::string(kDefaultDownloadName));
    plain_name = true;
  }
  if (auto written = write_local_file(out, reply->body, plain_name); !written) {
    return fail(kGetPrefix, std::string(kWrite) + shown_path(out) + ": " + written.error().message);
  }
  write_out(std::string(kDownloaded) + std::to_string(reply->body.size()) + std::string(kBytesTo) + shown_path(out) +
            "\n");
  return 0;
}

}  // namespace quorvane::cli::remote
