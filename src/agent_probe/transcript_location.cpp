/*
 * Finds the transcript of a running agent. The agent's working directory is read through the
 * ProcFs and turned into a folder name by project_folder_name. That name is joined under the home
 * directory's projects path, and the folder is scanned for the entry with the transcript extension
 * and the latest modification time. The environment overload only resolves HOME and delegates to
 * the overload that takes the home directory, which tests call directly.
 */
#include "agent_probe/transcript_location.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "lib/utf8.h"

namespace quorvane::agent_probe {
namespace {

// ASCII-only test, so the result does not depend on the locale that std::isalnum would consult.
bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Deleter that lets unique_ptr close the directory stream on every return path of the scan,
// including the early return on a failed fstatat.
struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Stem and extension as a path's file name splits them: the extension is the
// text after the last ".", unless that dot starts the name.
bool split_name(std::string_view name, std::string_view& stem, std::string_view& ext) {
  const std::size_t dot = name.rfind('.');
  // A name like ".hidden" has no extension; "a.b.jsonl" splits into stem "a.b" and extension
  // "jsonl".
  if (dot == std::string_view::npos || dot == 0) return false;
  stem = name.substr(0, dot);
  ext = name.substr(dot + 1);
  return true;
}

}  // namespace

// Worked example: "/home/u/my proj" becomes "-home-u-my-proj"; "/tmp/é" becomes "-tmp--", since
// é's lead byte adds one dash and its continuation byte adds none.
std::string project_folder_name(const std::filesystem::path& cwd) {
  const std::string text = lib::utf8_lossy(cwd.native());
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(is_ascii_alnum(c) ? static_cast<char>(c) : '-');
    } else if ((c & 0xC0) != 0x80) {
      out.push_back('-');  // one per character: continuation bytes add nothing
    }
  }
  return out;
}

std::optional<TranscriptLocation> find_agent_transcript(std::uint32_t agent_pid, const ProcFs& proc) {
  const char* home = std::getenv("HOME");
  // Without HOME there is no place to look, so the caller gets nothing.
  if (home == nullptr) return std::nullopt;
  return find_agent_transcript(agent_pid, std::filesystem::path(home), proc);
}

std::optional<TranscriptLocation> find_agent_transcript(std::uint32_t agent_pid, const std::filesystem::path& home,
                                                        const ProcFs& proc) {
  const std::optional<std::filesystem::path> cwd = proc.cwd(agent_pid);
  if (!cwd) return std::nullopt;
  // The folder comes from the cwd the process reports, so the same agent started elsewhere maps to
  // a different folder.
  const std::filesystem::path folder = home / std::filesystem::path(kAgentProjectsDir) / project_folder_name(*cwd);
  struct stat st {};
  // stat follows symlinks, so a symlinked project folder is accepted; anything there that is not a
  // directory yields nothing.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  std::unique_ptr<DIR, DirClose> dir(::opendir(folder.c_str()));
  if (!dir) return std::nullopt;

  std::optional<std::string> best_name;
  struct timespec best_time {};
  for (;;) {
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    std::string_view stem, ext;
    // Also drops stems that are not valid UTF-8, so session_id is always valid UTF-8.
    if (!split_name(name, stem, ext) || ext != kTranscriptExtension || !lib::is_valid_utf8(stem)) continue;
    struct stat est {};
    // AT_SYMLINK_NOFOLLOW makes a symlinked transcript compete by the link's own time. Any
    // failure, such as an entry removed between readdir and fstatat, abandons the whole search
    // instead of skipping that entry.
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    const struct timespec t = est.st_mtim;
    // Only strictly newer times replace the best, so on an exact tie the entry read first is kept.
    // Example: best 100 s/5 ns, so a candidate at 100 s/7 ns wins and one at 99 s/900 ns loses.
    const bool newer = !best_name || t.tv_sec > best_time.tv_sec ||
                       (t.tv_sec == best_time.tv_sec && t.tv_nsec > best_time.tv_nsec);
    if (newer) {
      best_name = std::string(name);
      best_time = t;
    }
  }
  if (!best_name) return std::nullopt;
  std::string_view stem, ext;
  // The split cannot fail here, because best_name already passed it in the loop.
  split_name(*best_name, stem, ext);
  return TranscriptLocation{std::string(stem), folder / *best_name, *cwd, agent_pid};
}

}  // namespace quorvane::agent_probe
