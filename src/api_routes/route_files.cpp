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

constexpr std::uint64_t kCrcPieceBytes = 1024 * 1024;
constexpr std::string_view kFolderNoAnswerKind = "folder-no-answer";

// Appends an integer in decimal without a temporary string.
template <class Int>
void append_decimal(std::string& out, Int value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

void refuse(api::ResponseWriter& w, const boxes::BoxRefusal& r) { api::write_json_error(w, r.status, r.message); }

// Whether the tab's folder answers a look (always, without looks): one that
// does not is never opened by this process, whose thread would wait on it
// for good. A mount that stops answering between the look and the opening
// is not caught.
bool folder_answers(lib::FolderLooks* folders, const std::string& cwd) {
  if (!folders) return true;
  if (folders->look(cwd, lib::kFolderAnswerBound).answer != lib::FolderLook::Answer::kNoAnswer) return true;
  // A client can ask again at will: once per interval, with a count.
  lib::warn_repeated(kFilesLogTarget, kFolderNoAnswerKind,
                     fmt::format(fmt::runtime(kFolderNoAnswerLog), cwd,
                                 std::chrono::duration<double>(lib::kFolderAnswerBound).count()));
  return false;
}

std::string too_many_uploads(std::uint64_t in_flight) {
  return "too many concurrent uploads from this token (" + std::to_string(in_flight) + " already in flight; cap " +
         std::to_string(kUploadsPerToken) + ")";
}

// Reads up to `size` bytes from the start of `fd`; fewer when the file
// shrank meanwhile. None on a read error.
std::optional<std::string> read_file(int fd, std::uint64_t size) {
  std::string out;
  out.resize(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

// The CRC-32 and length of the first `size` bytes of `fd` (fewer when the
// file shrank meanwhile), read in pieces. None on a read error.
std::optional<std::pair<std::uint32_t, std::uint64_t>> crc_of_file(int fd, std::uint64_t size) {
  std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(kCrcPieceBytes, size)));
  std::uint32_t crc = lib::crc32(lib::ByteSpan());
  std::uint64_t done = 0;
  while (done < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - done));
    const ssize_t n = ::pread(fd, piece.data(), want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    crc = lib::crc32_update(crc, lib::ByteSpan(piece.data(), static_cast<std::size_t>(n)));
    done += static_cast<std::uint64_t>(n);
  }
  return std::make_pair(crc, done);
}

void download(api::ResponseWriter& w, daemon_state::SharedState& state, const api::TabKeyRef& key,
              const std::optional<std::string>& rel_path, bool accepts_gzip,
              const std::optional<std::string>& if_none_match, lib::FolderLooks* folders) {
  auto found = find_box_tab(state, key);
  if (auto* r = std::get_if<boxes::BoxRefusal>(&found)) return refuse(w, *r);
  const BoxTab& tab = std::get<BoxTab>(found);
  if (!tab.cwd) return api::write_json_error(w, 400, kNoKnownCwd);
  if (!rel_path) return api::write_json_error(w, 400, kMissingDownloadPath);

  const std::string& cwd = *tab.cwd;
  auto checked = boxes::check_box_path(cwd, *rel_path, [folders, &cwd] { return folder_answers(folders, cwd); });
  if (auto* r = std::get_if<boxes::BoxRefusal>(&checked)) return refuse(w, *r);
  const boxes::BoxPath& box_path = std::get<boxes::BoxPath>(checked);
  auto opened = boxes::open_box_file(box_path);
  if (auto* r = std::get_if<boxes::BoxRefusal>(&opened)) return refuse(w, *r);
  boxes::OpenedFile& file = std::get<boxes::OpenedFile>(opened);

  const std::string_view canonical = box_path.canonical;
  const std::string_view last = canonical.substr(canonical.rfind('/') + 1);
  const std::string_view name = lib::is_valid_utf8(last) ? last : kFallbackDownloadName;
  std::string extra = content_disposition_line(name);
  extra.append(kNoSniffLine);

  if (file.size > kDownloadInMemoryMax) {
    // Never copied into the response buffer: the tag comes from a pass over
    // the file and the front end sends the file after the head.
    const std::optional<std::pair<std::uint32_t, std::uint64_t>> crc = crc_of_file(file.fd.get(), file.size);
    if (!crc) return api::write_json_error(w, 404, boxes::kFileNotFound);
    QV_INFO(kFilesLogTarget, "API: served {} bytes from {}", crc->second, canonical);
    lib::FileBody body{std::move(file.fd), crc->second};
    return api::write_file_response(w, kDownloadType, std::move(body), lib::crc32_hex(crc->first), if_none_match,
                                    extra);
  }
  const std::optional<std::string> bytes = read_file(file.fd.get(), file.size);
  if (!bytes) return api::write_json_error(w, 404, boxes::kFileNotFound);
  QV_INFO(kFilesLogTarget, "API: served {} bytes from {}", bytes->size(), canonical);
  api::write_cached_response(w, kDownloadType, *bytes, accepts_gzip && bytes->size() <= kDownloadInMemoryMax,
                             if_none_match, extra);
}

}  // namespace

