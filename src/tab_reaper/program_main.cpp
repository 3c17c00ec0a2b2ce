// quorvane-tab-reaper: the small process between the daemon and one tab's
// program. It adopts every orphan below it (it is the child subreaper), so
// whatever the tab's programs do (a new session, a double fork, a new
// process title) they stay in its subtree, which is how the daemon finds
// them; it reaps them when they end, so none is left a zombie; and it tells
// the daemon when the program has ended, with its wait status
// (lib/reaper_reports.h). It outlives the daemon as long as anything lives
// below it, so what a tab left running is still found after a restart.
//
//   quorvane-tab-reaper <program pid> [<daemon identity>]
//
// The daemon identity (identity.h) is only read by daemons, from the
// process's command line: it tells whose tab the reaper serves, so that a
// daemon takes only its own leftovers.
//
// The daemon carries it inside its own executable and loads it from memory
// (image.h, load.h). Its spawner (lib::spawn_below_reaper) makes it: in a
// session of its own (no terminal's signals reach it), the subreaper
// already, the program already started as its child, the report pipe on
// descriptor 3 and the program's environment (the tab's mark with it).
//
// It may use no C library function, no allocation, no exception and no
// static constructor: on x86-64 and AArch64 it is linked without any
// library (a C library call there breaks only those builds). It includes
// kernel headers, lib/reaper_reports.h and <cstdint>, whose fixed-width
// integer types are the compiler's own (a freestanding header: no library
// code); the C library's <unistd.h> and <cerrno> only where it links one.
//
// Started as "quorvane-tab-reaper --look-into - <folder>" it looks into a
// folder for the daemon instead (lib/reaper_reports.h): a folder on a mount
// that never answers then holds this small process, never one of the
// daemon's threads or descriptors. Started as "--look-at - <folder>..." it
// checks many folders one after the other, for the daemon's watch over its
// tabs' folders.
//
// Started as "quorvane-stage --enter-open <program> <argv0> ..." (or
// "--enter <folder> ...") it is a tab program's first image: it enters the
// tab's folder, says so on the reaper's pipe and loads the program in its
// place (lib/reaper_reports.h), so that a folder that never answers holds
// this one process, never the daemon nor anything the daemon waits for.
//
// One runs per tab, started with every tab: it makes a handful of system
// calls and nothing else. Where the build knows the system-call convention
// (x86-64, AArch64) it is linked without the C library, whose start-up (CPU
// feature probing, relocations) would cost more than all the rest, on every
// tab's start; elsewhere the C library's syscall() serves.
#include <asm/unistd.h>
#include <linux/fcntl.h>
#include <linux/stat.h>
#include <linux/wait.h>

#include <cstdint>
#if !defined(QV_REAPER_NOLIBC)
#include <unistd.h>

#include <cerrno>
#endif

#include "lib/reaper_reports.h"

namespace {

using quorvane::lib::FolderLookWord;
using quorvane::lib::kFolderLookFd;
using quorvane::lib::kReaperReportFd;
using quorvane::lib::kStageFolderFd;
using quorvane::lib::ReaperEvent;
using quorvane::lib::ReaperReport;

constexpr long kEintr = 4;
constexpr int kSigpipe = 13;
constexpr long kSigIgn = 1;
constexpr long kSigDfl = 0;
constexpr int kAtFdcwd = -100;
constexpr long kPrSetName = 15;
// The name processes list (at most 15 bytes are kept).
constexpr char kName[] = "quorvane-tab-reaper";
constexpr char kLookName[] = "quorvane-look";
constexpr long kSigchld = 17;
constexpr long kSolSocket = 1;
constexpr long kScmRights = 1;
constexpr long kMsgNosignal = 0x4000;

#if defined(QV_REAPER_NOLIBC) && defined(__x86_64__)
long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  long ret;
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  asm volatile("syscall"
               : "=a"(ret)
               : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
               : "rcx", "r11", "memory");
  return ret;
}
#elif defined(QV_REAPER_NOLIBC) && defined(__aarch64__)
long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  register long x8 asm("x8") = n;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  register long x4 asm("x4") = e;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
  return x0;
}
#elif defined(QV_REAPER_NOLIBC)
#error "no system-call convention for this processor: build the reaper with the C library"
#else
// The kernel's convention: a failure as minus its errno value.
long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  const long r = ::syscall(n, a, b, c, d, e);
  return r < 0 ? -errno : r;
}
#endif

