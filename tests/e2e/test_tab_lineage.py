"""A tab's programs end with its cut and with its close however they leave
its shell, tried for real: the daemon runs in private network and mount
namespaces with no control-group hierarchy at all (a tmpfs over
/sys/fs/cgroup), with real nft and bwrap, on the bwrap path (no ambient
capability) and on the firewall path (an ambient CAP_NET_ADMIN). Every
program here reaches the peer namespace in a loop and logs each answer, so
"ended" means both gone from the process table and silent.

The namespaces are held by a process of their own, so that the daemon can be
stopped (cleanly, or with SIGKILL) and started again in them while what its
tabs left keeps running there. Needs what test_net_confinement needs."""

import os
import signal
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

from harness import PidHandle, binary_path
from test_net_confinement import AMBIENT, PEER_ADDR, PEER_PORT, REASON, NetNamespaceFixture, alive

# Reaches the peer every 0.1 s and logs each answer. Before that it leaves the
# shell the way its first argument says (more ways are the shell's own words
# around it); it writes its pid once it has.
#   plain    nothing of its own
#   daemon   double fork, new session, every descriptor closed
#   thread   a second thread forks the child that goes on, in a new session
#   reexec   double fork, new session, then runs itself again with nothing
#            of its environment but the tab's mark
REACHER = """
import os, socket, sys, threading, time
how, pid_file, log = sys.argv[1], sys.argv[2], sys.argv[3]
def leave():
    if os.fork():
        os._exit(0)
    os.setsid()
    if os.fork():
        os._exit(0)
if how == "daemon":
    leave()
    os.closerange(0, 1024)
elif how == "thread":
    def fork_here():
        if os.fork() == 0:
            os.setsid()
            reach()
        while True:
            time.sleep(60)
elif how == "reexec":
    leave()
    os.execve(sys.executable, [sys.executable, sys.argv[0], "plain", pid_file, log],
              {"_TAB_ID": os.environ["_TAB_ID"]})
def reach():
    with open(pid_file + ".tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename(pid_file + ".tmp", pid_file)
    while True:
        try:
            c = socket.create_connection(("%s", %d), 1)
            if c.recv(8):
                with open(log, "ab") as f:
                    f.write(b"x")
            c.close()
        except OSError:
            pass
        time.sleep(0.1)
if how == "thread":
    threading.Thread(target=fork_here).start()
    while True:
        time.sleep(60)
reach()
""" % (PEER_ADDR, PEER_PORT)

# The same, as a server that names itself: a double fork into a new session,
# then a process title, which overwrites the memory its environment (and so
# the tab's mark) was read from.
TITLED = """
use POSIX qw(setsid);
use Socket;
my ($pid_file, $log) = @ARGV;
exit 0 if fork;
setsid;
exit 0 if fork;
$0 = "worker";
open(my $f, ">", "$pid_file.tmp"); print $f $$; close $f; rename("$pid_file.tmp", $pid_file);
while (1) {
    socket(my $s, PF_INET, SOCK_STREAM, 0);
    if (connect($s, sockaddr_in(%d, inet_aton("%s"))) && sysread($s, my $b, 8)) {
        open(my $l, ">>", $log); print $l "x"; close $l;
    }
    close $s;
    select(undef, undef, undef, 0.1);
}
""" % (PEER_PORT, PEER_ADDR)


# Forks as fast as it can, never waiting; each child forks again and ends,
# and the orphan, in a session of its own, reaches the peer every quarter of
# a second for three seconds, then ends: one that outlived the cut would be
# heard.
FORKER = """
use POSIX qw(setsid);
use Socket;
my ($log) = @ARGV;
sub reach {
    socket(my $s, PF_INET, SOCK_STREAM, 0);
    if (connect($s, sockaddr_in(%d, inet_aton("%s")))) {
        open(my $l, ">>", $log); print $l "x"; close $l;
    }
    close $s;
}
$SIG{CHLD} = "IGNORE";  # no wait between two forks
while (1) {
    my $p = fork;
    next if !defined $p || $p;
    my $q = fork;
    POSIX::_exit(0) if !defined $q || $q;
    setsid;
    for (1 .. 12) {
        reach();
        select(undef, undef, undef, 0.25);
    }
    POSIX::_exit(0);
}
""" % (PEER_PORT, PEER_ADDR)


