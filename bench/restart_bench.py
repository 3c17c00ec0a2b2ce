#!/usr/bin/env python3
"""Restart with many saved idle tabs, beside a tmux server holding as many
windows, in the same run.

For each N (default 60, 250 and 500) the daemon starts on a tabs.json of N
saved idle tabs (shells with no output saved) and the bench records:
  - first answer: from the start of the process to the first 200 answer of
    GET /tabs (api.url and api.token found first, as a client does);
  - all listed: until GET /tabs lists all N tabs, with the CPU time the
    daemon used by then (all its threads; a figure a loaded machine changes
    little, unlike the wall-clock ones);
  - RSS of the daemon once its tabs are idle, and per idle tab: the
    difference to a daemon with one tab, divided by N - 1;
  - the memory of the tabs' reapers (the small process each tab's program
    runs below), per idle tab: its proportional share (PSS), and what it
    holds alone (private pages plus page tables).
Goals: with 500 tabs the first answer within 1 s and all tabs back within
5 s on a quiet 8-core machine, and at most twice tmux's time for 500
windows; at most 64 KiB of RSS per idle tab.

Full tabs (--full ordinary, --full colour): each saved tab also has a
saved screen text, as an agent's tab has after an hour: 12,000 ordinary
lines, or 12,000 lines whose every cell has its own colour (about 19 MB
saved per tab). The same figures; the saved texts are read after the first
answer, so the first answer and the listing should stay near the empty
tabs' figures (goals as above: 100 and 500 ordinary tabs, 20 colour ones).
The tmux reference is skipped then.

Reference in the same run: a detached tmux server (its own socket, no
configuration file, the same shell) gets N windows, one client command per
window as a script would create them, timed from the first command to the
last; its RSS per window is measured the same way. Without tmux the
reference is skipped with a message.

As root the bench runs in a private network namespace of its own (loopback
only) so that the daemon's firewall program runs for real without touching
the host's ruleset; elsewhere the daemon runs as the e2e tests run it. Only
where the daemon finds a writable cgroup2 group of its own does each tab get
a control-group leaf and a metering table: without one the figures leave the
firewall runs out.

Confined tabs (--confined): every saved tab is cut, name-allowlisted or
address-allowlisted (a third each), so each one's firewall table must load
before its program starts. Needs root, unshare with a private network and
mount namespace and a cgroup2 mount, and the tools the e2e confinement
tests need (nft, setpriv, ip, ...): the bench then runs in its own network
namespace with the hierarchy mounted in its own mount namespace, starts each
daemon in a fresh group of its own with an ambient CAP_NET_ADMIN (removed
after the run), and also counts the tables that match a tab's leaf once all
are listed. Each N then starts again on the same home, as after any stop:
beside every table the first run left loaded, which the start lists once
before its first answer; once all are listed, one tab not cut yet is cut
and the answer timed. Goals: 300 tabs all listed within 3 s on a quiet
machine and within twice the plain tabs' time under the same load, each
with its table, at the first start and at the restart; the cut answered
within 0.2 s on a quiet machine.
Default N: 100 and 300. The tmux reference is skipped.

Usage: bench/restart_bench.py [--full ordinary|colour | --confined] [N ...]
       bench/restart_bench.py --help
       (QV_BINARY, else ./build/quorvane-headless)
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
import uuid
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("QV_BINARY", os.path.join(HERE, "..", "build", "quorvane-headless"))

from harness import Daemon, Home  # noqa: E402

SETTLE_S = 3.0  # idle tabs have printed their prompts by then
IN_NETNS = "QV_RESTART_BENCH_NETNS"
WITH_CGROUP = "QV_RESTART_BENCH_CGROUP"
CGROUP_ROOT = "/sys/fs/cgroup"
AMBIENT = ("setpriv", "--inh-caps=+net_admin", "--ambient-caps=+net_admin")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def reaper_kib(daemon_pid):
    """(mean PSS, mean private pages + page tables) in KiB over the
    daemon's children that are tab reapers, and their count."""
    children = []
    for tid in os.listdir(f"/proc/{daemon_pid}/task"):
        with open(f"/proc/{daemon_pid}/task/{tid}/children") as f:
            children += [int(w) for w in f.read().split()]
    pss, own, count = 0, 0, 0
    for pid in children:
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() != "quorvane-tab-re":
                    continue
            fields = {}
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    name, _, value = line.partition(":")
                    if value.strip().endswith("kB"):
                        fields[name] = int(value.split()[0])
            with open(f"/proc/{pid}/status") as f:
                pte = next(int(line.split()[1]) for line in f if line.startswith("VmPTE:"))
        except (OSError, StopIteration):
            continue
        pss += fields.get("Pss", 0)
        own += fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0) + pte
        count += 1
    return (pss / count if count else 0.0), (own / count if count else 0.0), count