std::string download_file_name(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c >= ' ' && c <= '~' && c != '"' && c != '\\') out.push_back(c);
  }
  return out;
}

std::string percent_encode_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : name) {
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
  std::string line = "Content-Disposition: attachment; filename=\"";
  line.append(download_file_name(name));
  line.append("\"; filename*=UTF-8''");
  line.append(percent_encode_name(name));
  line.append("\r\n");
  return line;
}

namespace {

// One upload in progress: its slot is held, and its bytes go to a temporary
// file of the inbox, until the body is through.
class InboxUpload final : public api::RouteBodyWriter {
 public:
  InboxUpload(std::optional<UploadSlot> slot, boxes::OpenedInbox inbox, std::string name,
              boxes::InboxFileWriter file)
      : slot_(std::move(slot)), inbox_(std::move(inbox)), name_(std::move(name)), file_(std::move(file)) {}

  bool write(std::string_view piece) override { return file_.write(piece); }

  void finish(api::ResponseWriter& w) override {
    auto written = file_.commit();
    if (auto* r = std::get_if<boxes::BoxRefusal>(&written)) return refuse(w, *r);
    const std::string stored = inbox_.canonical + "/" + name_;
    QV_INFO(kFilesLogTarget, "API: stored {} bytes in {}", file_.size(), stored);
    std::string answer = "{\"bytes\":" + std::to_string(file_.size()) + ",\"path\":";
    api::append_json_string(answer, lib::utf8_lossy(stored));
    answer.append(",\"relpath\":");
    api::append_json_string(answer, std::string(boxes::kInbox) + "/" + name_);
    answer.push_back('}');
    api::write_json_response(w, 201, answer);
  }

 private:
  std::optional<UploadSlot> slot_;
  boxes::OpenedInbox inbox_;  // the folder `file_` writes into; outlives it
  std::string name_;
  boxes::InboxFileWriter file_;
};

}  // namespace

std::unique_ptr<api::RouteBodyWriter> begin_post_files(api::ResponseWriter& w, daemon_state::SharedState& state,
                                                       std::string_view path, const std::optional<std::string>& token,
                                                       const std::optional<std::string>& name,
                                                       lib::FolderLooks* folders) {
  std::optional<UploadSlot> slot;
  if (const auto refused = take_upload_slot(token.value_or(std::string()), slot)) {
    api::write_json_error(w, 429, too_many_uploads(refused->in_flight));
    return nullptr;
  }
  const std::optional<api::TabKeyRef> key = api::cut_tab_key(path, kFilesSuffix);
  if (!key) {
    api::write_json_error(w, 404, kInvalidTabKey);
    return nullptr;
  }
  auto found = find_box_tab(state, *key);
  if (auto* r = std::get_if<boxes::BoxRefusal>(&found)) {
    refuse(w, *r);
    return nullptr;
  }
  const BoxTab& tab = std::get<BoxTab>(found);
  if (tab.locked) {
    api::write_json_error(w, 423, kTabIsLocked);
    return nullptr;
  }
  if (!tab.cwd) {
    api::write_json_error(w, 400, kNoKnownCwd);
    return nullptr;
  }
  std::optional<std::string> file_name = name ? boxes::safe_basename(*name) : std::nullopt;
  if (!file_name) {
    api::write_json_error(w, 400, kMissingUploadName);
    return nullptr;
  }

  if (!folder_answers(folders, *tab.cwd)) {
    api::write_json_error(w, 404, boxes::kInboxUnreadable);
    return nullptr;
  }
  auto inbox = boxes::open_inbox(*tab.cwd);
  if (auto* r = std::get_if<boxes::BoxRefusal>(&inbox)) {
    refuse(w, *r);
    return nullptr;
  }
  boxes::OpenedInbox& dir = std::get<boxes::OpenedInbox>(inbox);
  auto file = boxes::InboxFileWriter::create(dir.fd.get(), *file_name);
  if (auto* r = std::get_if<boxes::BoxRefusal>(&file)) {
    refuse(w, *r);
    return nullptr;
  }
  // The writer keeps the folder's descriptor number; moving the opened
  // folder keeps the descriptor itself open.
  return std::make_unique<InboxUpload>(std::move(slot), std::move(dir), std::move(*file_name),
                                       std::move(std::get<boxes::InboxFileWriter>(file)));
}