def process_gone(pid):
    """Gone from the process table: ended and reaped."""
    return not os.path.exists(f"/proc/{pid}")


def cmdlines_with(text):
    """The pids whose command line holds `text`."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    if text.encode() in f.read():
                        found.append(int(entry))
            except OSError:
                pass
    return found


def size(path):
    return os.path.getsize(path) if os.path.exists(path) else 0


class HeldNamespaces(NetNamespaceFixture):
    """The fixture's namespaces, held by a process of their own: the daemon
    enters them, and a new one can be started there after the first has
    stopped."""
    CGROUP = False

    def start_daemon(self, setup):
        self.holder = subprocess.Popen(["unshare", "-n", "-m", "sh", "-c", f"{setup}exec sleep 1000000"],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 10
        while self.read_text(f"/proc/{self.holder.pid}/comm").strip() != "sleep":
            if time.monotonic() > deadline or self.holder.poll() is not None:
                raise RuntimeError("the namespaces could not be prepared")
            time.sleep(0.02)
        return self.enter_daemon()

    def enter_daemon(self):
        argv = ["nsenter", "-t", str(self.holder.pid), "-n", "-m", *shlex.split(self.LAUNCHER), binary_path()]
        # Warnings reach the log the test reads.
        return subprocess.Popen(argv, env=self.home.env({"QUORVANE_LOG": "warn"}), stdin=subprocess.DEVNULL,
                                stdout=self.log_file,
                                stderr=subprocess.STDOUT, start_new_session=True, cwd=self.home.home)

    def restart(self, sig):
        self.daemon.send_signal(sig)
        self.daemon.wait(timeout=20)
        self.daemon = self.enter_daemon()
        self.wait_for(lambda: len(self.tabs()) == self.tabs_expected, timeout=20, what="the tabs back")

    def cleanup(self):
        # Whatever a failing test left in the namespaces ends with them.
        try:
            ns = os.readlink(f"/proc/{self.holder.pid}/ns/net")
        except OSError:
            ns = None
        super().cleanup()
        if ns:
            for entry in os.listdir("/proc"):
                try:
                    if entry.isdigit() and os.readlink(f"/proc/{entry}/ns/net") == ns:
                        os.kill(int(entry), signal.SIGKILL)
                except OSError:
                    pass
        self.holder.wait(timeout=10)

    # The programs a test starts in a tab.

    def program_file(self, name, text):
        path = os.path.join(self.home.root, name)
        if not os.path.exists(path):
            with open(path, "w") as f:
                f.write(text)
        return path

    def start_in_tab(self, index, words, where=None):
        """Types `words` into the tab, with {pid} and {log} naming a fresh pid
        file and log (in `where`, else the test's folder); returns (pid, log)
        once the program has written its pid and been answered by the peer."""
        tag = uuid.uuid4().hex[:8]
        pid_file = os.path.join(where or self.home.root, f"pid-{tag}")
        log = os.path.join(where or self.home.root, f"log-{tag}")
        self.api("POST", f"/tabs/{index}/input", words.format(pid=pid_file, log=log) + "\n")
        pid = int(self.wait_for(lambda: self.read_text(pid_file).strip(), timeout=20, what=f"the pid of {words}"))
        self.leftovers.append(PidHandle(pid))
        self.wait_for(lambda: size(log) > 0, timeout=20, what=f"an answer from the peer for {words}")
        return pid, log

    def reacher(self, how):
        return f"{sys.executable} {self.program_file('reacher.py', REACHER)} {how} {{pid}} {{log}}"

    def titled(self):
        return f"perl {self.program_file('titled.pl', TITLED)} {{pid}} {{log}}"

    def new_shell_answers(self, index):
        """A round trip through the tab's shell: once it answers, a respawn
        queued before has been applied."""
        self.in_tab(index, "print(1)")

    def assert_silent_and_gone(self, started, what):
        self.wait_for(lambda: all(process_gone(pid) for pid, _ in started), timeout=30, what=what)
        sizes = [size(log) for _, log in started]
        time.sleep(1.0)
        self.assertEqual([size(log) for _, log in started], sizes, "nothing reaches the peer any more")

    def zombies_below_daemon(self):
        below, zombies = {self.daemon.pid}, []
        grew = True
        while grew:
            grew = False
            for entry in os.listdir("/proc"):
                if not entry.isdigit() or int(entry) in below:
                    continue
                try:
                    with open(f"/proc/{entry}/stat") as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                if int(fields[1]) in below:
                    below.add(int(entry))
                    grew = True
                    if fields[0] == "Z":
                        zombies.append(int(entry))
        return zombies

    def assert_clean(self):
        log = self.log()
        self.assertNotIn("could not be ended", log)
        # Helpers the daemon waits for still get their exit status.
        self.assertNotIn("No child processes", log)
        # Nothing below the daemon stays a zombie. A process that has just
        # ended is one until its parent reaps it, which on a loaded machine
        # may take a while: what is looked for is one that stays.
        deadline = time.monotonic() + 30
        while (zombies := self.zombies_below_daemon()) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(zombies, [], "no zombie below the daemon stays unreaped")


class LineageCases:
    """The same cases on both paths."""
    tabs_expected = 1

    def escapes(self):
        """Ways out of the shell that a tab's program may take, as shell words."""
        kinds = {
            "setsid": f"setsid {self.reacher('plain')} > /dev/null 2>&1 < /dev/null &",
            "double fork": f"({self.reacher('plain')} > /dev/null 2>&1 < /dev/null &)",
            "nohup": f"nohup {self.reacher('plain')} > /dev/null 2>&1 < /dev/null &",
            "disown": f"{self.reacher('plain')} > /dev/null 2>&1 < /dev/null & disown",
            "daemon closing every descriptor": f"{self.reacher('daemon')}",
            "setsid script": f"setsid script -qfc '{self.reacher('plain')}' /dev/null > /dev/null 2>&1 < /dev/null &",
            "re-exec keeping _TAB_ID": f"{self.reacher('reexec')}",
            "fork from a second thread": f"{self.reacher('thread')} > /dev/null 2>&1 < /dev/null &",
            "process title": self.titled(),
        }
        if shutil.which("tmux"):
            sock = f"qv-{uuid.uuid4().hex[:8]}"
            kinds["tmux new -d"] = (f"TMUX_TMPDIR={self.home.root} tmux -L {sock} -f /dev/null "
                                    f"new -d '{self.reacher('plain')}'")
        return kinds

    def start_escapes(self, index):
        started = []
        for kind, words in self.escapes().items():
            with self.subTest(kind=kind):
                started.append(self.start_in_tab(index, words))
        return started

    def test_every_way_out_of_the_shell_ends_with_the_cut_and_with_the_close(self):
        tid = self.tabs()[0]["id"]
        started = self.start_escapes(0)
        titled = started[list(self.escapes()).index("process title")][0]
        with open(f"/proc/{titled}/environ", "rb") as f:
            self.assertNotIn(b"_TAB_ID=", f.read(), "the process title wiped the tab's mark")
        self.assertEqual(self.api("POST", f"/tabs/by-id/{tid}/net", {"disabled": True}), (200, {"net_disabled": True}))
        self.new_shell_answers(0)
        self.assert_silent_and_gone(started, "every program started before the cut to end")
        self.assertTrue(self.tabs()[0].get("net_disabled"))
        self.assertFalse(self.reaches_peer(), "a cut tab reaches nothing")

        self.assertEqual(self.api("POST", "/tabs", {})[0], 200)
        self.wait_for(lambda: len(self.tabs()) == 2, what="the second tab")
        started = self.start_escapes(1)
        self.assertEqual(self.api("DELETE", "/tabs/1")[0], 200)
        self.wait_for(lambda: len(self.tabs()) == 1, what="the close")
        self.assert_silent_and_gone(started, "every program of the closed tab to end")
        self.assert_clean()

    def test_programs_forking_as_fast_as_they_can_reach_nothing_after_the_cut(self):
        tid = self.tabs()[0]["id"]
        forker = self.program_file("forker.pl", FORKER)
        tag = uuid.uuid4().hex[:8]
        logs = [os.path.join(self.home.root, f"fork-{tag}-{i}") for i in range(4)]
        for log in logs:
            self.api("POST", "/tabs/0/input", f"perl {forker} {log} > /dev/null 2>&1 < /dev/null &\n")
        self.wait_for(lambda: all(size(log) > 20 for log in logs), timeout=30, what="the forkers reaching the peer")
        self.assertEqual(self.api("POST", f"/tabs/by-id/{tid}/net", {"disabled": True}), (200, {"net_disabled": True}))
        self.new_shell_answers(0)
        sizes = [size(log) for log in logs]
        time.sleep(1.5)
        left = cmdlines_with(f"fork-{tag}")
        described = [(pid, self.read_text(f"/proc/{pid}/stat").rsplit(")", 1)[-1][:12]) for pid in left]
        self.assertEqual([size(log) for log in logs], sizes,
                         f"nothing reaches the peer after the cut; left: {described}\n{self.log()[-3000:]}")
        self.assertEqual(left, [], "nothing of the forkers is left")
        self.assertTrue(self.tabs()[0].get("net_disabled"))
        self.assert_clean()

    def test_what_a_tab_left_before_a_restart_ends_with_its_cut(self):
        tid = self.tabs()[0]["id"]
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(stop=signal.Signals(sig).name):
                self.assertEqual(self.api("POST", f"/tabs/by-id/{tid}/net", {"disabled": False})[0], 200)
                self.wait_for(lambda: not self.tabs()[0].get("net_disabled"), what="the network back")
                self.new_shell_answers(0)
                started = [self.start_in_tab(0, f"setsid {self.reacher('plain')} > /dev/null 2>&1 < /dev/null &"),
                           self.start_in_tab(0, f"{self.reacher('daemon')}"),
                           self.start_in_tab(0, self.titled())]
                self.restart(sig)
                # A stop leaves the tabs' background programs running.
                sizes = [size(log) for _, log in started]
                self.wait_for(lambda: all(size(log) > s for (_, log), s in zip(started, sizes)), timeout=20,
                              what="the programs still reaching the peer after the restart")
                self.assertEqual(self.api("POST", f"/tabs/by-id/{tid}/net", {"disabled": True}),
                                 (200, {"net_disabled": True}))
                self.new_shell_answers(0)
                self.assert_silent_and_gone(started, "the programs left before the restart to end with the cut")
                self.assertTrue(self.tabs()[0].get("net_disabled"))
                self.assert_clean()


class UnendableCases:
    """A program the daemon may not signal: the daemon runs without the
    capability to signal other users' processes (as an ordinary user would
    be), and the tab starts a program that runs as another user (as a
    set-user-ID program that becomes root would)."""

    def survivor_warnings(self, pid):
        """How often the daemon's log has named `pid` as a process it could
        not end."""
        return self.log().count(f"process {pid} of tab ")

    def test_a_program_the_daemon_cannot_end_keeps_its_tab_uncut_through_a_retried_cut_and_is_named_at_close(self):
        self.assertEqual(self.api("POST", "/tabs", {})[0], 200)
        self.wait_for(lambda: len(self.tabs()) == 2, what="the second tab")
        tid = self.tabs()[1]["id"]
        # Where the other user can read its program and write its pid and log.
        shared = tempfile.mkdtemp(prefix="qv-e2e-other-")
        self.addCleanup(shutil.rmtree, shared, True)
        os.chmod(shared, 0o777)
        script = os.path.join(shared, "reacher.py")
        with open(script, "w") as f:
            f.write(REACHER)
        os.chmod(script, 0o644)
        pid, log = self.start_in_tab(
            1, f"setpriv --reuid=65534 --regid=65534 --clear-groups {sys.executable} {script} plain {{pid}} {{log}} "
               f"> /dev/null 2>&1 < /dev/null &", where=shared)

        # A cut through the API, a cut through net-off and an allowlist:
        # each refused, its client told why, and the tab list polled every
        # 0.1 s meanwhile never shows it made.
        cli = [binary_path()]
        changes = [
            ("cut", lambda: self.api("POST", f"/tabs/by-id/{tid}/net", {"disabled": True})),
            ("net-off", lambda: self.in_daemon_ns(*cli, "net-off", "1", env=self.home.env())),
            ("allowlist", lambda: self.api("POST", f"/tabs/by-id/{tid}/net-allow", {"cidrs": [f"{PEER_ADDR}/32"]})),
        ]
        for attempt, (what, change) in enumerate(changes, 1):
            with self.subTest(change=what):
                answer, shown = self.polling_tabs(change)
                if what == "net-off":
                    self.assertEqual(answer.returncode, 1, answer)
                    self.assertEqual(answer.stdout, b"")
                    self.assertIn(b"net-off: not changed: some of the tab's processes could not be ended",
                                  answer.stderr)
                    self.assertIn(b"(http status 409)", answer.stderr)
                else:
                    status, body = answer
                    self.assertEqual(status, 409, body)
                    self.assertIn("some of the tab's processes could not be ended", body["error"])
                self.assertTrue(shown, "the tab list was read during the change")
                self.assertEqual([t for t in shown if t.get("net_disabled") or t.get("net_allow_cidrs")], [],
                                 "a refused change is never shown as made")
                self.assertEqual(self.survivor_warnings(pid), attempt, "a warning naming the program")
                self.new_shell_answers(1)
                self.assertTrue(alive(pid))
                before = size(log)
                self.wait_for(lambda: size(log) > before, timeout=20, what="the program still reaching the peer")

        self.assertEqual(self.api("DELETE", "/tabs/1")[0], 200)
        self.wait_for(lambda: len(self.tabs()) == 1, what="the close")
        self.wait_for(lambda: self.survivor_warnings(pid) == len(changes) + 1, timeout=30,
                      what="the close naming the program it could not end")

    def polling_tabs(self, change):
        """Runs `change` while another thread reads the tab list every 0.1 s;
        returns its answer and the second tab's records as read."""
        shown, done = [], threading.Event()

        def poll():
            while not done.is_set():
                tabs = self.tabs()
                if len(tabs) > 1:
                    shown.append(tabs[1])
                time.sleep(0.1)
        poller = threading.Thread(target=poll)
        poller.start()
        try:
            answer = change()
        finally:
            done.set()
            poller.join()
        shown.extend(self.tabs()[1:2])
        return answer, shown


@unittest.skipIf(REASON, REASON or "")
class UnendableBwrapPathTest(UnendableCases, HeldNamespaces):
    """The bwrap path, without the capability to signal other users."""
    LAUNCHER = "setpriv --bounding-set=-kill "


@unittest.skipIf(REASON, REASON or "")
class UnendableFirewallPathTest(UnendableCases, HeldNamespaces):
    """The firewall path, without the capability to signal other users."""
    LAUNCHER = "setpriv --bounding-set=-kill --inh-caps=+net_admin --ambient-caps=+net_admin "


@unittest.skipIf(REASON, REASON or "")
class BwrapPathTest(LineageCases, HeldNamespaces):
    """Without ambient capabilities a cut tab runs in an empty network
    namespace."""


@unittest.skipIf(REASON, REASON or "")
class FirewallPathTest(LineageCases, HeldNamespaces):
    """With an ambient capability the daemon loads firewall tables; without a
    control group a cut tab is still put into an empty network namespace."""
    LAUNCHER = AMBIENT


if __name__ == "__main__":
    unittest.main()
