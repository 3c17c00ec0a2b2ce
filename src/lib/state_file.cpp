/*
 * Writes and reads crash-safe state files and names the per-tab ones. A write goes through
 * write_atomic: it makes the folder, has write_temporary fill and sync "<target>.tmp", optionally
 * rotates the backups, renames the temporary onto the target and syncs the folder. The public
 * writers differ only in rotation, folder sync and whether write_logged logs the failure or it is
 * returned. The readers pass each candidate's text to the caller's accept callback until one is
 * accepted. File names come from sanitize_file_key plus a kind prefix, and the name predicates
 * recognise those names and their copies. Every file system call goes through the StateFs passed
 * in.
 */
#include "lib/state_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "lib/file_io.h"
#include "lib/log.h"
#include "lib/paths.h"
#include "lib/utf8.h"
#include "lib/zlib_util.h"

namespace quorvane::lib {
namespace fs = std::filesystem;

namespace {

constexpr char kLogStateTooLarge[] = "state file {} is {} bytes (> {} cap) \u2014 refusing to load";
constexpr char kLogLoadedFromBackup[] = "loaded state from backup {}";
constexpr char kLogWriteFailed[] = "state file {} was not written ({} failed): {}";
constexpr char kLogMoveFailed[] = "state file {} was not moved to {}: {}";

// Bound on the sanitized part of a key, before "-" and the CRC digits are added.
constexpr std::size_t kFileKeyMaxBytes = 100;

// The final return "" is reached only for a value outside the four enumerators.
std::string_view kind_prefix(PerTabKind kind) {
  switch (kind) {
    case PerTabKind::Output: return "output_tab-";
    case PerTabKind::Tokens: return "tokens_tab-";
    case PerTabKind::Uptime: return "uptime_tab-";
    case PerTabKind::Power: return "power_tab-";
  }
  return "";
}

// The prefixes is_per_tab_file_name tries in turn; none is a prefix of another, so at most one
// matches.
constexpr PerTabKind kAllKinds[] = {PerTabKind::Output, PerTabKind::Tokens, PerTabKind::Uptime, PerTabKind::Power};
// The empty suffix stands for the file itself; is_per_tab_file_or_copy_name skips it.
constexpr std::string_view kMovedSuffixes[] = {"", kBakSuffix, kBak1Suffix, kBak2Suffix};

// A per-tab file's name: its kind's prefix, its file key, this extension.
constexpr std::string_view kPerTabExtension = ".json";

// The ASCII characters a file key keeps as they are; every other character
// becomes "_".
bool kept_in_file_key(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Whether `key` has the shape sanitize_file_key gives: kept characters, "-",
// then crc32_hex's digits.
bool is_file_key(std::string_view key) {
  // With eight CRC digits the shortest key is 10 bytes, e.g. "a-0123abcd": one kept character, "-"
  // at index size-9, then the digits.
  static const std::size_t crc_digits = crc32_hex(0).size();
  if (key.size() < 1 + 1 + crc_digits || key[key.size() - crc_digits - 1] != '-') return false;
  const std::string_view kept = key.substr(0, key.size() - crc_digits - 1);
  const std::string_view crc = key.substr(key.size() - crc_digits);
  return std::all_of(kept.begin(), kept.end(), kept_in_file_key) &&
         std::all_of(crc.begin(), crc.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Backups shifts the copies and keeps the old target as .bak; None lets the rename replace the
// target with no copy.
enum class Rotation { Backups, None };

// The cause of a failed step: the errno it left, when it left one.
std::string failure_cause(int err) { return err != 0 ? std::strerror(err) : std::string("unknown error"); }

// An err of 0 (errno never set) becomes "unknown error".
StateWriteFailure failure_at(std::string_view step, int err) {
  return StateWriteFailure{std::string(step), failure_cause(err)};
}

// Every failed write is logged once, with the step and its cause.
void log_write_failed(const fs::path& target, const StateWriteFailure& failure) {
  QV_ERROR(kStateLogTarget, kLogWriteFailed, target.string(), failure.step, failure.cause);
}

// The first half of a write: the temporary file, written whole and synced.
std::optional<StateWriteFailure> write_temporary(const fs::path& tmp, const StateContent& content, StateFs& fs) {
  // Cleared so that a failure which sets no errno is reported as "unknown error" instead of a
  // stale value.
  errno = 0;
  const int fd = fs.open_for_write(tmp, 0600);
  if (fd < 0) return failure_at("open", errno);
  fs.set_mode(fd, 0600);  // an older temporary file keeps its mode on truncation
  // Set by put at its first failed write and checked only after content returns.
  std::optional<int> write_error;
  const StatePut put = [&](std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      errno = 0;
      const long n = fs.write_some(fd, bytes.data() + done, bytes.size() - done);
      // A zero-byte write counts as a failure too, since looping on it would never end; errno may
      // then be 0.
      if (n <= 0) {
        write_error = errno;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  try {
    content(put);
  } catch (...) {
    // The content could not be made (out of memory): nothing half written
    // stays behind, and the caller hears of it.
    fs.remove(tmp);
    fs.close(fd);
    throw;
  }
  // The half-written temporary is removed, so the target and its copies stay as they were.
  if (write_error) {
    fs.remove(tmp);
    fs.close(fd);
    return failure_at("write", *write_error);
  }
  errno = 0;
  if (!fs.sync(fd)) {
    // Saved before remove and close, which may change errno.
    const int err = errno;
    fs.remove(tmp);
    fs.close(fd);
    return failure_at("sync", err);
  }
  fs.close(fd);
  return std::nullopt;
}

// Only a failed temporary or a failed final rename is returned; failures of the rotation renames
// and of the folder sync are not reported.
std::optional<StateWriteFailure> write_atomic(const fs::path& dir, const fs::path& target, const StateContent& content,
                                              Rotation rotation, StateFs& fs, FolderSync folder = FolderSync::kNow) {
  fs.create_dirs(dir);  // a failure shows at the open below
  // The temporary sits beside the target, so the final rename replaces the target in one step.
  const fs::path tmp = with_suffix(target, kTmpSuffix);
  if (auto failed = write_temporary(tmp, content, fs)) return failed;
  // Oldest copy first, so no copy is overwritten before it has moved: .bak.1 replaces .bak.2, .bak
  // becomes .bak.1, then the target gains the .bak name.
  if (rotation == Rotation::Backups && fs.exists(target)) {
    fs.rename(with_suffix(target, kBak1Suffix), with_suffix(target, kBak2Suffix));
    fs.rename(with_suffix(target, kBakSuffix), with_suffix(target, kBak1Suffix));
    // The current version becomes the backup while keeping its own name, so
    // the name never goes missing: a stop before the rename below leaves
    // the target as it was, never only a temporary that the next start
    // removes. A file system without links moves it instead.
    if (!fs.link(target, with_suffix(target, kBakSuffix))) fs.rename(target, with_suffix(target, kBakSuffix));
  }
  // Cleared for the same reason as before the open.
  errno = 0;
  std::optional<StateWriteFailure> failed;
  if (!fs.rename(tmp, target)) failed = failure_at("rename", errno);
  // Synced even after a failed rename, so the rotation renames already made are durable; with
  // kLater the caller syncs.
  if (folder == FolderSync::kNow) fs.sync_dir(dir);
  return failed;
}

// The whole content given at once.
StateContent whole(std::string_view bytes) {
  // Captures only the view, so the caller's bytes must live until the write returns, which they do
  // since write_atomic calls content at once. put's result is ignored because there is no later
  // piece to skip.
  return [bytes](const StatePut& put) { (void)put(bytes); };
}

// A write whose failure is logged here.
bool write_logged(const fs::path& dir, const fs::path& target, const StateContent& content, Rotation rotation,
                  StateFs& fs, FolderSync folder = FolderSync::kNow) {
  const std::optional<StateWriteFailure> failed = write_atomic(dir, target, content, rotation, fs, folder);
  if (failed) log_write_failed(target, *failed);
  return !failed;
}

// A file that could not be read never reaches accept.
bool try_candidate(const std::optional<std::string>& text, const StateAccept& accept) {
  return text.has_value() && accept(*text);
}

}  // namespace

// Appends to the last component without a separator: "d/tabs.json" with ".bak" gives
// "d/tabs.json.bak".
fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

// The result is dropped; a failure shows only in the log.
void write_json_atomic(const fs::path& dir, const fs::path& target, std::string_view bytes, StateFs& fs) {
  (void)write_logged(dir, target, whole(bytes), Rotation::Backups, fs);
}

void write_json_atomic_pieces(const fs::path& dir, const fs::path& target, const StateContent& content,
                              StateFs& fs, FolderSync folder) {
  (void)write_logged(dir, target, content, Rotation::Backups, fs, folder);
}

bool write_file_replacing(const fs::path& dir, const fs::path& target, std::string_view bytes, StateFs& fs,
                          FolderSync folder) {
  return write_logged(dir, target, whole(bytes), Rotation::None, fs, folder);
}

std::optional<StateWriteFailure> try_write_file_replacing(const fs::path& dir, const fs::path& target,
                                                          std::string_view bytes, StateFs& fs, FolderSync folder) {
  // Nothing is logged on this path; the caller gets the failure.
  return write_atomic(dir, target, whole(bytes), Rotation::None, fs, folder);
}

fs::path tabs_json_path(const fs::path& home_local_root) {
  return home_local_root / kProductDirName / kTabsFileName;
}

void save_tabs_json(const fs::path& home_local_root, std::string_view bytes, StateFs& fs) {
  // The folder passed is the one tabs_json_path puts the file in.
  write_json_atomic(home_local_root / kProductDirName, tabs_json_path(home_local_root), bytes, fs);
}

std::optional<StateWriteFailure> try_save_tabs_json(const fs::path& home_local_root, std::string_view bytes,
                                                    StateFs& fs) {
  return write_atomic(home_local_root / kProductDirName, tabs_json_path(home_local_root), whole(bytes),
                      Rotation::Backups, fs);
}

std::optional<std::string> read_state_file(const fs::path& path, StateFs& fs) {
  // The size is looked up before reading, so an oversized file is never read; a file of exactly
  // kStateFileCap bytes is still loaded.
  const auto size = fs.file_size(path);
  if (!size) return std::nullopt;
  if (*size > kStateFileCap) {
    QV_WARN(kStateLogTarget, kLogStateTooLarge, path.string(), *size, kStateFileCap);
    return std::nullopt;
  }
  auto text = fs.read_all(path);
  // Text that is not valid UTF-8 is treated like an unreadable file, and the next candidate is
  // tried.
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return text;
}

bool load_state_with_backups(const fs::path& path, const StateAccept& accept, StateFs& fs) {
  if (try_candidate(read_state_file(path, fs), accept)) return true;
  // Newest copy first, in the order the rotation ages them; a win on the main file is not logged.
  for (std::string_view suffix : {kBakSuffix, kBak1Suffix, kBak2Suffix}) {
    const fs::path backup = with_suffix(path, suffix);
    if (try_candidate(read_state_file(backup, fs), accept)) {
      QV_WARN(kStateLogTarget, kLogLoadedFromBackup, backup.string());
      return true;
    }
  }
  return false;
}

namespace {

// The files a per-tab reader reads in turn: the file, its .bak copy, each
// followed by its stand-in.
std::vector<fs::path> per_tab_candidates(const fs::path& path, const PerTabStandIns& stand_ins) {
  std::vector<fs::path> out;
  for (std::string_view suffix : {std::string_view{}, kBakSuffix}) {
    out.push_back(with_suffix(path, suffix));
    if (const auto it = stand_ins.find(out.back().filename().string()); it != stand_ins.end()) {
      out.push_back(it->second);
    }
  }
  return out;
}

}  // namespace

// Unlike read_state_file there is no size lookup or cap and nothing is logged; a candidate that is
// missing, unreadable or not UTF-8 is skipped.
bool load_per_tab_state(const fs::path& path, const StateAccept& accept, StateFs& fs,
                        const PerTabStandIns& stand_ins) {
  for (const fs::path& name : per_tab_candidates(path, stand_ins)) {
    auto text = fs.read_all(name);
    if (text && is_valid_utf8(*text) && accept(*text)) return true;
  }
  return false;
}

OpenedPerTabState open_per_tab_state(const fs::path& path, const PerTabStandIns& stand_ins) {
  OpenedPerTabState out;
  for (const fs::path& name : per_tab_candidates(path, stand_ins)) {
    // A name with nothing under it yields an empty optional and is skipped without a refusal.
    Result<std::optional<UniqueFd>> file = open_regular_file_if_any(name);
    if (!file.ok()) {
      // Only the first refusal is kept; the remaining candidates are still opened.
      if (!out.refused_) out.refused_ = name.filename().string() + ": " + file.error().message;
    } else if (*file) {
      out.files_.push_back(std::move(**file));
    }
  }
  return out;
}

bool OpenedPerTabState::load_from(const std::function<bool(int fd)>& take) const {
  // Files are offered in candidate order, and the first one take accepts ends the search.
  for (const UniqueFd& file : files_) {
    if (take(file.get())) return true;
  }
  return false;
}

// E.g. "my tab" gives "my_tab-" plus the CRC digits, ".x" gives "_.x-…", and the empty text gives
// "_-" plus the CRC of nothing.
std::string sanitize_file_key(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 10);
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += kept_in_file_key(static_cast<char>(c)) ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // One "_" per character, whatever its length.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    std::size_t k = 1;
    while (k < len && i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80) ++k;
    out += '_';
    i += k;
  }
  // Done before the cut, so no key begins with "." and none is empty.
  if (out.empty() || out.front() == '.') out.insert(out.begin(), '_');
  // Cutting by bytes cannot split a character, since the output is all ASCII by now.
  if (out.size() > kFileKeyMaxBytes) out.resize(kFileKeyMaxBytes);
  out += '-';
  // The CRC is taken over the original text, so "a b" and "a/b", both "a_b" after sanitizing, get
  // different keys unless their CRCs collide.
  out += crc32_hex(crc32(text));
  return out;
}

fs::path per_tab_state_dir(const fs::path& state_root) { return state_root / kProductDirName; }

// E.g. "output_tab-my_tab-0123abcd.json.bak" gives "my_tab-0123abcd". The result views into
// file_name and lives no longer than it.
std::string_view per_tab_file_key_in(std::string_view file_name) {
  constexpr std::string_view kTab = "_tab-";
  constexpr std::string_view kJson = ".json";
  constexpr std::size_t kCrcPart = 9;  // "-" and eight hex digits end every key
  const std::size_t at = file_name.find(kTab);
  if (at == std::string_view::npos) return {};
  const std::size_t key = at + kTab.size();
  // The key may hold ".json" itself: its end is the first one after the CRC.
  for (std::size_t end = file_name.find(kJson, key); end != std::string_view::npos;
       end = file_name.find(kJson, end + 1)) {
    // For key "a.json-0123abcd.json" the first ".json" is skipped because no "-" stands nine bytes
    // before it, and the second one ends the key.
    if (end < key + kCrcPart || file_name[end - kCrcPart] != '-') continue;
    const std::string_view crc = file_name.substr(end - kCrcPart + 1, kCrcPart - 1);
    // Upper-case or non-hex digits do not end the key; the search moves to the next ".json".
    if (crc.find_first_not_of("0123456789abcdef") == std::string_view::npos) return file_name.substr(key, end - key);
  }
  return {};
}

// E.g. Tokens and "x" give <root>/quorvane/tokens_tab-x-<crc>.json.
fs::path per_tab_state_path(const fs::path& state_root, PerTabKind kind, std::string_view tab_name) {
  std::string file(kind_prefix(kind));
  file += sanitize_file_key(tab_name);
  file += kPerTabExtension;
  return per_tab_state_dir(state_root) / file;
}

namespace {

// Whether `file_name` is a name per_tab_state_path gives.
bool is_per_tab_file_name(std::string_view file_name) {
  if (!file_name.ends_with(kPerTabExtension)) return false;
  file_name.remove_suffix(kPerTabExtension.size());
  for (const PerTabKind kind : kAllKinds) {
    // The first prefix that matches decides; the rest of the name must then have the exact key
    // shape.
    if (file_name.starts_with(kind_prefix(kind))) return is_file_key(file_name.substr(kind_prefix(kind).size()));
  }
  return false;
}

}  // namespace

bool is_per_tab_file_or_copy_name(std::string_view file_name) {
  // The empty suffix is skipped because every name ends with it. At most one copy suffix is
  // stripped: "output_tab-k-….json.bak.2" loses only ".bak.2".
  for (const std::string_view copy : kMovedSuffixes) {
    if (!copy.empty() && file_name.ends_with(copy)) {
      file_name.remove_suffix(copy.size());
      break;
    }
  }
  return is_per_tab_file_name(file_name);
}

bool is_set_aside_per_tab_name(std::string_view file_name) {
  // The ".moving" suffix goes first, and then the same file-or-copy test as for an unmoved file.
  if (!file_name.ends_with(kMovingSuffix)) return false;
  file_name.remove_suffix(kMovingSuffix.size());
  return is_per_tab_file_or_copy_name(file_name);
}

// Attempt 0 gives "<name>.kept", attempt 3 gives "<name>.kept.3".
std::string kept_name(std::string_view file_name, unsigned attempt) {
  std::string out = std::string(file_name) + std::string(kKeptSuffix);
  if (attempt > 0) out += "." + std::to_string(attempt);
  return out;
}

std::optional<fs::path> set_apart(const fs::path& path, StateFs& fs) {
  const std::string name = path.filename().string();
  // Up to kKeptNameTries names; any error other than EEXIST stops at once with that errno, and
  // when every name is taken errno is EEXIST.
  for (unsigned attempt = 0; attempt < kKeptNameTries; ++attempt) {
    const fs::path kept = path.parent_path() / kept_name(name, attempt);
    errno = 0;
    if (fs.rename_noreplace(path, kept)) return kept;
    if (errno != EEXIST) return std::nullopt;
  }
  errno = EEXIST;
  return std::nullopt;
}

bool is_per_tab_temp_name(std::string_view file_name) {
  // The name write_atomic gives the temporary of per_tab_state_path's file.
  if (!file_name.ends_with(kTmpSuffix)) return false;
  file_name.remove_suffix(kTmpSuffix.size());
  // Strips ".tmp" and then requires an exact per-tab file name, so a copy's temporary does not
  // match.
  return is_per_tab_file_name(file_name);
}

fs::path output_state_path(const fs::path& root, std::string_view name) {
  return per_tab_state_path(root, PerTabKind::Output, name);
}
fs::path tokens_state_path(const fs::path& root, std::string_view name) {
  return per_tab_state_path(root, PerTabKind::Tokens, name);
}
fs::path uptime_state_path(const fs::path& root, std::string_view name) {
  return per_tab_state_path(root, PerTabKind::Uptime, name);
}
fs::path power_state_path(const fs::path& root, std::string_view name) {
  return per_tab_state_path(root, PerTabKind::Power, name);
}

void write_per_tab_state(const fs::path& state_root, PerTabKind kind, std::string_view tab_name,
                         std::string_view bytes, StateFs& fs) {
  write_json_atomic(per_tab_state_dir(state_root), per_tab_state_path(state_root, kind, tab_name), bytes, fs);
}

void write_per_tab_states(const fs::path& state_root, const std::vector<PerTabWrite>& writes, StateFs& fs) {
  // No writes means no folder sync either.
  if (writes.empty()) return;
  const fs::path dir = per_tab_state_dir(state_root);
  // Each failure is logged and the loop goes on with the next write; the folder is not synced per
  // file.
  for (const PerTabWrite& w : writes) {
    (void)write_logged(dir, per_tab_state_path(state_root, w.kind, w.tab_name), whole(w.bytes), Rotation::Backups, fs,
                       FolderSync::kLater);
  }
  // The folder is synced once, however many files were written.
  fs.sync_dir(dir);
}

}  // namespace quorvane::lib
