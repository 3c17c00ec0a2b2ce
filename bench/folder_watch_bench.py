#!/usr/bin/env python3
"""What keeping track of tabs' folders costs: idle tabs, mount changes
under and beside tabs, a slow folder, how soon a tab's memory is shown, and
covers over tabs' folders that come and go between two readings of the
mount table. Seven cases, each run for the build measured and, with
OLD=<an earlier build's binary>, for that build right after it in the same
run; --only and --skip take the cases' names (idle, mount, churn, bind,
slow, memory, covers).

Idle tabs (idle): for each N (default 60, 250 and 500) the daemon (QV_BINARY, else
./build/quorvane-headless) starts in a throw-away home and gets N tabs
through `POST /tabs` (nothing typed). Once all N are listed, a few seconds
have passed (their prompts printed) and every tab shows its folder (a
build that never learns its tabs' folders would look free; one that does
not within a minute is named), a quiet window (60 s unless --window says
otherwise) is measured, in which the bench itself starts nothing and sends
nothing:
  - the daemon's CPU: its own (all its threads, utime + stime);
  - its children's CPU: what the children it reaped in the window used
    (cutime + cstime), such as the processes that look at folders;
  - the processes started: every task started in the bench's own process
    namespace (as root: the daemon's, its tabs' and the bench's only, so
    other work on the machine does not count; a thread counts as a task
    too), and the host's count from /proc/stat, which counts every other
    process started on the machine as well;
each as a share of one core or a rate per second. Beside it in the same run:
a detached tmux server (its own socket, no configuration file, the same
shell) with N idle windows, over a window of the same length (its server's
CPU and its reaped children's), as the floor of what idle terminals cost;
and with OLD=<an earlier build's binary>, that build measured the same way
right after, with the ratio of the two. Without tmux its reference is
skipped with a message.

A mount change under many tabs (mount; --mount-tabs, default 500): the
daemon runs in a mount namespace of its own (as the e2e tests of mounts
over tabs' folders run it), with all its tabs in one folder F, whose
outbox holds f.txt. While the front tab is typed into every 50 ms (`echo
E<n>`, each echo timed from the POST of its input to the answer of GET
/tabs/0/output that shows it) and the last tab is renamed every 200 ms
(each rename's answer timed), the bench mounts a tmpfs over F in the
daemon's namespace (with an outbox/f.txt of its own), waits (--hold), and
takes the mount away. It reports:
  - how long until GET /tabs/by-id/<id>/files?path=outbox/f.txt of the
    front tab and of the last tab reflects each change: after the mount,
    the first answer that no longer serves F's file (404 "cwd unreadable",
    which the route may give at once, since it holds a tab's folder to the
    one it last confirmed; an answer with the mount's file is a folder
    taken wrongly); after the mount is taken away, F's file served again;
  - the echoes and the renames' answers before the mount (median, p99,
    worst) and from the mount until the files routes serve F again plus 2
    s, with when the slowest echoes of the change were typed;
  - the processes started over that change (the bench's own two, mount
    and umount, left out of the namespace's count), and the daemon's CPU.
With OLD= that build goes through the same change after the one measured.

Mount churn (churn; --churn-tabs, default 20): the daemon runs in a mount
namespace of its own with its tabs in one folder, as above. A churner
(bench/mount_churn.py, entered into the daemon's namespace) mounts a tmpfs
on a folder no tab is under and takes it away, each a change, paced at
each of --churn-rates (default 10, 50 and 200 changes a second) for
--churn-window seconds (default 20). Per rate: the daemon's CPU (its own
by its threads' run time, which counts nanoseconds where the process's
ticks count 10 ms, and its reaped children's, as a share of one core) over
the churn window and over a quiet window of the same length just before
it, the tasks started in the churn window, and the front tab's echoes
over --echo-window seconds (default 5) after each window. Every window
follows the same history: the front tab typed into, then ECHO_AFTERMATH_S
of nothing (a first, unmeasured echo before the first quiet window), so
what the typing leaves the daemon to do (its output saved, its tab
refreshed) falls in neither window. Run with the mount table as it is, and
again with --extra-mounts (default 2,000) small tmpfs mounts made in the
daemon's namespace before it starts.

One change above bind-mounted tabs (bind; --bind-tabs, default 500): each
tab in a bind mount of its own, P/t<i>, made before the daemon starts,
each with outbox/f.txt. Once every tab is listed in its own folder and
the files routes of the front and the last tab serve their file, the
bench mounts a tmpfs over P, waits until both routes refuse (as in the
mount change), holds --hold seconds, takes it away, and waits until both
serve their file again, holding --hold seconds again. Per change: the
tasks started (the bench's own mount or umount left out), the daemon's
CPU, the time until reflected for each tab, and the front tab's echoes
(typed into every 50 ms throughout, so the CPU figures include them: the
window before the mount gives that share).

A slow folder (slow; needs /dev/fuse and root): a FUSE folder
(tests/e2e/hung_mount.py, mode "answer") whose every request is answered
after each of --slow-delays seconds (default 1.5 and 1.0), set once the
mount is made and the folder prepared. The one tab's shell is typed `cd
<folder>`. Reported: when the shell's own folder (/proc, which asks the
folder nothing) became it, when GET /tabs (polled every 100 ms) listed it,
or "never" after 60 s, and each look process below the daemon (comm
quorvane-look, seen polling /proc every 20 ms: a look into the slow folder
lives at least one answer) with its start and lifetime, until
--slow-quiet seconds (default 15) after it was listed or given up.

A tab's memory (memory; --memory-tabs, default 500): the tabs idle, a
client reading GET /tabs once a second and nothing else; the last tab
runs a program that holds 500 MiB resident (a zero-filled bytearray) for
--memory-hold seconds (default 20) and notes when it held it and when it
let go. Reported: from either until the tab's resident_memory_bytes in an
answer rose by 400 MiB over what it showed before, or fell back below
100 MiB over it.

Covers over the tabs' folder under churn (covers; --cover-tabs, default
200): the daemon runs in a mount namespace of its own with its tabs in one
folder F = D/work, whose outbox holds f.txt, and the churner makes 10
changes a second on a folder beside them, so the daemon reads its mount
table about once a second (a burst 100 ms after its first change, never
sooner than a second after the last reading). --cover-rounds times
(default 3) each: a tmpfs with an outbox/f.txt of its own over F for 0.1,
0.3 and 0.75 s, and a tmpfs over D replaced at the same point (`umount D
&& mount --bind D D`) after 0.3 and 1.5 s, the bind taken away once timed
(D's tmpfs is made just after the churner took its mount away, so that
it has the lowest free mount id and the bind gets it again: noted); then
one tmpfs over F that stays --cover-stay seconds (default 10). Under each cover one tab, a new
one each time from the front of the list (so that a tab an earlier cover
left refused tells nothing of the next), is asked its file, its outbox
listing and an upload, the download again where the cover is still there.
Reported per cover: from the umount until GET .../files?path=outbox/f.txt
serves F's file again (polled every 100 ms, "never" past 15 s) for the tab
asked and for the last tab, worst and median, and whether it was refused
again 1.5 s after (F left refused is set right before the next cover: a
tmpfs over D, held until read, taken away); the cover's own file served
by the download or the listing (a fault at any time), anything in the
cover beside what the bench put there (read through the daemon's root
before the umount), the answers under the covers and what F's inbox holds
at the end; for the cover that stays, the look processes seen (a look
lives a few ms: the poll of /proc may miss it) and the tasks started in
the bench's process namespace, once it was read (the first 1.2 s left
out); judged: the looks seen, or half the tasks (rounded up) where more,
since a look is two processes (the one started and the child that looks
on).

Goals, on a quiet machine: with 500 idle tabs no process started in the
window, and the daemon's CPU, its own and its children's, at most 1.5x the
earlier build's; a mount put over a tab's folder or taken from under it
reflected in the files routes within 2 s; the front tab's echo within
0.1 s through a mount change under 500 tabs, through churn and through
the change above the bind-mounted tabs; churn at 200 changes a second with
2,000 extra mounts at most 3 % of one core, and with the mount table as it
is at most 1.5x the quiet cost at each rate; at most 64 processes started
for one change above 500 bind-mounted tabs; a slow folder listed within
the look's own time (its requests times the delay; the lifetime seen is
printed) plus one refresh pass (2 s), and at most one look in the 15 s
after; a tab's 500 MiB shown, and its end, within 5 s; every cover's
folder served again within 2 s of its umount, every time, and still
served 1.5 s later; a cover's own file never served and nothing landed in
a cover; a cover that stays under churn at most one look once it was read
(it does not grow with the churn's readings). The goals are judged for
the first build (QV_BINARY).

As root the bench runs in a private network namespace (loopback only, so
that the daemon's firewall program runs for real without touching the
host's ruleset) and a private process namespace (so that the processes
started are the bench's alone); elsewhere the daemon runs as the e2e tests
run it and only the host's count of processes is given. The mount,
churn, bind and covers cases need a private mount namespace (an ordinary
user gets one inside a user namespace of its own) and nsenter, the slow
folder /dev/fuse and root; without them they are skipped with a message. Machine load
changes the CPU figures: the load average is printed beside each run.

Usage: bench/folder_watch_bench.py [--only CASES] [--skip CASES] [--window S] [--settle S]
         [--mount-tabs N] [--hold S] [--before S] [--churn-tabs N] [--churn-window S]
         [--churn-rates R,R] [--extra-mounts N] [--echo-window S] [--bind-tabs N]
         [--slow-delays S,S] [--slow-quiet S] [--memory-tabs N] [--memory-hold S]
         [--cover-tabs N] [--cover-rounds N] [--cover-stay S] [--no-idle] [--no-tmux] [N ...]
       OLD=<earlier quorvane-headless> bench/folder_watch_bench.py ...
       bench/folder_watch_bench.py --help
"""