def cpu_s(pid):
    """CPU time the process (all its threads, not its children) has used."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


SAVED_LINES = 12_000


def saved_text(kind):
    """The JSON string of a full tab's saved screen text, or None."""
    if kind is None:
        return None
    if kind == "ordinary":
        lines = [f"{i:05d} the saved output of a busy tab: build step {i} finished, nothing to report"
                 for i in range(SAVED_LINES)]
    else:
        lines = ["".join(f"\x1b[38;2;{(i + c) % 256};{(i * 3 + c) % 256};{c * 3 % 256}m{chr(33 + (i + c) % 90)}"
                         for c in range(80)) + "\x1b[0m" for i in range(SAVED_LINES)]
    return json.dumps("\n".join(lines))


def file_key(name):
    out = "".join(c if (c.isascii() and (c.isalnum() or c in "-._")) else "_" for c in name)
    if not out or out.startswith("."):
        out = "_" + out
    return out[:100] + "-%08x" % zlib.crc32(name.encode())


def saved_record(i, confined):
    rec = {"id": str(uuid.uuid4()), "name": f"tab-{i}", "cwd": None}
    if confined:
        kind = i % 3
        if kind == 0:
            rec["net_disabled"] = True
        elif kind == 1:
            rec["net_allow_domains"] = ["example.org"]
        else:
            rec["net_allow_cidrs"] = ["10.98.0.0/16"]
    return rec