void route_post_files(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                      std::string_view body, const std::optional<std::string>& token,
                      const std::optional<std::string>& name, lib::FolderLooks* folders) {
  std::unique_ptr<api::RouteBodyWriter> upload = begin_post_files(w, state, path, token, name, folders);
  if (!upload) return;
  upload->write(body);
  upload->finish(w);
}

void route_get_files(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                     const std::optional<std::string>& rel_path, bool accepts_gzip,
                     const std::optional<std::string>& if_none_match, lib::FolderLooks* folders) {
  const std::optional<api::TabKeyRef> key = api::cut_tab_key(path, kFilesSuffix);
  if (!key) return api::write_json_error(w, 404, kInvalidTabKey);
  download(w, state, *key, rel_path, accepts_gzip, if_none_match, folders);
}

void route_get_outbox_file(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                           bool accepts_gzip, const std::optional<std::string>& if_none_match,
                           lib::FolderLooks* folders) {
  const std::size_t at = path.find(kOutboxMarker);
  if (at == std::string_view::npos) return api::write_json_error(w, 404, kNotAFilePath);
  const std::string name = api::percent_decode(path.substr(at + kOutboxMarker.size()));
  if (name.empty()) return api::write_json_error(w, 404, kNoFileNamed);
  const std::string files_path = std::string(path.substr(0, at)) + std::string(kFilesSuffix);
  const std::optional<api::TabKeyRef> key = api::cut_tab_key(files_path, kFilesSuffix);
  if (!key) return api::write_json_error(w, 404, kInvalidTabKey);
  download(w, state, *key, std::string(boxes::kOutbox) + "/" + name, accepts_gzip, if_none_match, folders);
}

void route_get_box_listing(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                           lib::FolderLooks* folders) {
  const std::string outbox_suffix = "/" + std::string(boxes::kOutbox);
  const std::string_view box = api::ends_with(path, outbox_suffix) ? boxes::kOutbox : boxes::kInbox;
  const std::optional<api::TabKeyRef> key = api::cut_tab_key(path, "/" + std::string(box));
  if (!key) return api::write_json_error(w, 404, kInvalidTabKey);
  auto found = find_box_tab(state, *key);
  if (auto* r = std::get_if<boxes::BoxRefusal>(&found)) return refuse(w, *r);
  const BoxTab& tab = std::get<BoxTab>(found);
  if (!tab.cwd) return api::write_json_response(w, 200, kEmptyListing);

  // The box is reached beneath the opened working directory, never through
  // a link that leads outside it.
  if (!folder_answers(folders, *tab.cwd)) return api::write_json_response(w, 200, kEmptyListing);
  auto cwd = boxes::open_cwd(*tab.cwd);
  if (!std::holds_alternative<boxes::OpenedCwd>(cwd)) return api::write_json_response(w, 200, kEmptyListing);
  const boxes::OpenedCwd& dir = std::get<boxes::OpenedCwd>(cwd);
  const std::string joined = (tab.cwd->empty() || tab.cwd->back() != '/' ? *tab.cwd + "/" : *tab.cwd) +
                             std::string(box);
  auto resolved = boxes::resolve_inside(dir, std::string(box));
  if (!resolved) return api::write_json_response(w, 200, kEmptyListing);
  auto box_fd = boxes::open_beneath(dir.fd.get(), *resolved, O_RDONLY | O_DIRECTORY);
  if (!std::holds_alternative<lib::UniqueFd>(box_fd)) return api::write_json_response(w, 200, kEmptyListing);

  // Room for the walk's cap at once: growing the vector would move every
  // entry and touch fresh memory several times over.
  std::vector<boxes::BoxEntry> entries;
  entries.reserve(boxes::kBoxMaxEntries);
  boxes::list_box_files(std::get<lib::UniqueFd>(box_fd).get(), std::string(), 0, entries);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const boxes::BoxEntry& a, const boxes::BoxEntry& b) { return a.path < b.path; });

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