import argparse
import collections
import contextlib
import json
import math
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("QV_BINARY", os.path.join(HERE, "..", "build", "quorvane-headless"))

from harness import Daemon, Home, wait_until  # noqa: E402
from hung_mount import LOOK_COMM, HungMount, refusal as fuse_refusal  # noqa: E402
from procs import comm as proc_comm  # noqa: E402
from rebuild_bench import Echoes  # noqa: E402
from test_detached_folder import (GONE_FILE, GONE_INBOX, HIDE_NFT, NAMESPACE_FLAGS, entering_namespace_of,  # noqa: E402
                                  namespace_refusal)

IN_NS = "QV_FOLDER_WATCH_BENCH_NS"
MOUNT_HELPER = os.path.join(HERE, "mount_churn.py")
TICK = os.sysconf("SC_CLK_TCK")
# Bounds, never measures: a machine loaded far beyond its cores.
READY = 120
LISTED = 900
REFLECT_BOUND = 10.0
FOLDERS_BOUND = 60.0
POLL_S = 0.02
RENAME_EVERY = 0.2
AFTER_S = 2.0
ECHO_AFTERMATH_S = 5.0
CONTENT = b"the tab's own file\n"
MOUNT_CONTENT = b"the mount's file\n"
SLOW_BOUND = 60.0
# The daemon's refresh pass, which notices a shell's new folder.
PASS_S = 2.0
MIB = 1 << 20
RISE = 400 * MIB
DROPPED = 100 * MIB
# Covers over the tabs' folder: how long each stays, the churn beside them,
# the poll of the files route once one is taken away and its bound.
COVER_HOLDS = (0.1, 0.3, 0.75)
REPLACE_HOLDS = (0.3, 1.5)
COVER_CHURN_RATE = 10.0
COVER_POLL_S = 0.1
COVER_BOUND = 15.0
COVER_SETTLE_S = 1.5
COVER_UPLOAD = "under.txt"
# The daemon reads a burst of mount changes 100 ms after its first one, and
# not sooner than a second after its previous reading: a cover that stays
# has been read by then.
COVER_READ_S = 1.2
# The goals.
ECHO_GOAL = 0.1
REFLECT_GOAL = 2.0
CPU_RATIO_GOAL = 1.5
CHURN_PCT_GOAL = 3.0
CHURN_RATIO_GOAL = 1.5
CHANGE_TASKS_GOAL = 64
QUIET_LOOKS_GOAL = 1
STAY_LOOKS_GOAL = 1
MEMORY_GOAL = 5.0


# --- counters -------------------------------------------------------------

def proc_times(pid):
    """(own CPU s, reaped children's CPU s, threads) of a process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # After the name: state is field 3, utime 14 ... cstime 17, threads 20.
    own = (int(fields[11]) + int(fields[12])) / TICK
    children = (int(fields[13]) + int(fields[14])) / TICK
    return own, children, int(fields[17])


def threads_run_s(pid):
    """The run time of each of a process's live threads, in seconds, to the
    nanosecond (their schedstat), by thread id: a fraction of a percent of
    one core shows, where the process's own ticks count 10 ms at a time
    (None where the system keeps no schedstat)."""
    times = {}
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    times[tid] = int(f.read().split()[0]) / 1e9
            except FileNotFoundError:
                continue  # ended between the listing and the reading
            except (OSError, ValueError, IndexError):
                return None
    except OSError:
        return None
    return times


def run_between(a, b):
    """The threads' run time between two readings of threads_run_s: each
    thread's growth, a thread started since counting whole. A thread that
    ended in between takes its time with it (it is left out, never counted
    against the others)."""
    if a is None or b is None:
        return None
    return sum(t - a.get(tid, 0.0) for tid, t in b.items())


def host_processes():
    """Processes (and threads) started on the host since it booted."""
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("processes "):
                return int(line.split()[1])
    return 0


def namespace_tasks():
    """The last task number given out in the bench's own process namespace,
    or None outside one (numbers there are given out one after the other)."""
    if not os.environ.get(IN_NS):
        return None
    with open("/proc/sys/kernel/ns_last_pid") as f:
        return int(f.read())


def tasks_between(first, last):
    if first is None or last is None:
        return None
    if last < first:  # the numbers came round
        with open("/proc/sys/kernel/pid_max") as f:
            last += int(f.read()) - 1
    return last - first


class Sample:
    """The counters at one moment, for a process."""

    def __init__(self, pid):
        self.at = time.monotonic()
        self.own, self.children, self.threads = proc_times(pid)
        self.run = threads_run_s(pid)
        self.host = host_processes()
        self.tasks = namespace_tasks()
        self.load = os.getloadavg()[0]


class Window:
    """What a process and the machine did between two samples."""

    def __init__(self, a, b, own_tasks=0):
        self.seconds = b.at - a.at
        self.own = b.own - a.own
        self.run = run_between(a.run, b.run)
        self.children = b.children - a.children
        self.host = b.host - a.host
        tasks = tasks_between(a.tasks, b.tasks)
        self.tasks = None if tasks is None else tasks - own_tasks
        self.threads = b.threads
        self.load = (a.load, b.load)

    def pct(self, cpu_s):
        return 100.0 * cpu_s / self.seconds

    @property
    def both(self):
        return self.own + self.children

    @property
    def fine(self):
        """Own CPU by the threads' run time where known, and children's."""
        return (self.own if self.run is None else self.run) + self.children


def reap_orphans():
    """As the first process of its own process namespace the bench inherits
    every process orphaned there (a stopped daemon's tabs); their ends are
    collected between runs, when no child of the bench's own is running."""
    if os.getpid() != 1:
        return
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


# --- the daemon -------------------------------------------------------------

def tabs(d):
    status, doc = d.json("GET", "/tabs", timeout=120)
    return doc["tabs"] if status == 200 else []


def start_with_tabs(binary, n, wrapper, body):
    """A ready daemon of `binary` with n tabs listed: the first one it makes
    itself, the others asked for with `body` (or `body(i)` for the i-th).
    (daemon, home, seconds until all were listed)."""
    body_of = body if callable(body) else (lambda _: body)
    os.environ["QV_BINARY"] = binary
    home = Home()
    d = None
    try:
        d = Daemon(home=home, wrapper=wrapper).wait_ready(READY)
        if proc_comm(d.proc.pid) != os.path.basename(binary)[:15]:
            raise RuntimeError(f"the process measured is {proc_comm(d.proc.pid)!r}, not the daemon")
        wait_until(lambda: tabs(d), READY, "the first tab", d.log)
        start = time.monotonic()
        for i in range(1, n):
            status, _, answer = d.request("POST", "/tabs", body=body_of(i), timeout=120)
            if status != 200:
                raise RuntimeError(f"POST /tabs answered {status}: {answer[:200]!r}")
        wait_until(lambda: len(tabs(d)) >= n, LISTED, f"all {n} tabs listed", d.log, interval=0.2)
        return d, home, time.monotonic() - start
    except BaseException:
        if d:
            d.stop()
        home.cleanup()
        raise


def finish(d, home, base=None):
    """Stops a daemon started here and removes what its run left."""
    if d:
        d.stop()
    if home:
        home.cleanup()
    if base:
        shutil.rmtree(base, ignore_errors=True)
    reap_orphans()


def namespace_wrapper(folder, prepare=()):
    """The words that start the daemon in a mount namespace of its own, in
    `folder` (where its first tab starts), once the shell commands `prepare`
    have made that namespace's own mounts."""
    steps = ["mount --make-rprivate /", *prepare]
    if not os.environ.get(IN_NS):
        steps.append(HIDE_NFT)
    script = " && ".join([*steps, f'cd {shlex.quote(folder)} && exec "$0" "$@"'])
    return ("unshare", *NAMESPACE_FLAGS, "sh", "-c", script)


def mount_helper(*words):
    """A shell command running bench/mount_churn.py."""
    return shlex.join([sys.executable, MOUNT_HELPER, *map(str, words)])


def measure(pid, seconds, own_tasks=0):
    """A window of `seconds` of process `pid`, the bench sending nothing."""
    a = Sample(pid)
    time.sleep(seconds)
    return Window(a, Sample(pid), own_tasks)


def mount_count(pid):
    with open(f"/proc/{pid}/mountinfo") as f:
        return sum(1 for _ in f)


def idle_wrapper():
    # In the bench's own network namespace the firewall program runs for
    # real; elsewhere the harness hides it from the daemon.
    return ("/usr/bin/env",) if os.environ.get(IN_NS) else ()


def known_folders(d):
    return sum(1 for t in tabs(d) if t.get("cwd"))


def idle_daemon(binary, n, window, settle):
    """(Window, seconds until all were listed, tabs with a known folder
    before the window, children) of n idle tabs."""
    d, home, listed = start_with_tabs(binary, n, idle_wrapper(), {})
    try:
        time.sleep(settle)
        # A build that never learns its tabs' folders would look free: the
        # window starts once every tab shows one (or the bound has passed).
        try:
            wait_until(lambda: known_folders(d) >= n, FOLDERS_BOUND, "every tab's folder", interval=0.5)
        except AssertionError:
            pass
        known = known_folders(d)
        time.sleep(1.0)  # no request of the bench's own in the window
        pid = d.proc.pid
        w = measure(pid, window)
        children = 0
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                children += len(f.read().split())
        return w, listed, known, children
    finally:
        finish(d, home)


def idle_tmux(n, window, settle):
    """(Window, seconds to make the windows) of a tmux server with n idle
    windows, or None without tmux."""
    tmux = shutil.which("tmux")
    if tmux is None:
        return None
    tmp = tempfile.mkdtemp(prefix="qv-tmux-bench-")
    env = dict(os.environ, HOME=tmp, SHELL="/bin/sh", TMUX_TMPDIR=tmp, LANG="C.UTF-8")
    env.pop("TMUX", None)

    def run(*a):
        return subprocess.run([tmux, "-L", "qvfolderbench", "-f", "/dev/null", *a], env=env, check=True,
                              capture_output=True, cwd=tmp)

    try:
        start = time.monotonic()
        run("new-session", "-d", "-s", "b", "-x", "80", "-y", "24")
        for _ in range(n - 1):
            run("new-window", "-d", "-t", "b:")
        made = time.monotonic() - start
        pid = int(run("display-message", "-p", "-t", "b", "#{pid}").stdout.strip())
        time.sleep(settle)
        return measure(pid, window), made
    finally:
        subprocess.run([tmux, "-L", "qvfolderbench", "kill-server"], env=env, capture_output=True)
        shutil.rmtree(tmp, ignore_errors=True)
        reap_orphans()


# --- a mount change under many tabs ------------------------------------------

class Renames:
    """Renames one tab every RENAME_EVERY seconds and times each answer."""

    def __init__(self, d, index):
        self.d = d
        self.index = index
        self.samples = []  # (start, seconds)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        n = 0
        while not self.stop.is_set():
            n += 1
            t0 = time.monotonic()
            status, _, _ = self.d.request("POST", f"/tabs/{self.index}/rename", body={"name": f"renamed-{n % 2}"},
                                          timeout=120)
            if status == 200:
                self.samples.append((t0, time.monotonic() - t0))
            time.sleep(RENAME_EVERY)

    def between(self, start, end):
        return [s for t, s in self.samples if t < end and t + s > start]


def spread(samples):
    """(median, p99, worst, count) in seconds, or None without samples."""
    if not samples:
        return None
    ordered = sorted(samples)
    p99 = ordered[max(0, math.ceil(0.99 * len(ordered)) - 1)]
    return statistics.median(ordered), p99, ordered[-1], len(ordered)


def download(d, tab):
    status, _, body = d.request("GET", f"/tabs/by-id/{tab}/files?path=outbox/f.txt", timeout=120)
    return status, body


def served_probes(d, listed, what):
    """The tabs the bench follows through a change (the front and the last
    listed), their labels, and None once both files routes serve `what`;
    else the error that says which never did."""
    probes, labels = [listed[0]["id"], listed[-1]["id"]], ["front tab", "last tab"]
    for label, tab in zip(labels, probes):
        try:
            wait_until(lambda: serves_file(download(d, tab)), FOLDERS_BOUND, f"{what} served")
        except AssertionError:
            return probes, labels, f"the {label}'s files route never served {what}: {answer_kind(download(d, tab))}"
    return probes, labels, None


def answer_kind(answer):
    status, body = answer
    if (status, body) == (200, CONTENT):
        return "the tab's file"
    if (status, body) == (200, MOUNT_CONTENT):
        return "the mount's file"
    try:
        doc = json.loads(body)
    except ValueError:
        doc = None
    if (status, doc) == GONE_FILE:
        return '404 "cwd unreadable"'
    if (status, doc) == GONE_INBOX:
        return '404 "inbox path unreadable"'
    return f"{status} {body[:60]!r}"


def until_changed(d, probes, done, since, bound=REFLECT_BOUND, every=POLL_S):
    """Polls the files route of each probe tab, every `every` seconds, until
    `done(answer)`: per tab (seconds after `since` or None past `bound`, the
    kinds of answer seen in order, whether the first answer was already the
    awaited one)."""
    left = dict.fromkeys(probes)
    seen = {t: [] for t in probes}
    first = {}
    found = {}
    deadline = since + bound
    while left and time.monotonic() < deadline:
        for tab in list(left):
            answer = download(d, tab)
            kind = answer_kind(answer)
            if not seen[tab] or seen[tab][-1] != kind:
                seen[tab].append(kind)
            ok = done(answer)
            first.setdefault(tab, ok)
            if ok:
                found[tab] = time.monotonic() - since
                del left[tab]
        time.sleep(every)
    return {t: (found.get(t), seen[t], first.get(t, False)) for t in probes}


def serves_file(answer):
    return answer == (200, CONTENT)


def refused(answer):
    status, body = answer
    try:
        return (status, json.loads(body)) == GONE_FILE
    except ValueError:
        return False


def in_namespace_of(pid, *command):
    """Runs one program in the mount namespace of process `pid` (nsenter
    execs it: one process)."""
    done = subprocess.run([*entering_namespace_of(pid), *command], capture_output=True, timeout=120)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)}: {done.stderr.decode(errors='replace').strip()}")


