#!/usr/bin/env python3
"""What keeping track of idle tabs' folders costs, and what a mount change
under many tabs costs the front tab.

Idle tabs: for each N (default 60, 250 and 500) the daemon (QV_BINARY, else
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

A mount change under many tabs (--mount-tabs, default 500; 0 skips it): the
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

Goals, on a quiet machine: with 500 idle tabs no process started in the
window, and the daemon's CPU, its own and its children's, at most 1.5x the
earlier build's; a mount put over a tab's folder or taken from under it
reflected in the files routes within 2 s; the front tab's echo within
0.1 s through a mount change under 500 tabs.

As root the bench runs in a private network namespace (loopback only, so
that the daemon's firewall program runs for real without touching the
host's ruleset) and a private process namespace (so that the processes
started are the bench's alone); elsewhere the daemon runs as the e2e tests
run it and only the host's count of processes is given. The mount change
needs a private mount namespace (an ordinary user gets one inside a user
namespace of its own) and nsenter; without them it is skipped with a
message. Machine load changes the CPU figures: the load average is printed
beside each run.

Usage: bench/folder_watch_bench.py [--window S] [--settle S] [--mount-tabs N]
                                   [--hold S] [--no-idle] [--no-tmux] [N ...]
       OLD=<earlier quorvane-headless> bench/folder_watch_bench.py ...
       bench/folder_watch_bench.py --help
"""

import argparse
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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("QV_BINARY", os.path.join(HERE, "..", "build", "quorvane-headless"))

from harness import Daemon, Home, wait_until  # noqa: E402
from rebuild_bench import Echoes  # noqa: E402
from test_detached_folder import (GONE_FILE, HIDE_NFT, NAMESPACE_FLAGS, entering_namespace_of,  # noqa: E402
                                  namespace_refusal)

IN_NS = "QV_FOLDER_WATCH_BENCH_NS"
TICK = os.sysconf("SC_CLK_TCK")
# Bounds, never measures: a machine loaded far beyond its cores.
READY = 120
LISTED = 900
REFLECT_BOUND = 10.0
FOLDERS_BOUND = 60.0
POLL_S = 0.02
RENAME_EVERY = 0.2
AFTER_S = 2.0
CONTENT = b"the tab's own file\n"
MOUNT_CONTENT = b"the mount's file\n"
# The goals.
ECHO_GOAL = 0.1
REFLECT_GOAL = 2.0
CPU_RATIO_GOAL = 1.5


# --- counters -------------------------------------------------------------