def write_saved_tabs(home, n, text=None, confined=False):
    path = os.path.join(home.home, ".local", "quorvane", "tabs.json")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tabs = [saved_record(i, confined) for i in range(n)]
    with open(path, "w") as f:
        json.dump({"tabs": tabs, "active": n // 2}, f)
    if text is not None:
        os.makedirs(home.state_dir, exist_ok=True)
        for t in tabs:
            with open(os.path.join(home.state_dir, f"output_tab-{file_key(t['name'])}.json"), "w") as f:
                f.write(text)


def get_tabs(port, token):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/tabs", headers={"Authorization": f"Bearer {token}"})
    try:
        with urllib.request.urlopen(req, timeout=5) as resp:
            return json.loads(resp.read())["tabs"]
    except OSError:
        return None


def timed_cut(d, home):
    """Seconds until the answer to one cut (POST /tabs/by-id/<id>/net) of a
    tab not cut yet, beside all the others' tables; None when every tab is
    cut already."""
    with open(os.path.join(home.state_dir, "api.token")) as f:
        token = f.read().strip()
    tab = next((t for t in get_tabs(d.port, token) if not t.get("net_disabled")), None)
    if tab is None:
        return None
    req = urllib.request.Request(f"http://127.0.0.1:{d.port}/tabs/by-id/{tab['id']}/net",
                                 data=json.dumps({"disabled": True}).encode(), method="POST",
                                 headers={"Authorization": f"Bearer {token}", "Content-Type": "application/json"})
    start = time.monotonic()
    with urllib.request.urlopen(req, timeout=120) as resp:
        resp.read()
        if resp.status != 200:
            raise RuntimeError(f"cut answered {resp.status}")
    return time.monotonic() - start


def leaf_tables(group):
    """How many firewall tables match a leaf below `group`."""
    done = subprocess.run(["nft", "list", "ruleset"], capture_output=True, text=True)
    # Each table begins a line, the first one the listing itself.
    tables = ("\n" + done.stdout).split("\ntable ")
    return sum(1 for t in tables if t.startswith("inet quorvane_") and f"{group}/tab-" in t)


def remove_group(path):
    """Ends every process left in the group, then removes it with its leaves."""
    try:
        with open(os.path.join(path, "cgroup.kill"), "w") as f:
            f.write("1")
    except OSError:
        pass
    for _ in range(100):
        busy = False
        for d, _, _ in os.walk(path):
            try:
                with open(os.path.join(d, "cgroup.procs")) as f:
                    busy = busy or bool(f.read().strip())
            except OSError:
                pass
        if not busy:
            break
        time.sleep(0.1)
    for d, _, _ in sorted(os.walk(path), key=lambda w: -w[0].count("/")):
        try:
            os.rmdir(d)
        except OSError:
            pass


def timed_start(home, n, wrapper):
    """Starts a daemon on `home`: (the daemon, first answer s, all n listed
    s, daemon CPU s by then)."""
    url_file = os.path.join(home.state_dir, "api.url")
    token_file = os.path.join(home.state_dir, "api.token")
    for name in (url_file, token_file):  # an earlier run's files name its port
        if os.path.exists(name):
            os.unlink(name)
    start = time.monotonic()
    d = Daemon(home=home, wrapper=wrapper)
    first = None
    try:
        deadline = start + 300
        while time.monotonic() < deadline:
            if d.proc.poll() is not None:
                raise RuntimeError(f"daemon exited:\n{d.log()[-2000:]}")
            token = ""
            if os.path.exists(url_file) and os.path.exists(token_file):
                with open(token_file) as f:
                    token = f.read().strip()
            tabs = get_tabs(d.port, token) if token else None
            now = time.monotonic()
            if tabs is not None and first is None:
                first = now - start
            if tabs is not None and len(tabs) >= n:
                return d, first, now - start, cpu_s(d.proc.pid)
            time.sleep(0.01)
        raise RuntimeError("not every tab came back")
    except BaseException:
        d.stop()
        raise


def daemon_run(n, text=None, confined=False):
    """(first answer s, all listed s, daemon CPU s by then, rss KiB, reaper
    figures as reaper_kib gives them, tables matching a leaf or None, and
    for confined tabs the restart's (first answer s, all listed s, one
    cut's answer s once all were listed) or None) for a start with n saved
    tabs."""
    home = Home()
    write_saved_tabs(home, n, text, confined)
    wrapper = ("/usr/bin/env",) if os.environ.get(IN_NETNS) else ()
    group = None
    if confined:
        group = f"qv-restart-bench-{uuid.uuid4().hex[:12]}"
        os.mkdir(os.path.join(CGROUP_ROOT, group))
        wrapper = ("/bin/sh", "-c", f'echo $$ > {CGROUP_ROOT}/{group}/cgroup.procs && exec {" ".join(AMBIENT)} "$0" "$@"')
    d = None
    restart = None
    try:
        d, first, everything, cpu = timed_start(home, n, wrapper)
        tables = leaf_tables(group) if group else None
        time.sleep(SETTLE_S)
        rss = rss_kib(d.proc.pid)
        reapers = reaper_kib(d.proc.pid)
        if confined:
            # A stop leaves every tab's table loaded: the next start finds
            # them all beside its own saved tabs.
            d.stop()
            d, again_first, again_all, _ = timed_start(home, n, wrapper)
            restart = (again_first, again_all, timed_cut(d, home))
    finally:
        if d:
            d.stop()
        if group:
            remove_group(os.path.join(CGROUP_ROOT, group))
        home.cleanup()
    return first, everything, cpu, rss, reapers, tables, restart


def tmux_run(n):
    """(seconds for n windows, server rss KiB with 1 window, with n) or None."""
    tmux = shutil.which("tmux")
    if tmux is None:
        return None
    tmp = tempfile.mkdtemp(prefix="qv-tmux-bench-")
    env = dict(os.environ, HOME=tmp, SHELL="/bin/bash", TMUX_TMPDIR=tmp)
    env.pop("TMUX", None)
    sockets = ["qvbench-n", "qvbench-1"]

    def run(*a, socket="qvbench-n"):
        return subprocess.run([tmux, "-L", socket, "-f", "/dev/null", *a], env=env, check=True, capture_output=True,
                              cwd=tmp)

    def server_pid(socket="qvbench-n"):
        return int(run("display-message", "-p", "-t", "b", "#{pid}", socket=socket).stdout.strip())

    try:
        start = time.monotonic()
        run("new-session", "-d", "-s", "b")
        for _ in range(n - 1):
            run("new-window", "-d", "-t", "b:")
        took = time.monotonic() - start
        time.sleep(SETTLE_S)
        rss_n = rss_kib(server_pid())
        # The one-window figure from a server of its own, settled the same way.
        run("new-session", "-d", "-s", "b", socket="qvbench-1")
        time.sleep(SETTLE_S)
        rss_1 = rss_kib(server_pid("qvbench-1"))
    finally:
        for socket in sockets:
            subprocess.run([tmux, "-L", socket, "kill-server"], env=env, capture_output=True)
        shutil.rmtree(tmp, ignore_errors=True)
    return took, rss_1, rss_n


def per_item(rss_n, rss_1, n):
    return (rss_n - rss_1) / (n - 1) if n > 1 else 0.0


def usage_error(message):
    sys.exit(f"{message}\nUsage: bench/restart_bench.py [--full ordinary|colour | --confined] [N ...] (--help for more)")


def parse_args(args):
    """(full kind or None, confined, sizes) from the command line."""
    full, confined = None, False
    while args[:1] and args[0].startswith("-"):
        if args[0] in ("-h", "--help"):
            print(__doc__.strip())
            sys.exit(0)
        if args[0] == "--full" and len(args) > 1 and args[1] in ("ordinary", "colour"):
            full, args = args[1], args[2:]
        elif args[0] == "--full":
            usage_error("--full takes ordinary or colour")
        elif args[0] == "--confined":
            confined, args = True, args[1:]
        else:
            usage_error(f"unknown option {args[0]}")
    if full and confined:
        usage_error("--full and --confined do not go together")
    if not all(a.isdigit() and int(a) > 0 for a in args):
        usage_error("each N is a whole number of tabs above 0")
    default = [100, 500] if full == "ordinary" else [20] if full else [100, 300] if confined else [60, 250, 500]
    return full, confined, [int(a) for a in args] or default


def main():
    full, confined, sizes = parse_args(sys.argv[1:])
    if confined and not os.environ.get(WITH_CGROUP):
        from test_net_confinement import missing_requirement  # noqa: E402 (probes namespaces when imported)
        refusal = missing_requirement()
        if refusal:
            sys.exit(f"--confined: {refusal}")
        script = ('mount --make-rprivate / && mount -t cgroup2 none /sys/fs/cgroup && ip link set lo up && '
                  'exec "$0" "$@"')
        env = dict(os.environ, **{IN_NETNS: "1", WITH_CGROUP: "1"})
        os.execvpe("unshare", ["unshare", "-n", "-m", "/bin/sh", "-c", script, sys.executable, *sys.argv], env)
    if os.geteuid() == 0 and not os.environ.get(IN_NETNS) and shutil.which("unshare") and shutil.which("ip"):
        script = 'ip link set lo up && exec "$0" "$@"'
        env = dict(os.environ, **{IN_NETNS: "1"})
        os.execvpe("unshare", ["unshare", "-n", "/bin/sh", "-c", script, sys.executable, *sys.argv], env)
    text = saved_text(full)
    where = "private network namespace, real nft" if os.environ.get(IN_NETNS) else "e2e harness setting"
    print(f"restart bench ({where}); machine load now: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    if full:
        print(f"full tabs: {SAVED_LINES} {full} lines saved per tab ({len(text) / 1e6:.1f} MB each)")
    if confined:
        print("confined tabs: a third each cut, name-allowlisted, address-allowlisted")
    daemon_rss_1 = daemon_run(1, confined=confined)[3]
    print(f"daemon with 1 tab: RSS {daemon_rss_1} KiB")
    for n in sizes:
        first, everything, cpu, rss, (reaper_pss, reaper_own, reapers), tables, restart = daemon_run(n, text, confined)
        print(f"N={n}: daemon first GET /tabs answer {first:.2f} s, all {n} listed {everything:.2f} s "
              f"(daemon CPU by then {cpu:.2f} s), "
              f"RSS {rss} KiB, {per_item(rss, daemon_rss_1, n):.1f} KiB per idle tab "
              f"(load {os.getloadavg()[0]:.1f})")
        if tables is not None:
            print(f"N={n}: {tables} of {n} tabs had a firewall table on their leaf once all were listed")
        if restart is not None:
            print(f"N={n}: restarted beside the tables the first run left: first answer {restart[0]:.2f} s, "
                  f"all {n} listed {restart[1]:.2f} s (load {os.getloadavg()[0]:.1f})")
            if restart[2] is not None:
                print(f"N={n}: then one cut of a tab beside {n} confined tabs answered in {restart[2]:.3f} s "
                      f"(load {os.getloadavg()[0]:.1f})")
        print(f"N={n}: {reapers} tab reapers, per idle tab PSS {reaper_pss:.1f} KiB, "
              f"private pages and page tables {reaper_own:.1f} KiB")
        ref = None if full or confined else tmux_run(n)
        if full or confined:
            continue
        if ref is None:
            print(f"N={n}: tmux reference skipped: tmux is not installed")
            continue
        took, t_rss_1, t_rss_n = ref
        print(f"N={n}: tmux {n} windows {took:.2f} s (one client per window), server RSS {t_rss_n} KiB, "
              f"{per_item(t_rss_n, t_rss_1, n):.1f} KiB per window; daemon/tmux time {everything / took:.2f}x")


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    main()