// The kernel's own sigaction record (not the C library's).
struct KernelSigaction {
  long handler;
  unsigned long flags;
  long restorer;
  std::uint64_t mask;
};

void report(ReaperEvent event, int value) {
  const ReaperReport r{event, value};
  while (sys(__NR_write, kReaperReportFd, reinterpret_cast<long>(&r), sizeof r) == -kEintr) {
  }
}

void set_sigpipe(long handler) {
  const KernelSigaction action{handler, 0, 0, 0};
  sys(__NR_rt_sigaction, kSigpipe, reinterpret_cast<long>(&action), 0, sizeof action.mask);
}

// The program's id, or 0 when `text` is not a positive decimal number.
long parse_pid(const char* text) {
  long n = 0;
  if (*text == '\0') return 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9' || n > 100000000) return 0;
    n = n * 10 + (*text - '0');
  }
  return n;
}

bool same_text(const char* a, const char* b) {
  for (; *a != '\0' && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

// The kernel's message records (struct msghdr and cmsghdr), whose sizes are
// the word size: spelled out, as no C library header is at hand.
struct IoVec {
  const void* base;
  unsigned long len;
};
struct MessageHeader {
  void* name;
  int name_len;
  IoVec* iov;
  unsigned long iov_len;
  void* control;
  unsigned long control_len;
  unsigned flags;
};
struct PassedDescriptor {
  unsigned long len;
  int level;
  int type;
  int fd;
};

// What a look found of the folder it opened: its identity, and the path
// the system names it by (in `path_text`).
struct Found {
  quorvane::lib::FolderLookFound identity;
  bool known = false;  // the identity could be read
  long path_len = -1;  // the path's length; -1: it could not be read
};
char path_text[quorvane::lib::kFolderLookPathMax + 1];

// Says what the look found, with the folder's descriptor when it was
// entered (-1: none), and what it found of the folder when it read it
// (none: the word alone); a check puts the folder's place (`place`, none
// for a single look) in front. Whether the record was sent.
bool tell(FolderLookWord word, long dir, const Found* found, const std::uint32_t* place = nullptr) {
  const unsigned char byte = static_cast<unsigned char>(word);
  IoVec iov[4] = {{nullptr, 0}, {&byte, 1}, {nullptr, 0}, {nullptr, 0}};
  unsigned long parts = 2;
  if (found != nullptr && found->known && found->path_len > 0) {
    iov[2] = IoVec{&found->identity, sizeof found->identity};
    iov[3] = IoVec{path_text, static_cast<unsigned long>(found->path_len)};
    parts = 4;
  }
  // iov[0] holds the place, when there is one: counted in `parts` so far.
  IoVec* first = iov;
  if (place != nullptr) {
    iov[0] = IoVec{place, sizeof *place};
  } else {
    first = iov + 1;
    --parts;
  }
  MessageHeader msg{nullptr, 0, first, parts, nullptr, 0, 0};
  // Built field by field: no call to a library's memset or memcpy.
  PassedDescriptor passed{__builtin_offsetof(PassedDescriptor, fd) + sizeof(int), kSolSocket, kScmRights,
                          static_cast<int>(dir)};
  if (dir >= 0) {
    msg.control = &passed;
    // Rounded up to the word size, as the kernel walks such records.
    msg.control_len = (passed.len + sizeof(unsigned long) - 1) & ~(sizeof(unsigned long) - 1);
  }
  long sent;
  while ((sent = sys(__NR_sendmsg, kFolderLookFd, reinterpret_cast<long>(&msg), kMsgNosignal)) == -kEintr) {
  }
  return sent >= 0;
}

enum class Reach { there, removed, elsewhere };

// Whether the path the system names the folder open at `dir` by (the
// target of its descriptor's link, read into `path_text`) leads back to
// this very folder: the same device and inode. A process's cwd link reaches
// its folder wherever that is; the folder's path may not: a folder of a
// mount detached from the tree is named by its path inside that mount,
// which leads to another folder or to none, and a path another mount was
// put over leads into that mount. Such a folder is elsewhere.
//
// A removed folder's path bears the kernel's mark (kRemovedFolderMark); a
// folder whose own name ends so is told apart by its links (none are left
// to a removed one) and by its path, which names this very folder only when
// that is its own name. The links alone cannot tell where the folder's
// mount removed it on its own (a network or FUSE folder removed on its
// server): the system still holds its old count. A marked path that does
// not lead back names a removed folder.
//
// A system that cannot give the folder's own attributes counts it as there,
// and so does a path too long to be read (the daemon cannot read it either).
Reach reach_of(long dir, Found& found) {
  static char link[] = "/proc/self/fd/\0\0\0\0\0\0\0\0\0\0\0";
  constexpr int kDigitsAt = 14;
  char digits[12];
  int n = 0;
  for (long v = dir; n == 0 || v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  for (int i = 0; i < n; ++i) link[kDigitsAt + i] = digits[n - 1 - i];
  link[kDigitsAt + n] = '\0';
  struct statx st;
  static const char kEmpty[] = "";
  if (sys(__NR_statx, dir, reinterpret_cast<long>(kEmpty), AT_EMPTY_PATH | AT_STATX_DONT_SYNC,
          STATX_NLINK | STATX_INO, reinterpret_cast<long>(&st)) != 0) {
    return Reach::there;
  }
  if ((st.stx_mask & STATX_INO) != 0) {
    found.identity = quorvane::lib::FolderLookFound{st.stx_dev_major, st.stx_dev_minor, st.stx_ino};
    found.known = true;
  }
  const long len = sys(__NR_readlinkat, kAtFdcwd, reinterpret_cast<long>(link), reinterpret_cast<long>(path_text),
                       quorvane::lib::kFolderLookPathMax);
  if (len <= 0 || len >= static_cast<long>(quorvane::lib::kFolderLookPathMax)) return Reach::there;
  found.path_len = len;
  path_text[len] = '\0';
  constexpr long kMarkLen = sizeof quorvane::lib::kRemovedFolderMark - 1;
  bool marked = len >= kMarkLen;
  for (long i = 0; marked && i < kMarkLen; ++i) {
    marked = path_text[len - kMarkLen + i] == quorvane::lib::kRemovedFolderMark[i];
  }
  const Reach lost = marked ? Reach::removed : Reach::elsewhere;
  if (marked && (st.stx_mask & STATX_NLINK) != 0 && st.stx_nlink == 0) return Reach::removed;
  struct statx named;
  if (sys(__NR_statx, kAtFdcwd, reinterpret_cast<long>(path_text), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC,
          STATX_INO, reinterpret_cast<long>(&named)) != 0) {
    return lost;
  }
  if ((st.stx_mask & STATX_INO) == 0 || (named.stx_mask & STATX_INO) == 0) return Reach::there;
  const bool same = named.stx_ino == st.stx_ino && named.stx_dev_major == st.stx_dev_major &&
                    named.stx_dev_minor == st.stx_dev_minor;
  return same ? Reach::there : lost;
}

// Looks into `folder`: whether it is a directory, whether its path leads
// back to it, and whether it can be entered, entering it as a program
// started there would. The first process leaves at once (its starter waits
// for that, never for the folder); the look goes on in its child, which may
// wait as long as the folder's mount does and then ends.
int look(const char* folder) {
  sys(__NR_prctl, kPrSetName, reinterpret_cast<long>(kLookName));
  const long child = sys(__NR_clone, kSigchld, 0, 0, 0);
  if (child != 0) return child > 0 ? 0 : 127;  // none: the look ends without a word
  const long dir = sys(__NR_openat, kAtFdcwd, reinterpret_cast<long>(folder), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    tell(FolderLookWord::not_directory, -1, nullptr);
    return 0;
  }
  Found found;
  switch (reach_of(dir, found)) {
    case Reach::removed:
      tell(FolderLookWord::not_directory, -1, nullptr);
      return 0;
    case Reach::elsewhere:
      tell(FolderLookWord::elsewhere, -1, &found);
      return 0;
    case Reach::there:
      break;
  }
  if (sys(__NR_fchdir, dir) != 0) {
    tell(FolderLookWord::not_entered, -1, &found);
  } else {
    tell(FolderLookWord::entered, dir, &found);
  }
  return 0;
}

// The kernel's poll record.
struct PollRecord {
  int fd;
  short events;
  short revents;
};
constexpr short kPollIn = 0x1;
constexpr short kPollErr = 0x8;
constexpr short kPollHup = 0x10;
constexpr short kPollRdHup = 0x2000;

// Whether whoever reads the records has said it waits for no more (it shut
// its end for writing: it never writes otherwise) or is gone.
bool nobody_waits() {
  PollRecord p{kFolderLookFd, static_cast<short>(kPollIn | kPollRdHup), 0};
  const long no_wait[2] = {0, 0};
  long n;
  while ((n = sys(__NR_ppoll, reinterpret_cast<long>(&p), 1, reinterpret_cast<long>(no_wait), 0, 8)) == -kEintr) {
  }
  return n > 0 && (p.revents & (kPollIn | kPollRdHup | kPollHup | kPollErr)) != 0;
}

// Checks each folder of `folders` (`count` of them) in turn, as look()
// does but entering none: whether it is a directory and whether its path
// leads back to it. As with a look, the first process leaves at once and
// the checks go on in its child, whose records its starter reads as they
// come; a folder that never answers holds that child alone. Before it
// opens each folder it asks whether anybody still waits: a starter that
// gave up on a folder (the ones after it went on elsewhere) says so while
// it still reads that folder's answer, so the child stops there rather
// than hang in a folder another process is looking at.
int check(char** folders, long count) {
  sys(__NR_prctl, kPrSetName, reinterpret_cast<long>(kLookName));
  const long child = sys(__NR_clone, kSigchld, 0, 0, 0);
  if (child != 0) return child > 0 ? 0 : 127;
  for (long i = 0; i < count; ++i) {
    if (nobody_waits()) return 0;
    const std::uint32_t place = static_cast<std::uint32_t>(i);
    const long dir =
        sys(__NR_openat, kAtFdcwd, reinterpret_cast<long>(folders[i]), O_PATH | O_DIRECTORY | O_CLOEXEC);
    bool sent = false;
    if (dir < 0) {
      sent = tell(FolderLookWord::not_directory, -1, nullptr, &place);
    } else {
      Found found;
      switch (reach_of(dir, found)) {
        case Reach::removed:
          sent = tell(FolderLookWord::not_directory, -1, nullptr, &place);
          break;
        case Reach::elsewhere:
          sent = tell(FolderLookWord::elsewhere, -1, &found, &place);
          break;
        case Reach::there:
          sent = tell(FolderLookWord::reached, -1, &found, &place);
          break;
      }
      sys(__NR_close, dir);
    }
    if (!sent) return 0;
  }
  return 0;
}

// A stage's word on the report pipe. A daemon gone meanwhile leaves no
// reader: the write then fails, and the stage goes on (SIGPIPE is ignored
// only around it, since the program gets every signal at its default).
void say(ReaperEvent event, long value) {
  set_sigpipe(kSigIgn);
  report(event, static_cast<int>(value));
  set_sigpipe(kSigDfl);
}

// The stage: `argv` after the mode word holds the folder (with
// kStageFolderPathWord), then the program's path, then its whole argv.
// Enters the folder (may wait as long as the folder's mount does: that
// holds this process alone), says whether it could, and loads the program
// with the folder descriptor closed and the pipe close-on-exec, so the
// program gets neither. A folder it cannot enter leaves it where it
// started (the daemon's folder), which the word says.
int stage(int argc, char** argv, char** envp) {
  sys(__NR_prctl, kPrSetName, reinterpret_cast<long>(quorvane::lib::kStageName));
  const bool open_folder = same_text(argv[1], quorvane::lib::kStageOpenFolderWord);
  const int program = open_folder ? 2 : 3;
  long entered;
  if (open_folder) {
    entered = sys(__NR_fchdir, kStageFolderFd);
    sys(__NR_close, kStageFolderFd);
  } else {
    entered = sys(__NR_chdir, reinterpret_cast<long>(argv[2]));
  }
  say(ReaperEvent::folder, entered == 0 ? 0 : -entered);
  sys(__NR_fcntl, kReaperReportFd, F_SETFD, FD_CLOEXEC);
  if (argc < program + 2) {
    say(ReaperEvent::not_started, 22);  // EINVAL: no program named
    return 127;
  }
  const long err = sys(__NR_execve, reinterpret_cast<long>(argv[program]), reinterpret_cast<long>(argv + program + 1),
                       reinterpret_cast<long>(envp));
  say(ReaperEvent::not_started, -err);
  return 127;
}

int reap(int argc, char** argv, char** envp) {
  if (argc == 4 && same_text(argv[1], quorvane::lib::kFolderLookWord) &&
      same_text(argv[2], quorvane::lib::kFolderLookNoDaemon)) {
    return look(argv[3]);
  }
  if (argc >= 3 && same_text(argv[1], quorvane::lib::kFolderCheckWord) &&
      same_text(argv[2], quorvane::lib::kFolderLookNoDaemon)) {
    return check(argv + 3, argc - 3);
  }
  if (argc >= 2 && (same_text(argv[1], quorvane::lib::kStageOpenFolderWord) ||
                    (argc >= 3 && same_text(argv[1], quorvane::lib::kStageFolderPathWord)))) {
    return stage(argc, argv, envp);
  }
  if (argc != 2 && argc != 3) return 127;
  const long program = parse_pid(argv[1]);
  if (program <= 0) return 127;
  // Named as the program, however it was loaded (from memory its name
  // would be a descriptor's number).
  sys(__NR_prctl, kPrSetName, reinterpret_cast<long>(kName));
  // After a daemon restart nobody reads the reports any more.
  const KernelSigaction ignore{kSigIgn, 0, 0, 0};
  sys(__NR_rt_sigaction, kSigpipe, reinterpret_cast<long>(&ignore), 0, sizeof ignore.mask);
  sys(__NR_fcntl, kReaperReportFd, F_SETFD, FD_CLOEXEC);
  // The terminal and the directory are the program's: holding neither, the
  // reaper keeps no terminal open and no file system busy.
  const long null = sys(__NR_openat, kAtFdcwd, reinterpret_cast<long>("/dev/null"), O_RDWR);
  if (null > 2) {
    for (long fd = 0; fd < 3; ++fd) sys(__NR_dup3, null, fd, 0);
    sys(__NR_close, null);
  }
  sys(__NR_chdir, reinterpret_cast<long>("/"));

  for (;;) {
    int status = 0;
    const long ended = sys(__NR_wait4, -1, reinterpret_cast<long>(&status), __WALL, 0);
    if (ended == program) {
      report(ReaperEvent::exited, status);
    } else if (ended < 0 && ended != -kEintr) {
      return 0;  // ECHILD: nothing is left below
    }
  }
}

}  // namespace

#if defined(QV_REAPER_NOLIBC)
// The entry point: the stack holds argc, the argument pointers and a null
// one, then the environment's.
extern "C" [[noreturn]] void reaper_start(long* stack) {
  const int code = reap(static_cast<int>(stack[0]), reinterpret_cast<char**>(stack + 1),
                        reinterpret_cast<char**>(stack + 1 + stack[0] + 1));
  for (;;) sys(__NR_exit_group, code);
}
#if defined(__x86_64__)
asm(".text\n.global _start\n_start:\n  xor %rbp, %rbp\n  mov %rsp, %rdi\n  and $-16, %rsp\n  call reaper_start\n  hlt\n");
#else
asm(".text\n.global _start\n_start:\n  mov x29, #0\n  mov x30, #0\n  mov x0, sp\n  bl reaper_start\n  brk #0\n");
#endif
#else
int main(int argc, char** argv, char** envp) { return reap(argc, argv, envp); }
#endif