def proc_times(pid):
    """(own CPU s, reaped children's CPU s, threads) of a process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # After the name: state is field 3, utime 14 ... cstime 17, threads 20.
    own = (int(fields[11]) + int(fields[12])) / TICK
    children = (int(fields[13]) + int(fields[14])) / TICK
    return own, children, int(fields[17])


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
        self.host = host_processes()
        self.tasks = namespace_tasks()
        self.load = os.getloadavg()[0]


class Window:
    """What a process and the machine did between two samples."""

    def __init__(self, a, b, own_tasks=0):
        self.seconds = b.at - a.at
        self.own = b.own - a.own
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


def comm(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


def start_with_tabs(binary, n, wrapper, body):
    """A ready daemon of `binary` with n tabs listed: the first one it makes
    itself, the others asked for with `body`. (daemon, home, seconds until
    all were listed)."""
    os.environ["QV_BINARY"] = binary
    home = Home()
    d = None
    try:
        d = Daemon(home=home, wrapper=wrapper).wait_ready(READY)
        if comm(d.proc.pid) != os.path.basename(binary)[:15]:
            raise RuntimeError(f"the process measured is {comm(d.proc.pid)}, not the daemon")
        wait_until(lambda: tabs(d), READY, "the first tab", d.log)
        start = time.monotonic()
        for _ in range(n - 1):
            status, _, answer = d.request("POST", "/tabs", body=body, timeout=120)
            if status != 200:
                raise RuntimeError(f"POST /tabs answered {status}: {answer[:200]!r}")
        wait_until(lambda: len(tabs(d)) >= n, LISTED, f"all {n} tabs listed", d.log, interval=0.2)
        return d, home, time.monotonic() - start
    except BaseException:
        if d:
            d.stop()
        home.cleanup()
        raise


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
        a = Sample(pid)
        time.sleep(window)
        b = Sample(pid)
        children = 0
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                children += len(f.read().split())
        return Window(a, b), listed, known, children
    finally:
        d.stop()
        home.cleanup()
        reap_orphans()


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
        a = Sample(pid)
        time.sleep(window)
        b = Sample(pid)
        return Window(a, b), made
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


def answer_kind(answer):
    status, body = answer
    if (status, body) == (200, CONTENT):
        return "F's file"
    if (status, body) == (200, MOUNT_CONTENT):
        return "the mount's file"
    try:
        doc = json.loads(body)
    except ValueError:
        doc = None
    if (status, doc) == GONE_FILE:
        return '404 "cwd unreadable"'
    return f"{status} {body[:60]!r}"


def until_changed(d, probes, done, since):
    """Polls the files route of each probe tab until `done(answer)`: per tab
    (seconds after `since` or None past the bound, the kinds of answer seen
    in order, whether the first answer was already the awaited one)."""
    left = dict.fromkeys(probes)
    seen = {t: [] for t in probes}
    first = {}
    found = {}
    deadline = since + REFLECT_BOUND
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
        time.sleep(POLL_S)
    return {t: (found.get(t), seen[t], first.get(t, False)) for t in probes}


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


def mount_change(binary, n, hold, before):
    """The figures of one mount change under n tabs in one folder."""
    base = tempfile.mkdtemp(prefix="qv-folder-bench-")
    folder = os.path.join(os.path.realpath(base), "work")
    os.makedirs(os.path.join(folder, "outbox"))
    with open(os.path.join(folder, "outbox", "f.txt"), "wb") as f:
        f.write(CONTENT)
    hide = "" if os.environ.get(IN_NS) else f"{HIDE_NFT} && "
    # The daemon's first tab starts in the daemon's folder: F too.
    script = f'mount --make-rprivate / && {hide}cd {shlex.quote(folder)} && exec "$0" "$@"'
    wrapper = ("unshare", *NAMESPACE_FLAGS, "sh", "-c", script)
    d = home = None
    out = {"binary": binary}
    try:
        d, home, out["listed"] = start_with_tabs(binary, n, wrapper, {"cwd": folder})
        listed = tabs(d)
        out["in_folder"] = sum(1 for t in listed if t.get("cwd") == folder)
        probes = [listed[0]["id"], listed[-1]["id"]]
        out["probes"] = ["front tab", "last tab"]
        for label, tab in zip(out["probes"], probes):
            try:
                wait_until(lambda: download(d, tab) == (200, CONTENT), FOLDERS_BOUND, "F's file served")
            except AssertionError:
                out["error"] = f"the {label}'s files route never served F's file: {answer_kind(download(d, tab))}"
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
        inside = f"/proc/{pid}/root{folder}"
        os.makedirs(os.path.join(inside, "outbox"))
        with open(os.path.join(inside, "outbox", "f.txt"), "wb") as f:
            f.write(MOUNT_CONTENT)
        out["mount"] = until_changed(d, probes, refused, mounted)
        time.sleep(max(0.0, mounted + hold - time.monotonic()))

        umount_start = time.monotonic()
        in_namespace_of(pid, "umount", folder)
        unmounted = time.monotonic()
        out["umount_cmd"] = unmounted - umount_start
        out["umount"] = until_changed(d, probes, lambda answer: answer == (200, CONTENT), unmounted)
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
        if d:
            d.stop()
        if home:
            home.cleanup()
        shutil.rmtree(base, ignore_errors=True)
        reap_orphans()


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


def print_mount(runs, n, hold):
    print()
    print(f"MOUNT CHANGE: {n} tabs in one folder F; a tmpfs mounted over F in the daemon's mount namespace, "
          f"kept {hold:.0f} s, then unmounted")
    for name, out in runs:
        print(f"  [{name}] {out['binary']}")
        if "error" in out:
            print(f"    not measured: {out['error']}")
            continue
        print(f"    {out['in_folder']} of {n} tabs listed in F; all listed {out['listed']:.1f} s after the first POST")
        for what, cmd in (("mount", "mount_cmd"), ("umount", "umount_cmd")):
            awaited = "refused (404 cwd unreadable)" if what == "mount" else "F's file served again"
            print(f"    after the {what} ({what} command took {ms(out[cmd])} ms), until {awaited}:")
            for label, tab in zip(out["probes"], out[what]):
                took, kinds, at_once = out[what][tab]
                when = f"{ms(took)} ms" if took is not None else f"not within {REFLECT_BOUND:.0f} s"
                print(f"      {label:<9}: {when}{' (the first answer)' if at_once else ''}; "
                      f"answers seen: {' -> '.join(kinds)}")
        w = out["window"]
        print(f"    over the change ({w.seconds:.1f} s): tasks started {rate(w.tasks, w.seconds)} "
              f"(the bench's mount and umount left out), host processes {w.host} ({w.host / w.seconds:.1f}/s), "
              f"daemon CPU own {w.own:.2f} s, children {w.children:.2f} s; load {w.load[0]:.1f}-{w.load[1]:.1f}")
        for label, key in (("front tab echo", "echo"), ("rename answer", "rename")):
            print(f"    {label:<15} before: {fmt_spread(out[key][0])}")
            print(f"    {label:<15} change: {fmt_spread(out[key][1])}")
        slowest = ", ".join(f"{ms(s)} ms typed at {at:+.1f} s" for s, at in out["slowest"])
        print(f"    slowest echoes of the change: {slowest} (from the mount; the umount at {out['umount_at']:+.1f} s)")


def met(ok):
    return "met" if ok else "MISSED"


def print_goals(idle, mounts):
    print()
    print("GOALS (on a quiet machine; see the load figures above)")
    for n, runs in idle:
        named = dict(runs)
        if n != 500 or "new" not in named:
            continue
        w = named["new"][0]
        if w.tasks is not None:
            print(f"  500 idle tabs, no process started in the window: {w.tasks} tasks started: {met(w.tasks == 0)}")
        else:
            print(f"  500 idle tabs, no process started in the window: host count only ({w.host}, "
                  f"{w.host / w.seconds:.1f}/s), compare with tmux's")
        if "OLD" in named:
            old = named["OLD"][0]
            r = w.both / old.both if old.both > 0 else None
            shown = "n/a (OLD used no CPU)" if r is None else f"{r:.2f}x"
            print(f"  500 idle tabs, daemon CPU (own + children) at most {CPU_RATIO_GOAL}x OLD's: {shown}: "
                  f"{met(r is None and w.both == 0 or r is not None and r <= CPU_RATIO_GOAL)}")
    for name, out in mounts:
        if name != "new" or "error" in out:
            continue
        worst = {}
        for what in ("mount", "umount"):
            times = [v[0] for v in out[what].values()]
            worst[what] = None if None in times else max(times)
        for what, text in (("mount", "mount put over the tabs' folder refused"),
                           ("umount", "mount taken away, the folder served again")):
            took = worst[what]
            shown = f"{ms(took)} ms" if took is not None else f"not within {REFLECT_BOUND:.0f} s"
            print(f"  {text} within {REFLECT_GOAL:.0f} s: {shown}: {met(took is not None and took <= REFLECT_GOAL)}")
        sp = out["echo"][1]
        if sp:
            print(f"  front tab's echo within {ECHO_GOAL * 1000:.0f} ms through the change: worst {ms(sp[2])} ms, "
                  f"p99 {ms(sp[1])} ms: {met(sp[2] <= ECHO_GOAL)}")


# --- the run ------------------------------------------------------------------

def parse_args():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
                                 usage="bench/folder_watch_bench.py [options] [N ...]")
    ap.add_argument("sizes", nargs="*", type=int, metavar="N", help="idle tabs per run (default 60 250 500)")
    ap.add_argument("--window", type=float, default=60.0, help="seconds of the quiet window (default 60)")
    ap.add_argument("--settle", type=float, default=5.0,
                    help="seconds waited once all tabs are listed, before the window (default 5)")
    ap.add_argument("--mount-tabs", type=int, default=500, help="tabs under the mount change (default 500; 0 skips)")
    ap.add_argument("--hold", type=float, default=5.0, help="seconds the mount stays (default 5)")
    ap.add_argument("--before", type=float, default=5.0,
                    help="seconds of echoes and renames timed before the mount (default 5)")
    ap.add_argument("--no-idle", action="store_true", help="only the mount change")
    ap.add_argument("--no-tmux", action="store_true", help="no tmux reference")
    args = ap.parse_args()
    if any(n < 1 for n in args.sizes) or args.mount_tabs < 0 or args.window <= 0:
        ap.error("tab counts are whole numbers above 0 and the window is above 0 s")
    args.sizes = [] if args.no_idle else (args.sizes or [60, 250, 500])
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
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}")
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

    mounts = []
    if args.mount_tabs:
        why = mount_refusal()
        if why:
            print(f"mount change skipped: {why}")
        else:
            for name, path in binaries:
                out = mount_change(path, args.mount_tabs, args.hold, args.before)
                mounts.append((name, out))
                print(f"mount change {name}: done (load {os.getloadavg()[0]:.1f})", flush=True)

    if idle:
        print_idle(idle, args.window)
    if mounts:
        print_mount(mounts, args.mount_tabs, args.hold)
    print_goals(idle, mounts)
    return 0


if __name__ == "__main__":
    sys.exit(main())