def mount_refusal():
    probe = tempfile.mkdtemp(prefix="qv-folder-bench-probe-")
    try:
        return namespace_refusal(["mount", "-t", "tmpfs", "probe", probe], "a tmpfs")
    finally:
        shutil.rmtree(probe, ignore_errors=True)


def give_outbox(folder, content=CONTENT):
    """Makes `folder`/outbox/f.txt (and the folders) holding `content`."""
    os.makedirs(os.path.join(folder, "outbox"))
    with open(os.path.join(folder, "outbox", "f.txt"), "wb") as f:
        f.write(content)


def mount_change(binary, n, hold, before):
    """The figures of one mount change under n tabs in one folder."""
    base = tempfile.mkdtemp(prefix="qv-folder-bench-")
    folder = os.path.join(os.path.realpath(base), "work")
    give_outbox(folder)
    d = home = None
    out = {"binary": binary}
    try:
        d, home, out["listed"] = start_with_tabs(binary, n, namespace_wrapper(folder), {"cwd": folder})
        listed = tabs(d)
        out["in_folder"] = sum(1 for t in listed if t.get("cwd") == folder)
        probes, out["probes"], error = served_probes(d, listed, "F's file")
        if error:
            out["error"] = error
            return out
        pid = d.proc.pid
        echoes = Echoes(d)
        echoes.thread.daemon = True
        renames = Renames(d, len(listed) - 1)
        echoes.thread.start()
        renames.thread.start()
        time.sleep(1.0)  # the first echoes
        quiet_start = time.monotonic()
        time.sleep(before)

        a = Sample(pid)
        mount_start = time.monotonic()
        in_namespace_of(pid, "mount", "-t", "tmpfs", "qv-bench", folder)
        mounted = time.monotonic()
        out["mount_cmd"] = mounted - mount_start
        # The mount's own outbox, written through the daemon's view of the
        # files (no process started).
        give_outbox(f"/proc/{pid}/root{folder}", MOUNT_CONTENT)
        out["mount"] = until_changed(d, probes, refused, mounted)
        time.sleep(max(0.0, mounted + hold - time.monotonic()))

        umount_start = time.monotonic()
        in_namespace_of(pid, "umount", folder)
        unmounted = time.monotonic()
        out["umount_cmd"] = unmounted - umount_start
        out["umount"] = until_changed(d, probes, serves_file, unmounted)
        time.sleep(AFTER_S)
        change_end = time.monotonic()
        b = Sample(pid)
        out["window"] = Window(a, b, own_tasks=2)  # mount and umount
        renames.stop.set()
        echoes.stop.set()
        renames.thread.join(timeout=150)
        echoes.thread.join(timeout=150)
        quiet = (quiet_start, mount_start)
        change = (mount_start, change_end)
        out["echo"] = [spread([s for t, s in echoes.samples if quiet[0] <= t and t + s <= quiet[1]]),
                       spread(echoes.between(*change))]
        out["rename"] = [spread([s for t, s in renames.samples if quiet[0] <= t and t + s <= quiet[1]]),
                         spread(renames.between(*change))]
        # When the slowest echoes of the change were typed, from the mount.
        slow = sorted(((s, t) for t, s in echoes.samples if t < change[1] and t + s > change[0]), reverse=True)[:3]
        out["slowest"] = [(s, t - mount_start) for s, t in slow]
        out["umount_at"] = umount_start - mount_start
        return out
    finally:
        finish(d, home, base)


def echo_spread(d, seconds):
    """The front tab's echoes over `seconds` of typing, or None for none."""
    if seconds <= 0:
        return None
    echoes = Echoes(d)
    echoes.thread.daemon = True
    echoes.thread.start()
    time.sleep(seconds)
    echoes.stop.set()
    echoes.thread.join(timeout=150)
    return spread([s for _, s in echoes.samples])


# --- mount churn beside idle tabs ---------------------------------------------

