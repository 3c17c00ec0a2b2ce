/*
 * Implements the inbox and outbox file routes over a tab's folder. Each route takes the tab key
 * from the path with cut_tab_key, finds the tab with find_box_tab, and then asks the folder worker
 * to download, list or begin an upload. Each worker answer is a result, a BoxRefusal with its own
 * status, Busy (answered 503) or NoAnswer (answered as a folder that cannot be opened). Uploads
 * are split: begin_post_files runs every check and returns an InboxUpload, which streams body
 * pieces to the worker and writes the 201 answer in finish. Downloads end either in a streamed
 * body or in a cached in-memory response tagged with the file's CRC.
 */
#include "api_routes/route_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <variant>
#include <vector>

#include "api/json_text.h"
#include "api/text_util.h"
#include "api_routes/box_tab.h"
#include "api_routes/route_tab_create.h"
#include "api_routes/upload_slots.h"
#include "box_worker/box_work.h"
#include "boxes/box_names.h"
#include "boxes/box_path.h"
#include "boxes/box_walk.h"
#include "boxes/inbox.h"
#include "lib/log.h"
#include "lib/log_repeats.h"
#include "lib/utf8.h"
#include "lib/zlib_util.h"

namespace quorvane::api_routes {
namespace {

constexpr std::string_view kFolderNoAnswerKind = "folder-no-answer";
constexpr std::string_view kFolderWorkerBusyKind = "folder-worker-busy";

// Appends an integer in decimal without a temporary string.
template <class Int>
void append_decimal(std::string& out, Int value) {
  // 24 bytes hold any integer of up to 64 bits in decimal, at most 20 digits plus a sign, so
  // to_chars has room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

void refuse(api::ResponseWriter& w, const boxes::BoxRefusal& r) { api::write_json_error(w, r.status, r.message); }

// The tab's folder did not answer within the bound (or its earlier request
// there is still stuck): the route answers as for a folder that cannot be
// opened. A client can ask again at will: logged once per interval, with
// a count.
void note_no_answer(const box_worker::BoxWork* work, const std::string& cwd) {
  // Uses the worker's own bound when there is a worker, else the library default, as seconds in a
  // double such as 2.5.
  const double bound = std::chrono::duration<double>(work ? work->bound() : lib::kFolderAnswerBound).count();
  lib::warn_repeated(kFilesLogTarget, kFolderNoAnswerKind, fmt::format(fmt::runtime(kFolderNoAnswerLog), cwd, bound));
}

// The worker or its children did not take the request in time: busy, for
// any route.
void answer_busy(api::ResponseWriter& w) {
  lib::warn_repeated(kFilesLogTarget, kFolderWorkerBusyKind, std::string(kFolderWorkerBusyLog));
  api::write_json_error(w, 503, kFolderWorkerBusy);
}

// Example: in_flight 3 gives "too many concurrent uploads from this token (3 already in flight;
// cap " followed by kUploadsPerToken and ")".
std::string too_many_uploads(std::uint64_t in_flight) {
  return "too many concurrent uploads from this token (" + std::to_string(in_flight) + " already in flight; cap " +
         std::to_string(kUploadsPerToken) + ")";
}

void download(api::ResponseWriter& w, daemon_state::SharedState& state, const api::TabKeyRef& key,
              const std::optional<std::string>& rel_path, bool accepts_gzip,
              const std::optional<std::string>& if_none_match, box_worker::BoxWork* work) {
  // Checks run in order: tab, known cwd, ?path present, path text valid. Each failure answers at
  // once, without any request to the worker.
  auto found = find_box_tab(state, key, work);
  if (auto* r = std::get_if<boxes::BoxRefusal>(&found)) return refuse(w, *r);
  const BoxTab& tab = std::get<BoxTab>(found);
  if (!tab.cwd) return api::write_json_error(w, 400, kNoKnownCwd);
  if (!rel_path) return api::write_json_error(w, 400, kMissingDownloadPath);
  auto text = boxes::check_box_path_text(*rel_path);
  if (auto* r = std::get_if<boxes::BoxRefusal>(&text)) return refuse(w, *r);

  const std::string& cwd = *tab.cwd;
  // Starts as NoAnswer, so without a worker the download is answered as an unreadable cwd.
  std::variant<box_worker::Download, boxes::BoxRefusal, box_worker::NoAnswer, box_worker::Busy> got =
      box_worker::NoAnswer{};
  if (work) got = work->download(cwd, std::get<boxes::RequestedPath>(text), *rel_path, tab.reach);
  if (auto* r = std::get_if<boxes::BoxRefusal>(&got)) return refuse(w, *r);
  if (std::holds_alternative<box_worker::Busy>(got)) return answer_busy(w);
  if (std::holds_alternative<box_worker::NoAnswer>(got)) {
    note_no_answer(work, cwd);
    return api::write_json_error(w, 404, boxes::kCwdUnreadable);
  }
  box_worker::Download& file = std::get<box_worker::Download>(got);

  const std::string_view canonical = file.canonical;
  // With no '/' in canonical, rfind gives npos and npos + 1 wraps to 0, so the whole string is the
  // name; "/a/b.txt" gives "b.txt".
  const std::string_view last = canonical.substr(canonical.rfind('/') + 1);
  // A last segment that is not valid UTF-8 is replaced by "download", since the header's filename*
  // form declares UTF-8.
  const std::string_view name = lib::is_valid_utf8(last) ? last : kFallbackDownloadName;
  std::string extra = content_disposition_line(name);
  extra.append(kNoSniffLine);
  // The file's CRC in hex is the tag compared with If-None-Match.
  const std::string tag = lib::crc32_hex(file.crc);

  QV_INFO(kFilesLogTarget, "API: served {} bytes from {}", file.length, canonical);
  // No whole body means the bytes were not gathered in memory; this is the path for files beyond
  // kDownloadInMemoryMax.
  if (!file.whole) {
    // Never copied into the response buffer: the front end sends the bytes
    // as they come from the worker, after the head.
    lib::FileBody body{std::move(file.body), file.length};
    return api::write_file_response(w, kDownloadType, std::move(body), tag, if_none_match, extra);
  }
  // Compression is offered only when the client accepts gzip and the file is at most
  // kDownloadInMemoryMax bytes.
  api::write_cached_response(w, kDownloadType, *file.whole, accepts_gzip && file.length <= kDownloadInMemoryMax,
                             if_none_match, extra, tag);
}

}  // namespace

std::string download_file_name(std::string_view name) {
  std::string out;
  for (const char c : name) {
    // Example: a"b\c é gives "abc " with the trailing space: the quote and backslash are dropped,
    // and both bytes of é are outside the range.
    if (c >= ' ' && c <= '~' && c != '"' && c != '\\') out.push_back(c);
  }
  return out;
}

std::string percent_encode_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : name) {
    // The byte is read unsigned so that bytes from 0x80 up give nibbles 0 to 15; é (0xC3 0xA9)
    // becomes "%C3%A9" and a space "%20".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

std::string content_disposition_line(std::string_view name) {
  // The same name goes out twice: quoted and reduced to ASCII, and as a percent-encoded UTF-8
  // filename* that keeps every byte.
  std::string line = "Content-Disposition: attachment; filename=\"";
  line.append(download_file_name(name));
  line.append("\"; filename*=UTF-8''");
  line.append(percent_encode_name(name));
  line.append("\r\n");
  return line;
}

namespace {

// One upload in progress: its slot is held, and its bytes go to the
// worker's child, which writes them to a temporary file of the inbox,
// until the body is through.
class InboxUpload final : public api::RouteBodyWriter {
 public:
  // The slot, when present, lives as long as this writer, so the token's upload count includes
  // this upload until the writer is destroyed.
  InboxUpload(std::optional<UploadSlot> slot, std::string cwd, std::string name,
              std::unique_ptr<box_worker::Upload> upload, box_worker::BoxWork* work)
      : slot_(std::move(slot)), cwd_(std::move(cwd)), name_(std::move(name)), upload_(std::move(upload)),
        work_(work) {}

  // Each piece goes straight to the worker's upload, and its result is returned unchanged to
  // whoever feeds the body.
  bool write(std::string_view piece) override { return upload_->write(piece); }

  void finish(api::ResponseWriter& w) override {
    // Called once, after the last piece; the worker's answer decides the status.
    auto stored = upload_->finish();
    if (auto* r = std::get_if<boxes::BoxRefusal>(&stored)) return refuse(w, *r);
    if (std::holds_alternative<box_worker::NoAnswer>(stored)) {
      note_no_answer(work_, cwd_);
      return api::write_json_error(w, 404, boxes::kInboxUnreadable);
    }
    const box_worker::Upload::Stored& done = std::get<box_worker::Upload::Stored>(stored);
    // path is the inbox folder the worker reports plus the name; relpath below is kInbox plus the
    // name, relative to the tab's folder.
    const std::string path = done.inbox + "/" + name_;
    QV_INFO(kFilesLogTarget, "API: stored {} bytes in {}", done.bytes, path);
    std::string answer = "{\"bytes\":" + std::to_string(done.bytes) + ",\"path\":";
    // The absolute path is passed through utf8_lossy because the JSON string must be valid UTF-8.
    api::append_json_string(answer, lib::utf8_lossy(path));
    answer.append(",\"relpath\":");
    api::append_json_string(answer, std::string(boxes::kInbox) + "/" + name_);
    answer.push_back('}');
    api::write_json_response(w, 201, answer);
  }

 private:
  // Never read; it is held only so that it is let go when the writer is destroyed.
  std::optional<UploadSlot> slot_;
  std::string cwd_;
  std::string name_;
  std::unique_ptr<box_worker::Upload> upload_;
  // Not owned and possibly null; used only for the no-answer log, which handles null.
  box_worker::BoxWork* work_;
};

}  // namespace

std::unique_ptr<api::RouteBodyWriter> begin_post_files(api::ResponseWriter& w, daemon_state::SharedState& state,
                                                       std::string_view path, const std::optional<std::string>& token,
                                                       const std::optional<std::string>& name,
                                                       box_worker::BoxWork* work) {
  std::optional<UploadSlot> slot;
  // The slot is taken before the path is even read, so a token over its cap gets 429 whatever else
  // is wrong; a missing token is passed as an empty string. On every early return below, `slot`
  // dies with this frame instead of being handed on.
  if (const auto refused = take_upload_slot(token.value_or(std::string()), slot)) {
    api::write_json_error(w, 429, too_many_uploads(refused->in_flight));
    return nullptr;
  }
  const std::optional<api::TabKeyRef> key = api::cut_tab_key(path, kFilesSuffix);
  if (!key) {
    api::write_json_error(w, 404, kInvalidTabKey);
    return nullptr;
  }
  auto found = find_box_tab(state, *key, work);
  if (auto* r = std::get_if<boxes::BoxRefusal>(&found)) {
    refuse(w, *r);
    return nullptr;
  }
  const BoxTab& tab = std::get<BoxTab>(found);
  // A locked tab is refused 423 before any folder work; downloads and listings do not check the
  // lock.
  if (tab.locked) {
    api::write_json_error(w, 423, kTabIsLocked);
    return nullptr;
  }
  if (!tab.cwd) {
    api::write_json_error(w, 400, kNoKnownCwd);
    return nullptr;
  }
  // A missing ?name and a name that safe_basename rejects both end in the same 400.
  std::optional<std::string> file_name = name ? boxes::safe_basename(*name) : std::nullopt;
  if (!file_name) {
    api::write_json_error(w, 400, kMissingUploadName);
    return nullptr;
  }

  // Starts as NoAnswer, so without a worker the upload is answered 404 and no inbox is made.
  std::variant<std::unique_ptr<box_worker::Upload>, boxes::BoxRefusal, box_worker::NoAnswer, box_worker::Busy> begun =
      box_worker::NoAnswer{};
  if (work) begun = work->begin_upload(*tab.cwd, *file_name, tab.reach);
  if (auto* r = std::get_if<boxes::BoxRefusal>(&begun)) {
    refuse(w, *r);
    return nullptr;
  }
  if (std::holds_alternative<box_worker::Busy>(begun)) {
    answer_busy(w);
    return nullptr;
  }
  if (std::holds_alternative<box_worker::NoAnswer>(begun)) {
    note_no_answer(work, *tab.cwd);
    api::write_json_error(w, 404, boxes::kInboxUnreadable);
    return nullptr;
  }
  // The cwd is copied into the writer for a no-answer log in finish.
  return std::make_unique<InboxUpload>(std::move(slot), *tab.cwd, std::move(*file_name),
                                       std::move(std::get<std::unique_ptr<box_worker::Upload>>(begun)), work);
}

void route_post_files(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                      std::string_view body, const std::optional<std::string>& token,
                      const std::optional<std::string>& name, box_worker::BoxWork* work) {
  std::unique_ptr<api::RouteBodyWriter> upload = begin_post_files(w, state, path, token, name, work);
  if (!upload) return;
  // The whole body is written as one piece and write's result is not checked; finish decides the
  // answer.
  upload->write(body);
  upload->finish(w);
}

void route_get_files(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                     const std::optional<std::string>& rel_path, bool accepts_gzip,
                     const std::optional<std::string>& if_none_match, box_worker::BoxWork* work) {
  const std::optional<api::TabKeyRef> key = api::cut_tab_key(path, kFilesSuffix);
  if (!key) return api::write_json_error(w, 404, kInvalidTabKey);
  download(w, state, *key, rel_path, accepts_gzip, if_none_match, work);
}

void route_get_outbox_file(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                           bool accepts_gzip, const std::optional<std::string>& if_none_match,
                           box_worker::BoxWork* work) {
  const std::size_t at = path.find(kOutboxMarker);
  if (at == std::string_view::npos) return api::write_json_error(w, 404, kNotAFilePath);
  // Example: "/tabs/k/outbox/a%20b.txt" gives the name "a b.txt" and the relative path kOutbox +
  // "/a b.txt"; an empty name after decoding is 404.
  const std::string name = api::percent_decode(path.substr(at + kOutboxMarker.size()));
  if (name.empty()) return api::write_json_error(w, 404, kNoFileNamed);
  // Rebuilds the path in the /files form so the key is cut exactly as for GET /files, e.g.
  // "/tabs/k/files".
  const std::string files_path = std::string(path.substr(0, at)) + std::string(kFilesSuffix);
  const std::optional<api::TabKeyRef> key = api::cut_tab_key(files_path, kFilesSuffix);
  if (!key) return api::write_json_error(w, 404, kInvalidTabKey);
  download(w, state, *key, std::string(boxes::kOutbox) + "/" + name, accepts_gzip, if_none_match, work);
}

void route_get_box_listing(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                           box_worker::BoxWork* work) {
  const std::string outbox_suffix = "/" + std::string(boxes::kOutbox);
  // Any path not ending in "/" + kOutbox is taken as the inbox listing.
  const std::string_view box = api::ends_with(path, outbox_suffix) ? boxes::kOutbox : boxes::kInbox;
  const std::optional<api::TabKeyRef> key = api::cut_tab_key(path, "/" + std::string(box));
  if (!key) return api::write_json_error(w, 404, kInvalidTabKey);
  auto found = find_box_tab(state, *key, work);
  if (auto* r = std::get_if<boxes::BoxRefusal>(&found)) return refuse(w, *r);
  const BoxTab& tab = std::get<BoxTab>(found);
  // A tab without a known cwd gets the empty listing with 200, where a download would get 400.
  if (!tab.cwd) return api::write_json_response(w, 200, kEmptyListing);

  std::variant<box_worker::Listing, box_worker::NoAnswer, box_worker::Busy> listed = box_worker::NoAnswer{};
  if (work) listed = work->list(*tab.cwd, box, tab.reach);
  if (std::holds_alternative<box_worker::Busy>(listed)) return answer_busy(w);
  if (std::holds_alternative<box_worker::NoAnswer>(listed)) {
    note_no_answer(work, *tab.cwd);
    return api::write_json_response(w, 200, kEmptyListing);
  }
  const box_worker::Listing& listing = std::get<box_worker::Listing>(listed);
  // A listing whose box is unset is answered as the empty listing too.
  if (!listing.box) return api::write_json_response(w, 200, kEmptyListing);
  const std::vector<boxes::BoxEntry>& entries = listing.entries;
  // Joins with exactly one slash: "/home/u" and "/home/u/" both give "/home/u/" followed by the
  // box; an empty cwd gives "/" followed by the box.
  const std::string joined = (tab.cwd->empty() || tab.cwd->back() != '/' ? *tab.cwd + "/" : *tab.cwd) +
                             std::string(box);

  // One buffer for the whole body: each entry's keys, numbers and quotes
  // take well under 80 bytes beside its name and path.
  std::size_t estimate = 64 + joined.size();
  for (const boxes::BoxEntry& e : entries) estimate += 80 + e.name.size() + e.path.size();
  std::string body;
  body.reserve(estimate);
  body.append("{\"dir\":");
  api::append_json_string(body, lib::utf8_lossy(joined));
  body.append(",\"files\":[");
  bool first = true;
  // Members of each entry are written in byte order, and entries stay in the order the worker gave
  // them.
  for (const boxes::BoxEntry& e : entries) {
    if (!first) body.push_back(',');
    first = false;
    body.append("{\"mtime\":");
    append_decimal(body, e.mtime);
    body.append(",\"name\":");
    api::append_json_string(body, e.name);
    body.append(",\"path\":");
    api::append_json_string(body, e.path);
    body.append(",\"size\":");
    append_decimal(body, e.size);
    body.push_back('}');
  }
  body.append("]}");
  api::write_json_response(w, 200, body);
}

}  // namespace quorvane::api_routes