@contextlib.contextmanager
def churning(pid, folder, rate):
    """While the block runs, a churner (bench/mount_churn.py) in the mount
    namespace of process `pid` mounts a tmpfs on `folder` and takes it away,
    `rate` changes a second. Yields a dict given "changes" and "seconds"
    once the churner has ended."""
    churner = subprocess.Popen([*entering_namespace_of(pid), sys.executable, MOUNT_HELPER, "churn", folder,
                                str(rate)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    done = {}
    try:
        if churner.stdout.readline().strip() != "go":
            raise RuntimeError(f"the churner at {rate}/s did not start")
        yield done
    finally:
        churner.stdin.close()
        words = churner.stdout.read().split()
        churner.wait(timeout=120)
    if churner.returncode != 0 or len(words) != 4:
        raise RuntimeError(f"the churner at {rate}/s failed (exit {churner.returncode})")
    done["changes"], done["seconds"] = int(words[1]), float(words[3])


def not_all_in(d, folder):
    """None once every tab is listed in `folder`, else (past the bound) why not."""
    try:
        wait_until(lambda: all(t.get("cwd") == folder for t in tabs(d)), FOLDERS_BOUND, "every tab in its folder",
                   interval=0.5)
    except AssertionError:
        return f"not every tab was listed in its folder within {FOLDERS_BOUND:.0f} s"
    return None


def churn_costs(binary, n, extra, rates, window, echo_s, settle):
    """The daemon's cost with n idle tabs in one folder while a folder no tab
    is under gets a tmpfs and loses it, at each rate in turn, each window
    after a quiet one of the same length; `extra` mounts made in the
    daemon's namespace before it starts."""
    base = os.path.realpath(tempfile.mkdtemp(prefix="qv-folder-bench-"))
    folder, churned, extras = (os.path.join(base, name) for name in ("work", "churn", "extra"))
    for path in (folder, churned, extras):
        os.makedirs(path)
    prepare = [mount_helper("tmpfs", extras, extra)] if extra else []
    d = home = None
    out = {"binary": binary, "extra": extra, "rates": []}
    try:
        d, home, out["listed"] = start_with_tabs(binary, n, namespace_wrapper(folder, prepare), {"cwd": folder})
        error = not_all_in(d, folder)
        if error:
            out["error"] = error
            return out
        pid = d.proc.pid
        out["mounts"] = mount_count(pid)
        time.sleep(settle)
        echo_spread(d, echo_s)
        time.sleep(ECHO_AFTERMATH_S)
        for rate in rates:
            row = {"rate": rate, "quiet": measure(pid, window), "quiet_echo": echo_spread(d, echo_s)}
            time.sleep(ECHO_AFTERMATH_S)
            with churning(pid, churned, rate) as done:
                row["churn"] = measure(pid, window)
                row["churn_echo"] = echo_spread(d, echo_s)
            row["changes"], row["churn_s"] = done["changes"], done["seconds"]
            out["rates"].append(row)
            time.sleep(ECHO_AFTERMATH_S)  # what the churn and the typing left stays out of the next quiet window
        return out
    finally:
        finish(d, home, base)


# --- one change above many bind-mounted tabs ----------------------------------

def in_own_folders(d, folders):
    """How many of `folders` some listed tab shows as its folder."""
    return len({t.get("cwd") for t in tabs(d)} & folders)


def bind_change(binary, n, hold, before, settle):
    """n tabs, each in a bind mount of its own below one folder P; a tmpfs
    put over P and taken away again."""
    base = os.path.realpath(tempfile.mkdtemp(prefix="qv-folder-bench-"))
    sources, top = os.path.join(base, "src"), os.path.join(base, "p")
    own = [os.path.join(top, f"t{i}") for i in range(n)]
    for i, folder in enumerate(own):
        os.makedirs(folder)
        give_outbox(os.path.join(sources, f"t{i}"))
    wrapper = namespace_wrapper(own[0], [mount_helper("bind", sources, top, n)])
    d = home = None
    out = {"binary": binary}
    try:
        d, home, out["listed"] = start_with_tabs(binary, n, wrapper, lambda i: {"cwd": own[i]})
        try:
            wait_until(lambda: in_own_folders(d, set(own)) >= n, LISTED, "every tab in its own folder",
                       interval=0.5)
        except AssertionError:
            out["error"] = f"only {in_own_folders(d, set(own))} of {n} tabs listed in their own folders"
            return out
        listed = tabs(d)
        probes, out["probes"], error = served_probes(d, listed, "its file")
        if error:
            out["error"] = error
            return out
        pid = d.proc.pid
        out["mounts"] = mount_count(pid)
        time.sleep(settle)
        echoes = Echoes(d)
        echoes.thread.daemon = True
        echoes.thread.start()
        time.sleep(1.0)  # the first echoes
        out["before"] = measure(pid, before)
        spans = {"before": (time.monotonic() - before, time.monotonic())}
        for what, command, done in (("mount", ("mount", "-t", "tmpfs", "qv-bench", top), refused),
                                    ("umount", ("umount", top), serves_file)):
            a = Sample(pid)
            in_namespace_of(pid, *command)
            out[what] = until_changed(d, probes, done, time.monotonic())
            time.sleep(hold)
            out[what + "_window"] = Window(a, Sample(pid), own_tasks=1)  # the bench's mount or umount
            spans[what] = (a.at, time.monotonic())
        echoes.stop.set()
        echoes.thread.join(timeout=150)
        out["echo"] = {what: spread(echoes.between(*span)) for what, span in spans.items()}
        return out
    finally:
        finish(d, home, base)


# --- a slow folder --------------------------------------------------------------

def parent(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return 0


def pids():
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def descends_from(pid, ancestor):
    for _ in range(8):
        pid = parent(pid)
        if pid == ancestor:
            return True
        if pid <= 1:
            return False
    return False


class Poller:
    """A thread of the bench that runs `poll` until told to end."""

    def __init__(self):
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.poll, daemon=True)
        self.thread.start()

    def halt(self, timeout):
        self.stop.set()
        self.thread.join(timeout=timeout)


class Looks(Poller):
    """Notes each look process below the daemon (comm LOOK_COMM), polling
    /proc every POLL_S: pid -> [first seen, last seen]. A look that lives
    less than a poll may be missed; a look into the slow folder lives at
    least one of its answers."""

    def __init__(self, daemon_pid):
        self.daemon_pid = daemon_pid
        self.seen = {}
        super().__init__()

    def poll(self):
        while not self.stop.is_set():
            now = time.monotonic()
            for pid in pids():
                if pid in self.seen:
                    self.seen[pid][1] = now
                elif proc_comm(pid) == LOOK_COMM and descends_from(pid, self.daemon_pid):
                    self.seen[pid] = [now, now]
            time.sleep(POLL_S)

    def end(self):
        self.halt(timeout=30)
        return sorted(self.seen.values())


def shell_in(daemon_pid, folder):
    """Whether a process below the daemon other than a look (a tab's shell)
    is in `folder` (read from /proc: nothing asked of the folder's file
    system)."""
    for pid in pids():
        try:
            if os.readlink(f"/proc/{pid}/cwd") == folder and proc_comm(pid) != LOOK_COMM \
                    and descends_from(pid, daemon_pid):
                return True
        except OSError:
            pass
    return False


def slow_folder(binary, delay, quiet_s):
    """A tab's shell `cd`s into a folder whose every request is answered
    after `delay` seconds."""
    try:
        mount = HungMount(mode="answer")
    except unittest.SkipTest as e:
        return {"binary": binary, "delay": delay, "error": f"skipped: {e}"}
    os.makedirs(os.path.join(mount.backing, "outbox"))
    d = home = None
    out = {"binary": binary, "delay": delay}
    try:
        d, home, _ = start_with_tabs(binary, 1, idle_wrapper(), {})
        wait_until(lambda: tabs(d)[0].get("cwd"), FOLDERS_BOUND, "the tab's folder", d.log)
        key = tabs(d)[0]["id"]
        mount.set_delay(delay)
        time.sleep(2 * PASS_S)  # nothing of the start left
        looks = Looks(d.proc.pid)
        typed = time.monotonic()
        d.request("POST", f"/tabs/by-id/{key}/input", body=f"cd {shlex.quote(mount.folder)}\n", timeout=120)
        out["shell"] = out["listed"] = None
        deadline = typed + SLOW_BOUND
        while time.monotonic() < deadline:
            if out["shell"] is None and shell_in(d.proc.pid, mount.folder):
                out["shell"] = time.monotonic() - typed
            if tabs(d)[0].get("cwd") == mount.folder:
                out["listed"] = time.monotonic() - typed
                break
            time.sleep(0.1)
        quiet_from = time.monotonic()
        time.sleep(quiet_s)
        out["looks"] = [(first - typed, last - first) for first, last in looks.end()]
        out["quiet_from"] = quiet_from - typed
        return out
    finally:
        finish(d, home)
        mount.close()


# --- a tab's memory -------------------------------------------------------------

HOLDER = """import sys, time
b = bytearray(500 << 20)  # zero-filled: every page resident
with open(sys.argv[1], "w") as f:
    f.write(f"{time.monotonic()}\\n")
print("held", flush=True)
time.sleep(float(sys.argv[2]))
with open(sys.argv[1], "a") as f:
    f.write(f"{time.monotonic()}\\n")
"""


class TabsReader(Poller):
    """Reads GET /tabs once a second: (when answered, the tab's resident
    bytes or None)."""

    def __init__(self, d, tab):
        self.d = d
        self.tab = tab
        self.samples = []
        super().__init__()

    def poll(self):
        while not self.stop.is_set():
            t0 = time.monotonic()
            shown = next((t.get("resident_memory_bytes") for t in tabs(self.d) if t["id"] == self.tab), None)
            self.samples.append((time.monotonic(), shown))
            self.stop.wait(max(0.0, t0 + 1.0 - time.monotonic()))

    def first(self, since, ok):
        return next((t - since for t, b in self.samples if t > since and b is not None and ok(b)), None)


def memory_shown(binary, n, hold_s, settle):
    """n idle tabs; the last one runs a program holding 500 MiB."""
    base = os.path.realpath(tempfile.mkdtemp(prefix="qv-folder-bench-"))
    program, marks = os.path.join(base, "hold.py"), os.path.join(base, "marks")
    with open(program, "w") as f:
        f.write(HOLDER)
    d = home = None
    out = {"binary": binary}
    try:
        d, home, out["listed"] = start_with_tabs(binary, n, idle_wrapper(), {})
        time.sleep(settle)
        tab = tabs(d)[-1]["id"]
        reader = TabsReader(d, tab)
        time.sleep(3.0)
        before = [b for _, b in reader.samples if b is not None]
        out["base"] = before[-1] if before else 0
        d.request("POST", f"/tabs/by-id/{tab}/input",
                  body=f"{shlex.join([sys.executable, program, marks, str(hold_s)])}\n", timeout=120)
        try:
            wait_until(lambda: len(read_marks(marks)) == 2, hold_s + SLOW_BOUND, "the program's end")
            held, ended = read_marks(marks)
            wait_until(lambda: reader.first(ended, lambda b: b < out["base"] + DROPPED), SLOW_BOUND,
                       "the memory shown dropping")
        except AssertionError:
            pass
        reader.halt(timeout=150)
        stamps = read_marks(marks)
        if not stamps:
            out["error"] = "the program never held its memory"
            return out
        out["rise"] = reader.first(stamps[0], lambda b: b >= out["base"] + RISE)
        out["peak"] = max((b for _, b in reader.samples if b is not None), default=0)
        out["drop"] = reader.first(stamps[1], lambda b: b < out["base"] + DROPPED) if len(stamps) > 1 else None
        return out
    finally:
        finish(d, home, base)


def read_marks(path):
    try:
        with open(path) as f:
            return [float(line) for line in f.read().split("\n")[:-1]]
    except OSError:
        return []


# --- covers over the tabs' folder, under churn ---------------------------------

def listing_kind(d, tab):
    """What the tab's outbox listing shows: nothing (as for a folder that
    cannot be opened), the tab's file or the mount's (told by their sizes),
    or else the answer."""
    status, _, body = d.request("GET", f"/tabs/by-id/{tab}/outbox", timeout=120)
    kinds = {(): "nothing", (len(CONTENT),): "the tab's file", (len(MOUNT_CONTENT),): "the mount's file"}
    try:
        sizes = tuple(sorted({entry["size"] for entry in json.loads(body)["files"]}))
    except (ValueError, KeyError, TypeError):
        sizes = None
    return kinds.get(sizes, f"{status} {body[:60]!r}") if status == 200 else f"{status} {body[:60]!r}"


def upload(d, tab):
    status, _, body = d.request("POST", f"/tabs/by-id/{tab}/files?name={COVER_UPLOAD}", body=b"data", timeout=120)
    return status, body


def cover_entries(pid, covered):
    """Every path in the mount over `covered`, as the daemon's mount
    namespace has it (read through its root: no process started)."""
    inside = f"/proc/{pid}/root{covered}"
    found = set()
    for top, folders, files in os.walk(inside):
        found.update(os.path.relpath(os.path.join(top, name), inside) for name in folders + files)
    return found


def mount_id(pid, point):
    """The id of the topmost mount at `point` in the mount namespace of
    process `pid`, or None."""
    with open(f"/proc/{pid}/mountinfo") as f:
        ids = [fields[0] for fields in map(str.split, f) if fields[4] == point]
    return ids[-1] if ids else None


def after_churned(pid, churned):
    """Returns once the churner has just taken its mount on `churned` away
    (the mount table polled): a mount made now gets the lowest free mount
    id, below the one the churner's next mount gets, and gets it again
    once it is taken away and the next mount made at once."""
    seen = False
    deadline = time.monotonic() + 1.0
    while time.monotonic() < deadline:
        there = mount_id(pid, churned) is not None
        if seen and not there:
            return
        seen = seen or there
        time.sleep(0.002)


def refused_of(d, probes):
    return [tab for tab in probes if not serves_file(download(d, tab))]


def set_right(d, pid, folder, probes):
    """Has the daemon look at F again where an earlier cover left it
    refused: a tmpfs over F's parent, held until read, then taken away.
    Whether the probes serve F's file again within the bound."""
    parent = os.path.dirname(folder)
    in_namespace_of(pid, "mount", "-t", "tmpfs", "qv-cover", parent)
    time.sleep(COVER_READ_S)
    in_namespace_of(pid, "umount", parent)
    served = until_changed(d, probes, serves_file, time.monotonic(), COVER_BOUND, COVER_POLL_S)
    time.sleep(COVER_SETTLE_S)
    return None not in (took for took, _, _ in served.values()) and not refused_of(d, probes)


def cover_round(d, pid, probes, folder, covered, hold, take, churned=None, looks=False):
    """A tmpfs over `covered` (the tabs' folder F, with an outbox of its
    own, or a folder above it) for `hold` seconds, the files routes of the
    first of `probes` (the tab asked, then the last tab) asked under it;
    then `take` (words run in the daemon's mount namespace) takes it away,
    and each probe that served F's file before is polled until it does
    again, and asked once more COVER_SETTLE_S later. F refused before the
    cover is set right first. With `churned`, the cover is made just after
    the churner took its mount there away. With `looks`, the look processes
    started while the cover was there, and the tasks once it was read."""
    reset = set_right(d, pid, folder, probes) if refused_of(d, probes) else None
    before = refused_of(d, probes)
    watch = Looks(pid) if looks else None
    if churned:
        after_churned(pid, churned)
    in_namespace_of(pid, "mount", "-t", "tmpfs", "qv-cover", covered)
    mounted = time.monotonic()
    made = set()
    if covered == folder:
        give_outbox(f"/proc/{pid}/root{covered}", MOUNT_CONTENT)
        made = {"outbox", os.path.join("outbox", "f.txt")}
    asked = probes[0]
    answers = [("download", answer_kind(download(d, asked))), ("listing", listing_kind(d, asked)),
               ("upload", answer_kind(upload(d, asked)))]
    if time.monotonic() < mounted + hold:
        answers.append(("download", answer_kind(download(d, asked))))
    time.sleep(max(0.0, mounted + min(hold, COVER_READ_S) - time.monotonic()))
    read = namespace_tasks()
    time.sleep(max(0.0, mounted + hold - time.monotonic()))
    row = {"answers": answers, "landed": sorted(cover_entries(pid, covered) - made), "ids": [mount_id(pid, covered)],
           "before": len(before), "reset": reset, "tasks": tasks_between(read, namespace_tasks())}
    if watch:
        row["looks"] = [first - mounted for first, _ in watch.end() if first >= mounted]
    row["held"] = time.monotonic() - mounted
    in_namespace_of(pid, *take)
    unmounted = time.monotonic()
    row["ids"].append(mount_id(pid, covered))
    polled = [tab for tab in probes if tab not in before]
    served = until_changed(d, polled, serves_file, unmounted, COVER_BOUND, COVER_POLL_S)
    row["served"] = [served[tab][0] for tab in polled]
    row["mount_served"] = sum(kind == "the mount's file" for _, kind in answers) + \
        sum("the mount's file" in kinds for _, kinds, _ in served.values())
    time.sleep(COVER_SETTLE_S)
    row["lost"] = len(set(refused_of(d, polled)) - {tab for tab in polled if served[tab][0] is None})
    return row


def covers(binary, n, rounds, stay):
    """n tabs in F = D/work, a churner beside them; covers over F held for
    each of COVER_HOLDS, covers over D replaced at the same point after each
    of REPLACE_HOLDS, `rounds` times each, and one cover over F that stays
    `stay` seconds."""
    base = os.path.realpath(tempfile.mkdtemp(prefix="qv-folder-bench-"))
    top, churned = os.path.join(base, "d"), os.path.join(base, "churn")
    folder = os.path.join(top, "work")
    give_outbox(folder)
    os.makedirs(churned)
    replace = f"umount {shlex.quote(top)} && mount --bind {shlex.quote(top)} {shlex.quote(top)}"
    plan = [(f"F {hold:g} s", folder, hold, ("umount", folder)) for _ in range(rounds) for hold in COVER_HOLDS]
    # D's cover takes the lowest free mount id, so that the bind gets it.
    plan += [(f"D replaced {hold:g} s", top, hold, ("sh", "-c", replace), churned) for _ in range(rounds)
             for hold in REPLACE_HOLDS]
    d = home = None
    out = {"binary": binary, "rows": {}}
    try:
        d, home, out["listed"] = start_with_tabs(binary, n, namespace_wrapper(folder), {"cwd": folder})
        listed = tabs(d)
        error = not_all_in(d, folder) or served_probes(d, listed, "F's file")[2]
        if error:
            out["error"] = error
            return out
        pid = d.proc.pid
        # A new tab asked under each cover, the front one first: a tab left
        # refused by one cover tells nothing of the next.
        asked = iter(t["id"] for t in listed)
        last = listed[-1]["id"]
        with churning(pid, churned, COVER_CHURN_RATE) as done:
            time.sleep(COVER_SETTLE_S)
            for label, covered, *how in plan:
                row = cover_round(d, pid, [next(asked), last], folder, covered, *how)
                if covered == top:
                    in_namespace_of(pid, "umount", top)  # the bind made in the cover's place
                    time.sleep(COVER_SETTLE_S)
                out["rows"].setdefault(label, []).append(row)
            out["rows"][f"F stays {stay:g} s"] = [cover_round(d, pid, [next(asked), last], folder, folder, stay,
                                                               ("umount", folder), looks=True)]
        out["churn"] = done["changes"] / done["seconds"]
        inbox = os.path.join(folder, "inbox")
        out["inbox"] = sorted(os.listdir(inbox)) if os.path.isdir(inbox) else []
        return out
    finally:
        finish(d, home, base)


# --- the report ---------------------------------------------------------------

def ms(s):
    return "-" if s is None else f"{s * 1000:.1f}"


def fmt_spread(sp):
    if sp is None:
        return "no samples"
    median, p99, worst, count = sp
    return f"median {ms(median):>6} ms  p99 {ms(p99):>7} ms  worst {ms(worst):>7} ms  ({count})"


def rate(count, seconds):
    return "n/a" if count is None else f"{count} ({count / seconds:.2f}/s)"


def idle_row(n, name, w, listed=""):
    return (f"{n:>5}  {name:<9} {w.pct(w.own):>8.3f}% {w.pct(w.children):>9.3f}% {w.pct(w.both):>8.3f}%  "
            f"{rate(w.tasks, w.seconds):>17}  {w.host / w.seconds:>9.1f}/s  {w.threads:>7}  "
            f"{w.load[0]:>5.1f}-{w.load[1]:<5.1f} {listed}")


def ratio(a, b):
    return "n/a" if b <= 0 else f"{a / b:.2f}x"


def print_idle(results, window):
    print()
    print(f"IDLE TABS: {window:.0f} s quiet window once all were listed (CPU in % of one core; tasks started in the "
          f"bench's process namespace; host processes from /proc/stat; load average at start-end of the window)")
    print(f"{'N':>5}  {'run':<9} {'own CPU':>9} {'children':>10} {'both':>9}  {'tasks started':>17}  "
          f"{'host proc':>11}  {'threads':>7}  {'load':<11} notes")
    for n, runs in results:
        for name, got in runs:
            if got is None:
                print(f"{n:>5}  {name:<9} skipped: tmux is not installed")
                continue
            if name == "tmux":
                w, made = got
                print(idle_row(n, name, w, f"{n} windows made in {made:.1f} s"))
            else:
                w, listed, known, children = got
                print(idle_row(n, name, w, f"all listed {listed:.1f} s after the first POST; {known} of {n} "
                                           f"with a known folder; {children} children"))
        named = dict(runs)
        if "new" in named and "OLD" in named:
            new, old = named["new"][0], named["OLD"][0]
            print(f"{n:>5}  {'new/OLD':<9} {ratio(new.own, old.own):>9} {ratio(new.children, old.children):>10} "
                  f"{ratio(new.both, old.both):>9}")


def print_reflected(out, what, awaited, note=""):
    print(f"    after the {what}{note}, until {awaited}:")
    for label, tab in zip(out["probes"], out[what]):
        took, kinds, at_once = out[what][tab]
        when = f"{ms(took)} ms" if took is not None else f"not within {REFLECT_BOUND:.0f} s"
        print(f"      {label:<9}: {when}{' (the first answer)' if at_once else ''}; answers seen: {' -> '.join(kinds)}")


def worst_reflected(out, what):
    times = [v[0] for v in out[what].values()]
    return None if None in times else max(times)


def window_line(w, left_out):
    return (f"tasks started {rate(w.tasks, w.seconds)} ({left_out} left out), host processes {w.host} "
            f"({w.host / w.seconds:.1f}/s), daemon CPU own {w.own:.2f} s, children {w.children:.2f} s "
            f"({w.pct(w.both):.2f}% of one core); load {w.load[0]:.1f}-{w.load[1]:.1f}")


def print_run_head(name, out, what=""):
    """The run's line; False when it was not measured."""
    print(f"  [{name}] {out['binary']}{what}")
    if "error" in out:
        print(f"    not measured: {out['error']}")
        return False
    return True


OWN_MOUNTS = "the bench's mount and umount"
OWN_MOUNT = {"mount": "the bench's mount", "umount": "the bench's umount"}


def print_mount(runs, n, hold):
    print()
    print(f"MOUNT CHANGE: {n} tabs in one folder F; a tmpfs mounted over F in the daemon's mount namespace, "
          f"kept {hold:.0f} s, then unmounted")
    for name, out in runs:
        if not print_run_head(name, out):
            continue
        print(f"    {out['in_folder']} of {n} tabs listed in F; all listed {out['listed']:.1f} s after the first POST")
        for what, awaited in (("mount", "refused (404 cwd unreadable)"), ("umount", "F's file served again")):
            print_reflected(out, what, awaited, f" ({what} command took {ms(out[what + '_cmd'])} ms)")
        w = out["window"]
        print(f"    over the change ({w.seconds:.1f} s): {window_line(w, OWN_MOUNTS)}")
        for label, key in (("front tab echo", "echo"), ("rename answer", "rename")):
            print(f"    {label:<15} before: {fmt_spread(out[key][0])}")
            print(f"    {label:<15} change: {fmt_spread(out[key][1])}")
        slowest = ", ".join(f"{ms(s)} ms typed at {at:+.1f} s" for s, at in out["slowest"])
        print(f"    slowest echoes of the change: {slowest} (from the mount; the umount at {out['umount_at']:+.1f} s)")


def echo_cell(sp):
    return "-" if sp is None else f"{ms(sp[1])}/{ms(sp[2])}"


def print_churn(runs, n, window):
    print()
    print(f"MOUNT CHURN: {n} idle tabs in one folder, in the daemon's mount namespace; a tmpfs mounted on a folder no "
          f"tab is under and taken away (each one change), paced. Daemon CPU (own by its threads' run time, + reaped "
          f"children) in % of one "
          f"core over {window:.0f} s of churn, and over a quiet window of the same length just before; tasks "
          f"started in the quiet/churn window; front tab echo p99/worst in ms over the few seconds after each window")
    print(f"  {'run':<4} {'mounts':>6} {'rate/s':>7} {'done/s':>7} {'quiet':>8} {'churn':>8} {'ratio':>7} "
          f"{'tasks':>9}  {'echo quiet':>13} {'echo churn':>13}  load (quiet, churn)")
    for name, out in runs:
        if "error" in out:
            print(f"  {name:<4} extra mounts {out.get('extra', '?')}: not measured: {out['error']}")
            continue
        for row in out["rates"]:
            q, c = row["quiet"], row["churn"]
            tasks = "n/a" if c.tasks is None else f"{q.tasks}/{c.tasks}"
            print(f"  {name:<4} {out['mounts']:>6} {row['rate']:>7g} {row['changes'] / row['churn_s']:>7.1f} "
                  f"{q.pct(q.fine):>7.3f}% {c.pct(c.fine):>7.3f}% {ratio(c.fine, q.fine):>7} {tasks:>9}  "
                  f"{echo_cell(row['quiet_echo']):>13} {echo_cell(row['churn_echo']):>13}  "
                  f"{q.load[0]:.1f}-{q.load[1]:.1f}, {c.load[0]:.1f}-{c.load[1]:.1f}")


def print_bind(runs, n, hold):
    print()
    print(f"BIND-MOUNTED TABS: {n} tabs, each in a bind mount of its own below one folder P; a tmpfs put over P, "
          f"held {hold:.0f} s once reflected, then taken away and held {hold:.0f} s once reflected")
    for name, out in runs:
        if not print_run_head(name, out):
            continue
        print(f"    {out['mounts']} mounts in the daemon's namespace; all listed {out['listed']:.1f} s after the "
              f"first POST")
        w = out["before"]
        print(f"    before ({w.seconds:.1f} s, the front tab typed into): {window_line(w, 'nothing')}")
        for what, awaited in (("mount", "refused (404 cwd unreadable)"), ("umount", "the tab's file served again")):
            print_reflected(out, what, awaited)
            w = out[what + "_window"]
            print(f"      over the change ({w.seconds:.1f} s): {window_line(w, OWN_MOUNT[what])}")
        for what in ("before", "mount", "umount"):
            print(f"    front tab echo {what:<6}: {fmt_spread(out['echo'][what])}")


def print_slow(runs, quiet_s):
    print()
    print(f"SLOW FOLDER: a tab's shell cds into a FUSE folder answering every request after a delay; until GET /tabs "
          f"lists it (polled every 100 ms), and the look processes seen (polling /proc) until {quiet_s:.0f} s after")
    for name, out in runs:
        if not print_run_head(name, out, f", {out['delay']:g} s a request" if "delay" in out else ""):
            continue
        shell = "never" if out["shell"] is None else f"{out['shell']:.1f} s"
        listed = f"never (not within {SLOW_BOUND:.0f} s)" if out["listed"] is None else f"{out['listed']:.1f} s"
        print(f"    the shell in the folder (its /proc cwd): {shell}; listed: {listed}")
        for start, lived in out["looks"]:
            print(f"    look started {start:+.1f} s, lived {lived:.1f} s")
        after = sum(1 for start, _ in out["looks"] if start >= out["quiet_from"])
        print(f"    looks: {len(out['looks'])} in all, {after} in the {quiet_s:.0f} s after "
              f"{'it was listed' if out['listed'] is not None else 'giving up'}")


def print_memory(runs, n):
    print()
    print(f"A TAB'S MEMORY: {n} idle tabs, GET /tabs read once a second; the last tab runs a program holding "
          f"500 MiB")
    for name, out in runs:
        if not print_run_head(name, out):
            continue
        rise = "never" if out["rise"] is None else f"{out['rise']:.1f} s"
        drop = "never" if out["drop"] is None else f"{out['drop']:.1f} s"
        print(f"    resident shown before {out['base'] / MIB:.0f} MiB, at most {out['peak'] / MIB:.0f} MiB; rose by "
              f"{RISE // MIB} MiB {rise} after the program held it; back below +{DROPPED // MIB} MiB {drop} "
              f"after it ended")


def served_cell(rows, i):
    """Worst/median in ms of the probe `i`'s times until served again, "-"
    where none was."""
    times = [r["served"][i] for r in rows if len(r["served"]) > i and r["served"][i] is not None]
    return f"{ms(max(times))}/{ms(statistics.median(times))}" if times else "-"


def cover_counts(rows):
    """(never served again, served and then refused again, refused before
    the cover, the mount's files served, paths landed in the cover) over
    rows of cover_round."""
    return (sum(r["served"].count(None) for r in rows), sum(r["lost"] for r in rows),
            sum(r["before"] for r in rows), sum(r["mount_served"] for r in rows),
            sum(len(r["landed"]) for r in rows))


def print_covers(runs, n):
    print()
    print(f"COVERS: {n} tabs in one folder F = D/work (outbox/f.txt) in the daemon's mount namespace, a churner making "
          f"{COVER_CHURN_RATE:g} changes a second on a folder beside; a tmpfs put over F (with an outbox/f.txt of its "
          f"own) or over D, one tab's files routes asked under it (download, listing, upload; a new tab each cover, "
          f"the front one first), then taken away (D's by `umount D && mount --bind D D`, the bind taken away once "
          f"timed). From the umount until F's file is served again, for the tab asked and for the last tab (polled "
          f"every {COVER_POLL_S * 1000:.0f} ms; never: not within {COVER_BOUND:.0f} s), worst/median in ms; lost: "
          f"served, then refused {COVER_SETTLE_S:g} s later. F left refused by a cover is set right before the next "
          f"(a tmpfs over D, held until read, taken away); a tab still refused before a cover is not polled")
    print(f"  {'run':<4} {'cover':<17} {'n':>2} {'held':>5} {'asked tab':>15} {'last tab':>15} {'never':>5} "
          f"{'lost':>4} {'refused before':>14} {'mount served':>12} {'landed':>6}  notes")
    for name, out in runs:
        if "error" in out:
            print(f"  {name:<4} not measured: {out['error']}")
            continue
        answers = {}
        for label, rows in out["rows"].items():
            for route, kind in (answer for r in rows for answer in r["answers"]):
                answers.setdefault(route, collections.Counter())[kind] += 1
            never, lost, before, mount_served, landed = cover_counts(rows)
            notes = [f"landed: {', '.join(p for r in rows for p in r['landed'])}"] if landed else []
            resets = [r["reset"] for r in rows if r["reset"] is not None]
            if resets:
                notes.append(f"set right first {len(resets)} times ({resets.count(False)} in vain)")
            if label.startswith("D"):
                kept = sum(r["ids"][0] == r["ids"][1] for r in rows)
                notes.append(f"the bind got the cover's mount id {kept} of {len(rows)} times")
            print(f"  {name:<4} {label:<17} {len(rows):>2} {max(r['held'] for r in rows):>4.2f}s "
                  f"{served_cell(rows, 0):>15} {served_cell(rows, 1):>15} {never:>5} {lost:>4} {before:>14} "
                  f"{mount_served:>12} {landed:>6}  {'; '.join(notes)}")
        for route, kinds in answers.items():
            print(f"       {route} under the covers: {', '.join(f'{kind} x{k}' for kind, k in kinds.items())}")
        stay_label, (stay,) = list(out["rows"].items())[-1]
        looks = ", ".join(f"{at:+.2f} s" for at in stay["looks"]) or "none"
        after = sum(at >= COVER_READ_S for at in stay["looks"])
        print(f"       looks seen while {stay_label} (from its mount, /proc polled every {POLL_S * 1000:.0f} ms): "
              f"{looks}; {after} from {COVER_READ_S:+.1f} s (the cover read by then), when the tasks started in the "
              f"bench's namespace were {rate(stay['tasks'], stay['held'] - COVER_READ_S)}")
        print(f"       churn {out['churn']:.1f} changes/s; all listed {out['listed']:.1f} s after the first POST; "
              f"F's inbox at the end: {', '.join(out['inbox']) or 'none'}")


def met(ok):
    return "met" if ok else "MISSED"


def goal(text, shown, ok):
    print(f"  {text}: {shown}: {met(ok)}")


def print_goals(idle, results):
    print()
    print("GOALS (the first build's figures, on a quiet machine; see the load figures above)")
    for n, runs in idle:
        named = dict(runs)
        if n != 500 or "new" not in named:
            continue
        w = named["new"][0]
        if w.tasks is not None:
            goal("500 idle tabs, no process started in the window", f"{w.tasks} tasks started", w.tasks == 0)
        else:
            print(f"  500 idle tabs, no process started in the window: host count only ({w.host}, "
                  f"{w.host / w.seconds:.1f}/s), compare with tmux's")
        if "OLD" in named:
            old = named["OLD"][0]
            r = w.both / old.both if old.both > 0 else None
            shown = "n/a (OLD used no CPU)" if r is None else f"{r:.2f}x"
            goal(f"500 idle tabs, daemon CPU (own + children) at most {CPU_RATIO_GOAL}x OLD's", shown,
                 r is None and w.both == 0 or r is not None and r <= CPU_RATIO_GOAL)
    first = {case: next((out for name, out in runs if name == "new" and "error" not in out), None)
             for case, runs in results.items()}
    if first.get("mount"):
        out = first["mount"]
        for what, text in (("mount", "mount put over the tabs' folder refused"),
                           ("umount", "mount taken away, the folder served again")):
            took = worst_reflected(out, what)
            shown = f"{ms(took)} ms" if took is not None else f"not within {REFLECT_BOUND:.0f} s"
            goal(f"{text} within {REFLECT_GOAL:.0f} s", shown, took is not None and took <= REFLECT_GOAL)
        echo_goal("through the change", out["echo"][1])
    for name, out in results.get("churn", []):
        if name != "new" or "error" in out:
            continue
        rows = out["rates"]
        if out["extra"]:
            for row in rows:
                if row["rate"] == 200:
                    c = row["churn"]
                    goal(f"churn at 200/s with {out['extra']} extra mounts, at most {CHURN_PCT_GOAL:g}% of one core",
                         f"{c.pct(c.fine):.3f}%", c.pct(c.fine) <= CHURN_PCT_GOAL)
        else:
            worst = max(rows, key=lambda r: r["churn"].fine - CHURN_RATIO_GOAL * r["quiet"].fine)
            q, c = worst["quiet"], worst["churn"]
            goal(f"churn with the mount table as it is, at most {CHURN_RATIO_GOAL}x the quiet cost (worst rate)",
                 f"{worst['rate']:g}/s: {c.pct(c.fine):.3f}% against {q.pct(q.fine):.3f}% ({ratio(c.fine, q.fine)})",
                 c.fine <= CHURN_RATIO_GOAL * q.fine)
        echo_goal(f"through churn ({out['extra']} extra mounts, worst rate)",
                  max((r["churn_echo"] for r in rows if r["churn_echo"]), key=lambda sp: sp[2], default=None))
    if first.get("bind"):
        out = first["bind"]
        for what in ("mount", "umount"):
            w = out[what + "_window"]
            if w.tasks is not None:
                goal(f"one {what} above the bind-mounted tabs, at most {CHANGE_TASKS_GOAL} processes started",
                     str(w.tasks), w.tasks <= CHANGE_TASKS_GOAL)
            echo_goal(f"through the {what} above the bind-mounted tabs", out["echo"][what])
    for name, out in results.get("slow", []):
        if name != "new" or "error" in out:
            continue
        own = max((lived for _, lived in out["looks"]), default=0.0)
        # Until the shell is there no build could list the folder.
        since, start = ("the shell in it", out["shell"]) if out["shell"] is not None else ("the cd", 0.0)
        listed = None if out["listed"] is None else out["listed"] - start
        goal(f"slow folder ({out['delay']:g} s a request) listed, from {since}, within the look's own time "
             f"({own:.1f} s, the longest seen) plus one pass ({PASS_S:.0f} s)",
             "never" if listed is None else f"{listed:.1f} s", listed is not None and listed <= own + PASS_S)
        after = sum(1 for start, _ in out["looks"] if start >= out["quiet_from"])
        goal(f"slow folder ({out['delay']:g} s a request), at most {QUIET_LOOKS_GOAL} look after", str(after),
             after <= QUIET_LOOKS_GOAL)
    if first.get("covers"):
        rows = [r for rs in first["covers"]["rows"].values() for r in rs]
        never, lost, before, mount_served, landed = cover_counts(rows)
        times = [t for r in rows for t in r["served"] if t is not None]
        worst = max(times, default=None)
        shown = f"worst {ms(worst)} ms, {never} never, {lost} lost after, {before} refused before a cover"
        goal(f"every cover's folder served again within {REFLECT_GOAL:.0f} s of its umount, every time", shown,
             not (never or lost or before) and worst is not None and worst <= REFLECT_GOAL)
        goal("a cover's own file never served (download or listing)", f"{mount_served} times", mount_served == 0)
        goal("nothing landed in a cover", f"{landed} paths", landed == 0)
        stay_label, (stay,) = list(first["covers"]["rows"].items())[-1]
        # A look lives a few ms and the poll of /proc may miss it: where the
        # bench has a process namespace of its own, every two tasks started
        # count as one (a look is the process started and the child that
        # looks on).
        seen = sum(at >= COVER_READ_S for at in stay["looks"])
        after = seen if stay["tasks"] is None else max(seen, math.ceil(stay["tasks"] / 2))
        tasks = "n/a" if stay["tasks"] is None else stay["tasks"]
        goal(f"{stay_label} under churn, at most {STAY_LOOKS_GOAL} look once it was read",
             f"{seen} seen, {tasks} tasks started", after <= STAY_LOOKS_GOAL)
    if first.get("memory"):
        out = first["memory"]
        for what in ("rise", "drop"):
            took = out[what]
            goal(f"a tab's 500 MiB {what} shown within {MEMORY_GOAL:.0f} s", "never" if took is None else
                 f"{took:.1f} s", took is not None and took <= MEMORY_GOAL)


def echo_goal(when, sp):
    if sp:
        goal(f"front tab's echo within {ECHO_GOAL * 1000:.0f} ms {when}",
             f"worst {ms(sp[2])} ms, p99 {ms(sp[1])} ms", sp[2] <= ECHO_GOAL)


# --- the run ------------------------------------------------------------------

CASES = ("idle", "mount", "churn", "bind", "slow", "memory", "covers")


def numbers(text):
    return [float(x) for x in text.split(",") if x.strip()]


def cases(text):
    names = [x.strip() for x in text.split(",") if x.strip()]
    unknown = [x for x in names if x not in CASES]
    if unknown:
        raise argparse.ArgumentTypeError(f"no case {', '.join(unknown)}; the cases: {', '.join(CASES)}")
    return names


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
                                 usage="bench/folder_watch_bench.py [options] [N ...]")
    ap.add_argument("sizes", nargs="*", type=int, metavar="N", help="idle tabs per run (default 60 250 500)")
    ap.add_argument("--only", type=cases, default=list(CASES), metavar="CASES",
                    help=f"the cases run, comma-separated (default all: {','.join(CASES)})")
    ap.add_argument("--skip", type=cases, default=[], metavar="CASES", help="cases not run, comma-separated")
    ap.add_argument("--window", type=float, default=60.0, help="seconds of the quiet window (default 60)")
    ap.add_argument("--settle", type=float, default=5.0,
                    help="seconds waited once all tabs are listed, before the window (default 5)")
    ap.add_argument("--mount-tabs", type=int, default=500, help="tabs under the mount change (default 500; 0 skips)")
    ap.add_argument("--hold", type=float, default=5.0,
                    help="seconds a mount over the tabs stays, and stays away (default 5)")
    ap.add_argument("--before", type=float, default=5.0,
                    help="seconds of echoes and renames timed before the mount (default 5)")
    ap.add_argument("--churn-tabs", type=int, default=20, help="idle tabs beside the churn (default 20; 0 skips)")
    ap.add_argument("--churn-window", type=float, default=20.0,
                    help="seconds of each churn rate, and of the quiet window before it (default 20)")
    ap.add_argument("--churn-rates", type=numbers, default=[10.0, 50.0, 200.0],
                    help="changes a second, comma-separated (default 10,50,200)")
    ap.add_argument("--extra-mounts", type=int, default=2000,
                    help="mounts added for the second churn run (default 2000; 0: the table as it is only)")
    ap.add_argument("--echo-window", type=float, default=5.0,
                    help="seconds of front tab echoes after each churn window (default 5; 0: none)")
    ap.add_argument("--bind-tabs", type=int, default=500,
                    help="tabs in bind mounts of their own under the change (default 500; 0 skips)")
    ap.add_argument("--slow-delays", type=numbers, default=[1.5, 1.0],
                    help="seconds the slow folder takes for each request, comma-separated (default 1.5,1.0)")
    ap.add_argument("--slow-quiet", type=float, default=15.0,
                    help="seconds the looks are counted after the slow folder was listed (default 15)")
    ap.add_argument("--memory-tabs", type=int, default=500, help="idle tabs of the memory case (default 500; 0 skips)")
    ap.add_argument("--memory-hold", type=float, default=20.0,
                    help="seconds the program holds its 500 MiB (default 20)")
    ap.add_argument("--cover-tabs", type=int, default=200,
                    help="tabs in the folder covered (default 200; 0 skips)")
    ap.add_argument("--cover-rounds", type=int, default=3,
                    help="covers of each length, and replacements after each hold (default 3)")
    ap.add_argument("--cover-stay", type=float, default=10.0,
                    help="seconds the cover that stays is there, under the churn (default 10)")
    ap.add_argument("--no-idle", action="store_true", help="no idle tabs' case (as --skip idle)")
    ap.add_argument("--no-tmux", action="store_true", help="no tmux reference")
    args = ap.parse_args()
    counts = (args.mount_tabs, args.churn_tabs, args.bind_tabs, args.memory_tabs, args.extra_mounts)
    # A new tab is asked under each cover, and the last tab under none.
    covered = (len(COVER_HOLDS) + len(REPLACE_HOLDS)) * args.cover_rounds + 2
    if any(n < 1 for n in args.sizes) or min(counts) < 0 or args.bind_tabs == 1 or args.window <= 0 \
            or args.churn_window <= 0 or any(r <= 0 for r in args.churn_rates + args.slow_delays):
        ap.error("tab counts are whole numbers (bind tabs 0 or above 1), windows, rates and delays above 0")
    if args.cover_rounds < 1 or args.cover_stay <= COVER_READ_S or 0 < args.cover_tabs < covered:
        ap.error(f"cover rounds at least 1, the cover's stay above {COVER_READ_S:g} s, and cover tabs 0 or at least "
                 f"{covered} (a new one asked under each cover, and the last)")
    skipped = set(args.skip) | ({"idle"} if args.no_idle else set())
    args.cases = {case for case in args.only if case not in skipped}
    for case, count in (("mount", args.mount_tabs), ("churn", args.churn_tabs), ("bind", args.bind_tabs),
                        ("memory", args.memory_tabs), ("slow", len(args.slow_delays)), ("covers", args.cover_tabs)):
        if not count:
            args.cases.discard(case)
    args.sizes = (args.sizes or [60, 250, 500]) if "idle" in args.cases else []
    return args


def into_namespaces():
    """As root, runs the bench again in a private network and process
    namespace of its own (its first process), with /proc of that namespace."""
    if os.geteuid() != 0 or os.environ.get(IN_NS) or not shutil.which("unshare") or not shutil.which("ip"):
        return
    words = ["unshare", "-n", "-p", "-f", "--kill-child", "--mount-proc"]
    probe = subprocess.run([*words, "true"], capture_output=True)
    if probe.returncode != 0:
        print(f"(no private namespaces: {probe.stderr.decode(errors='replace').strip()}; running as the tests do)")
        return
    script = 'ip link set lo up && exec "$0" "$@"'
    env = dict(os.environ, **{IN_NS: "1"})
    sys.stdout.flush()
    os.execvpe("unshare", [*words, "/bin/sh", "-c", script, sys.executable, os.path.abspath(__file__),
                           *sys.argv[1:]], env)


def binary_line(name, path):
    when = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(os.path.getmtime(path)))
    return f"{name:<4} {path} (built {when})"


def run_case(case, binaries, run, why=None):
    """[(binary's name, figures)] of `run(path)` (a list of figures) for each
    binary in turn; none, with the reason, where the machine lacks what the
    case needs."""
    if why:
        print(f"{case} skipped: {why}")
        return []
    runs = []
    for name, path in binaries:
        try:
            runs.extend((name, out) for out in run(path))
            print(f"{case} {name}: done (load {os.getloadavg()[0]:.1f})", flush=True)
        except Exception as e:  # the other cases still run
            cause = str(e).split("\n", 1)[0]
            print(f"{case} {name}: failed: {type(e).__name__}: {cause}", flush=True)
            runs.append((name, {"binary": path, "error": f"failed: {cause}"}))
    return runs


def main():
    args = parse_args()
    into_namespaces()
    new = os.path.abspath(os.environ["QV_BINARY"])
    old = os.environ.get("OLD")
    binaries = [("new", new)]
    if old:
        binaries.append(("OLD", os.path.abspath(old)))
    for _, path in binaries:
        if not os.access(path, os.X_OK):
            sys.exit(f"no binary at {path}")
    where = ("private network and process namespace" if os.environ.get(IN_NS)
             else "e2e harness setting, host-wide process counts only")
    print(f"folder watch bench ({where}); {os.cpu_count()} cores, load now "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}; cases: {', '.join(c for c in CASES if c in args.cases)}")
    for name, path in binaries:
        print(binary_line(name, path))
    if not old:
        print("(no OLD=<earlier build>: the new build alone)")

    idle = []
    for n in args.sizes:
        runs = []
        if not args.no_tmux:
            runs.append(("tmux", idle_tmux(n, args.window, args.settle)))
            if runs[-1][1] is None:
                print(f"N={n}: tmux reference skipped: tmux is not installed")
        for name, path in binaries:
            w, listed, known, children = idle_daemon(path, n, args.window, args.settle)
            runs.append((name, (w, listed, known, children)))
            if known < n:
                print(f"N={n} {name}: only {known} of {n} tabs showed a folder within {FOLDERS_BOUND:.0f} s: "
                      f"its figures tell nothing of keeping track of folders")
            print(f"N={n} {name}: own CPU {w.pct(w.own):.3f}%, children {w.pct(w.children):.3f}%, "
                  f"tasks started {rate(w.tasks, w.seconds)}, host processes {w.host / w.seconds:.1f}/s "
                  f"(load {w.load[0]:.1f}-{w.load[1]:.1f})", flush=True)
        idle.append((n, runs))

    no_mounts = mount_refusal() if args.cases & {"mount", "churn", "bind", "covers"} else None
    wanted = {
        "mount": lambda path: [mount_change(path, args.mount_tabs, args.hold, args.before)],
        "churn": lambda path: [churn_costs(path, args.churn_tabs, extra, args.churn_rates, args.churn_window,
                                           args.echo_window, args.settle)
                               for extra in sorted({0, args.extra_mounts})],
        "bind": lambda path: [bind_change(path, args.bind_tabs, args.hold, args.before, args.settle)],
        "slow": lambda path: [slow_folder(path, delay, args.slow_quiet) for delay in args.slow_delays],
        "memory": lambda path: [memory_shown(path, args.memory_tabs, args.memory_hold, args.settle)],
        "covers": lambda path: [covers(path, args.cover_tabs, args.cover_rounds, args.cover_stay)],
    }
    why = {"mount": no_mounts, "churn": no_mounts, "bind": no_mounts, "slow": fuse_refusal(), "covers": no_mounts}
    results = {case: run_case(case, binaries, run, why.get(case))
               for case, run in wanted.items() if case in args.cases}

    if idle:
        print_idle(idle, args.window)
    printers = {
        "mount": lambda runs: print_mount(runs, args.mount_tabs, args.hold),
        "churn": lambda runs: print_churn(runs, args.churn_tabs, args.churn_window),
        "bind": lambda runs: print_bind(runs, args.bind_tabs, args.hold),
        "slow": lambda runs: print_slow(runs, args.slow_quiet),
        "memory": lambda runs: print_memory(runs, args.memory_tabs),
        "covers": lambda runs: print_covers(runs, args.cover_tabs),
    }
    for case, runs in results.items():
        if runs:
            printers[case](runs)
    print_goals(idle, results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
