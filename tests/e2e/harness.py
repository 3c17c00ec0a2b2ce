"""Starts the real quorvane-headless binary in a throw-away home and talks to it.

Every daemon gets a temporary HOME and XDG directories, free loopback ports
written into its preferences, and is stopped (SIGTERM, then SIGKILL) when the
test ends. Nothing outside the temporary directory is touched.

Whatever happens to the test, nothing the harness starts outlives its
process: what a test has not stopped is stopped when the interpreter exits
or is told to end (SIGTERM, SIGHUP), and a process killed outright (a
runner's timeout) takes its daemons with it through the kernel's
parent-death signal.
"""

import atexit
import http.client
import http.server
import json
import os
import random
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import unittest

# What this process started and has not ended (or removed) yet: each with
# what ends it and where it was started. Only the process that imported the
# harness ends them, never a child forked from it. Reentrant: the signal
# handler below may run while the main thread holds it.
_OWNER = os.getpid()
_LIVE_LOCK = threading.RLock()
_LIVE = {}


def _track(key, end):
    with _LIVE_LOCK:
        _LIVE[key] = (end, "".join(traceback.format_stack()[:-2]))


def _untrack(key):
    with _LIVE_LOCK:
        _LIVE.pop(key, None)


def _left_behind(key):
    """What a test left behind in `key`, or None when it is already over."""
    if isinstance(key, subprocess.Popen):
        return f"process {key.pid} ({' '.join(map(str, key.args))})" if key.poll() is None else None
    if isinstance(key, Daemon):
        running = key.proc is not None and key.proc.poll() is None
        return f"daemon {key.proc.pid} in {key.home.root}" if running else None
    if isinstance(key, Home):
        return f"home {key.root}" if os.path.exists(key.root) else None
    return None


def end_everything_left():
    """Ends every process and removes every home this process started and
    has not ended or removed yet; says on stderr what a test left behind and
    where it was started."""
    if os.getpid() != _OWNER:
        return
    with _LIVE_LOCK:
        left = list(_LIVE.items())
        _LIVE.clear()
    for key, (end, started_at) in left:
        what = _left_behind(key)
        if what:
            sys.stderr.write(f"harness: {what} was left behind; started at\n{started_at}")
        try:
            end()
        except Exception as e:  # the next one is ended all the same
            sys.stderr.write(f"harness: could not end {key!r}: {e}\n")


atexit.register(end_everything_left)


def _end_and_die(sig, _frame):
    end_everything_left()
    signal.signal(sig, signal.SIG_DFL)
    os.kill(os.getpid(), sig)


if threading.current_thread() is threading.main_thread():
    for _sig in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(_sig) == signal.SIG_DFL:
            signal.signal(_sig, _end_and_die)


def _death_signal_words():
    """Words that make the command after them receive SIGTERM when this
    process dies, however it dies (the kernel's parent-death signal, kept
    across exec): empty where setpriv cannot set it."""
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        return ()
    words = (setpriv, "--pdeathsig", "TERM")
    try:
        probe = subprocess.run([*words, shutil.which("true") or "/bin/true"], capture_output=True, timeout=20)
    except (OSError, subprocess.TimeoutExpired):
        return ()
    return words if probe.returncode == 0 else ()


DEATH_SIGNAL = _death_signal_words()


def end_process(proc, group=False):
    """Ends `proc` (SIGTERM, then SIGKILL after 10 s), with its whole process
    group when `group` (it was started in a session of its own)."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(proc.pid, signal.SIGKILL) if group else proc.kill()
            except ProcessLookupError:
                pass
            proc.wait()


def _popen_bound_to_us(argv, **kw):
    """subprocess.Popen of `argv` with the parent-death signal set. The
    kernel sends it when the thread that started the process ends, so only
    the main thread sets it."""
    words = DEATH_SIGNAL if threading.current_thread() is threading.main_thread() else ()
    return subprocess.Popen([*words, *argv], **kw)


def spawn(argv, **kw):
    """subprocess.Popen of `argv` for a process that must not outlive this
    one (a daemon, a peer, a client that runs until ended): it gets the
    parent-death signal and is ended at exit if the test has not ended it."""
    proc = _popen_bound_to_us(argv, **kw)
    _track(proc, lambda: end_process(proc, group=kw.get("start_new_session", False)))
    return proc


def binary_path():
    path = os.environ.get("QV_BINARY")
    if not path:
        raise RuntimeError("QV_BINARY is not set")
    return path


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(w) for w in f.read().split())
        return low, high
    except (OSError, ValueError):
        return 32768, 60999


_PORT_FLOOR = 10000


def _port_is_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def free_port():
    """A loopback port that is free now. Drawn below the kernel's ephemeral
    range, where no outgoing connection of a parallel test takes its source
    port; another test may still draw the same one before the daemon binds
    it, which Daemon.wait_ready answers with a start on new ports."""
    low, _ = _ephemeral_range()
    if low - _PORT_FLOOR >= 1000:
        for _ in range(200):
            port = random.randrange(_PORT_FLOOR, low)
            if _port_is_free(port):
                return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tls_context(alpn=None, cert=None, key=None):
    """A client TLS context that takes the daemon's self-signed certificate,
    offering the ALPN protocols `alpn` and, with `cert`, a client
    certificate."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if alpn:
        ctx.set_alpn_protocols(alpn)
    if cert:
        ctx.load_cert_chain(cert, key)
    return ctx


class RefusedPort:
    """A loopback port that nothing can take while this object lives and that
    refuses every connection: bound, never listening. For a URL that must
    stay down for the whole test."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()


class LoopbackHttpServer:
    """`handler` (an http.server request handler class) served on a free
    loopback port by a thread of its own until stop()."""

    def __init__(self, handler):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def ssh_agents_under(places):
    """Pids of the running ssh-agent processes whose command line names a
    path below one of `places`."""
    roots = [os.path.join(p, "").encode() for p in places]
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        # The name first: reading a command line waits on its process's
        # memory map, which a process stuck on a hung mount (another test's)
        # may hold for ever; only an ssh-agent's is read.
        try:
            with open(f"/proc/{entry}/comm", "rb") as f:
                if f.read().strip() != b"ssh-agent":
                    continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if words and os.path.basename(words[0]) == b"ssh-agent" and any(
                w.startswith(r) for w in words[1:] for r in roots):
            pids.append(int(entry))
    return pids


class Home:
    """A temporary HOME with XDG config and state directories."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="qv-e2e-")
        self.home = os.path.join(self.root, "home")
        self.config = os.path.join(self.root, "config")
        self.state = os.path.join(self.root, "state")
        for d in (self.home, self.config, self.state):
            os.makedirs(d, mode=0o700)
        _track(self, self.cleanup)

    @property
    def state_dir(self):
        return os.path.join(self.state, "quorvane")

    @property
    def config_dir(self):
        return os.path.join(self.config, "quorvane")

    def env(self, extra=None):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_CONFIG_HOME": self.config,
            "XDG_STATE_HOME": self.state,
            "SHELL": "/bin/sh",
            "LANG": "C.UTF-8",
        }
        if extra:
            env.update(extra)
        return env

    def write_preferences(self, prefs):
        os.makedirs(self.config_dir, exist_ok=True)
        with open(os.path.join(self.config_dir, "preferences.json"), "w") as f:
            json.dump(prefs, f, indent=2)

    def write_saved_tabs(self, doc):
        """Writes `doc` as the saved tabs (tabs.json) a daemon of this home
        starts with."""
        saved = os.path.join(self.home, ".local", "quorvane")
        os.makedirs(saved, exist_ok=True)
        with open(os.path.join(saved, "tabs.json"), "w") as f:
            json.dump(doc, f)

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)
        _untrack(self)


# How long one client command may take: a bound, never a measure. A
# sanitizer build on a machine loaded far beyond its cores takes many times
# longer than a plain build on an idle one.
CLI_BOUND = 180


def sanitized(pid):
    """True when the process runs with AddressSanitizer's runtime, whose
    quarantine keeps freed memory resident: its RSS tells nothing of what
    the daemon gives back."""
    try:
        with open(f"/proc/{pid}/maps") as f:
            return any("libasan" in line for line in f)
    except OSError:
        return False


def run_cli(home, *args, env=None, timeout=CLI_BOUND, input_bytes=None):
    """Runs one client command; returns (code, stdout text, stderr text)."""
    proc = subprocess.run(
        [binary_path(), *args],
        env=home.env(env),
        input=input_bytes,
        capture_output=True,
        timeout=timeout,
    )
    return proc.returncode, proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace")


def alive(pid):
    """True while `pid` is a process that has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class PidHandle:
    """One process, held by a handle taken while it runs (a pidfd). A test
    that signals a process it learned of earlier does it through this: a
    plain pid may name another test's process by then, since the numbers of
    a busy machine come round within seconds (pid_max is often 32768)."""

    def __init__(self, pid):
        self.pid = pid
        try:
            self._fd = os.pidfd_open(pid)
        except OSError:
            self._fd = None  # already ended and reaped

    def signal(self, sig=signal.SIGKILL):
        """Sends `sig` while the process has not been reaped; whether it was
        sent."""
        if self._fd is None:
            return False
        try:
            signal.pidfd_send_signal(self._fd, sig)
            return True
        except ProcessLookupError:
            return False

    def running(self):
        """Whether the process has not ended (a zombie has)."""
        if self._fd is None:
            return False
        return not select.select([self._fd], [], [], 0)[0]

    def close(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def __del__(self):
        self.close()


def rss_bytes(pid):
    """Resident memory of process `pid` in bytes (0 once it is gone)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def _hide_nft_wrapper():
    """As root, a daemon runs in a private mount namespace with a device over
    the nft program: it shares the host's network namespace, and its tabs'
    firewall tables must never reach the host's ruleset (nor its counter
    reads wait on it). Elsewhere nft cannot change anything anyway."""
    unshare, mount = shutil.which("unshare"), shutil.which("mount")
    if os.geteuid() != 0 or unshare is None or mount is None:
        return ()
    # Absolute paths: a test may hand the daemon a PATH without them.
    script = ('for p in /usr/sbin/nft /sbin/nft /usr/bin/nft; do '
              f'if [ -f "$p" ]; then {mount} --bind /dev/null "$p" || exit 1; fi; done; exec "$0" "$@"')
    wrapper = (unshare, "-m", "/bin/sh", "-c", script)
    # Some roots allow no private mount namespace (a container without
    # CAP_SYS_ADMIN, a chroot whose root is not a mount point): there the
    # daemon runs unwrapped and removes the tables it made itself.
    true = shutil.which("true") or "/bin/true"
    try:
        probe = subprocess.run([*wrapper, true], capture_output=True, timeout=20)
    except (OSError, subprocess.TimeoutExpired):
        return ()
    return wrapper if probe.returncode == 0 else ()


HIDE_NFT = _hide_nft_wrapper()


def namespace_refusal(*flags):
    """None when `unshare` with these flags (and a private mount
    propagation) runs here, else the reason it does not: a container without
    CAP_SYS_ADMIN, a chroot whose root is not a mount point."""
    if shutil.which("unshare") is None:
        return "no unshare here"
    try:
        probe = subprocess.run(["unshare", *flags, "--propagation", "private", "true"],
                               capture_output=True, timeout=20)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"unshare: {e}"
    if probe.returncode == 0:
        return None
    return "no private namespace here: " + probe.stderr.decode(errors="replace").strip()


# The listeners' ports when the preferences name none.
# A host with a network, for tests that run inside a private network
# namespace: one interface out (a documentation address) and a default
# route through it, so this host's outbound address is not 127.0.0.1.
OUTBOUND = "192.0.2.2"
NAMESPACE_SETUP = (
    "ip link set lo up && ip link add qv0 type veth peer name qv1 && "
    f"ip addr add {OUTBOUND}/24 dev qv0 && ip link set qv1 up && ip link set qv0 up && "
    "ip route add default via 192.0.2.1 dev qv0"
)


def namespace_words():
    """A new network namespace; an ordinary user gets one inside a user
    namespace of its own, where it may set up interfaces."""
    return ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-r", "-n"]


def read_text(path):
    """A file's text, or "" while it does not exist yet."""
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def run_in_namespace(case, module, class_name, flag, cwd):
    """Runs `module.class_name` in a private network namespace set up by
    NAMESPACE_SETUP, with `flag` set in its environment; skips `case` with the
    reason where this host cannot make one. Returns the run's report."""
    missing = [tool for tool in ("unshare", "ip") if shutil.which(tool) is None]
    if missing:
        case.skipTest("needs " + " and ".join(missing))
    probe = subprocess.run([*namespace_words(), "sh", "-c", NAMESPACE_SETUP], capture_output=True, timeout=30)
    if probe.returncode != 0:
        case.skipTest("no network namespace with an interface here: " + probe.stderr.decode(errors="replace"))
    inner = f"{NAMESPACE_SETUP} && exec {sys.executable} -m unittest -v {module}.{class_name}"
    proc = subprocess.run([*namespace_words(), "sh", "-c", inner], capture_output=True, timeout=280, cwd=cwd,
                          env={**os.environ, flag: "1"})
    report = proc.stderr.decode(errors="replace")
    case.assertEqual(proc.returncode, 0, report)
    return report


def open_link(link):
    """The answer to a GET of a split URL when it is 200, else None (also
    when nothing listens there)."""
    conn = http.client.HTTPConnection(link.hostname, link.port, timeout=10)
    try:
        conn.request("GET", f"{link.path}?{link.query}")
        resp = conn.getresponse()
        resp.read()
        return resp if resp.status == 200 else None
    except OSError:
        return None
    finally:
        conn.close()


def outbound_address():
    """This host's address for outbound IPv4 traffic (no packet is sent)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.connect(("8.8.8.8", 80))
        return s.getsockname()[0]


DEFAULT_PORT = 7890
DEFAULT_TLS_PORT = 7891
# How many times a daemon start is tried on new ports when another process
# took a drawn port before the daemon bound it.
BIND_ATTEMPTS = 5
# How long a start may take to answer: a bound, never a measure. A daemon
# that cannot start exits, which is seen at once; one that is merely slow
# (a machine loaded far beyond its cores) is waited for.
READY_BOUND = 120
# After the plain listener is up, how long to wait for the TLS listener to
# bind or give up.
TLS_SETTLE_SECONDS = 5
_TLS_SETUP_FAILED = re.compile(r"ERROR\s+\S+\] API/TLS: ")


def tcp_sockets(port, state):
    """Inodes of the IPv4 and IPv6 TCP sockets whose local port is `port` and
    whose state is `state`, as /proc/net/tcp writes it ("0A" listening, "01"
    established): one entry per socket, since connections not yet accepted
    all show inode 0."""
    inodes = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == state and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        inodes.append(fields[9])
        except (OSError, StopIteration, IndexError, ValueError):
            continue
    return inodes


def _listening_inodes(port):
    """Inodes of the loopback/any-address sockets listening on `port`."""
    return tcp_sockets(port, "0A")


def owns_listener(pid, port):
    """True when process `pid` holds a socket listening on `port` (any
    listener counts where the process's descriptors cannot be read)."""
    inodes = _listening_inodes(port)
    if not inodes:
        return False
    try:
        names = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return True
    for name in names:
        try:
            link = os.readlink(f"/proc/{pid}/fd/{name}")
        except OSError:
            continue
        if link.startswith("socket:[") and link[8:-1] in inodes:
            return True
    return False


class Daemon:
    """One running daemon on free loopback ports."""

    def __init__(self, home=None, args=(), prefs=None, env=None, wrapper=(), default_listeners=False,
                 listen="127.0.0.1", ports=None):
        self.home = home or Home()
        self.own_home = home is None
        self.args = args
        self.prefs = prefs
        self.env = env
        # `default_listeners`: the preferences name no listener address, so
        # the daemon binds its defaults (127.0.0.1:7890, 0.0.0.0:7891). Only
        # where nothing else can hold those ports: a private network
        # namespace.
        self.default_listeners = default_listeners
        # `listen`: the address the plain listener binds, with a drawn port
        # (an IPv6 one without brackets); the TLS one keeps 127.0.0.1.
        self.listen = listen
        # `ports`: the (plain, TLS) ports of an earlier daemon to take again,
        # so that a client left open reconnects to the same address.
        self.ports = ports
        # `wrapper`: words run in front of the binary, which they must exec
        # (so that the process is the daemon itself).
        self.wrapper = wrapper or HIDE_NFT
        self.token = None
        self.log_file = None
        self.proc = None
        self.stopped = False
        _track(self, self.stop)
        # The home as the test prepared it, put back before a start on new
        # ports so the second start sees what the first one saw.
        self.prepared = tempfile.mkdtemp(prefix="qv-e2e-prepared-")
        try:
            for d in self._home_dirs():
                shutil.copytree(d, os.path.join(self.prepared, os.path.basename(d)), symlinks=True)
        except (OSError, shutil.Error):
            # Something there cannot be copied (a socket): a second start
            # then takes the home as the first one left it.
            shutil.rmtree(self.prepared, ignore_errors=True)
            self.prepared = None
        self._spawn()

    def _home_dirs(self):
        return (self.home.home, self.home.config, self.home.state)

    def _spawn(self):
        if self.default_listeners:
            self.port, self.tls_port = DEFAULT_PORT, DEFAULT_TLS_PORT
            p = {}
        else:
            if self.ports:
                self.port, self.tls_port = self.ports
                self.ports = None  # a port taken meanwhile: new ones next time
            else:
                self.port = free_port()
                self.tls_port = free_port()
                while self.tls_port == self.port:
                    self.tls_port = free_port()
            p = {"api_addr": self._plain_addr(), "api_tls_addr": f"127.0.0.1:{self.tls_port}"}
        if self.prefs:
            p.update(self.prefs)
        # Only ports the harness drew can be drawn again.
        self.own_plain = p.get("api_addr") == self._plain_addr()
        self.own_tls = p.get("api_tls_addr") == f"127.0.0.1:{self.tls_port}"
        if p:
            self.home.write_preferences(p)
        self.log_path = os.path.join(self.home.root, f"daemon-{self.port}.log")
        self.log_file = open(self.log_path, "wb")
        self.proc = _popen_bound_to_us(
            [*self.wrapper, binary_path(), *self.args],
            env=self.home.env(self.env),
            stdin=subprocess.DEVNULL,
            stdout=self.log_file,
            stderr=subprocess.STDOUT,
            start_new_session=True,
            # Tabs start in the daemon's directory: keep them out of the tree.
            cwd=self.home.home,
        )

    def _respawn(self):
        """Ends this start at once (no shutdown writes) and starts again on
        new ports in the home as the test prepared it."""
        self._kill()
        self.log_file.close()
        if self.prepared:
            for d in self._home_dirs():
                # What the removal leaves (a file it may not delete) is
                # copied over.
                shutil.rmtree(d, ignore_errors=True)
                shutil.copytree(os.path.join(self.prepared, os.path.basename(d)), d, symlinks=True,
                                dirs_exist_ok=True)
        self._spawn()

    def _drop_prepared(self):
        if self.prepared:
            shutil.rmtree(self.prepared, ignore_errors=True)
            self.prepared = None

    def _kill(self):
        if self.proc.returncode is None:
            self._kill_group()
            self.proc.wait()
        self._end_ssh_agents()

    def _kill_group(self):
        """SIGKILL to the daemon's process group (its own session). Only
        while the daemon has not been reaped, or right after this harness
        reaped it: later, its number may be another process's group."""
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def _end_ssh_agents(self):
        """A daemon killed outright leaves its tabs' SSH agents running, each
        in a session of its own: those whose socket lies in this daemon's
        home or runtime directory are ended."""
        places = [self.home.root]
        runtime = (self.env or {}).get("XDG_RUNTIME_DIR")
        if runtime:
            places.append(runtime)
        for pid in ssh_agents_under(places):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass

    def _plain_addr(self):
        host = f"[{self.listen}]" if ":" in self.listen else self.listen
        return f"{host}:{self.port}"

    def _taken_port(self, log):
        """The bind-failure line of a drawn port that another process took."""
        for own, addr in ((self.own_plain, self._plain_addr()), (self.own_tls, f"127.0.0.1:{self.tls_port}")):
            needle = f"API: failed to bind {addr}: "
            if own and needle in log:
                return log[log.index(needle):].splitlines()[0]
        return None

    @property
    def host(self):
        """Where a client on this host reaches the plain listener: loopback's
        127.0.0.1 for all interfaces, else the address it binds."""
        if self.default_listeners or self.listen in ("0.0.0.0", "::"):
            return "127.0.0.1"
        return self.listen

    @property
    def url(self):
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"http://{host}:{self.port}"

    def wait_ready(self, timeout=READY_BOUND):
        """Waits until the plain listener answers and the TLS listener is
        bound (or its setup failed, which the log says). A drawn port that
        another process took before the daemon bound it shows as the
        daemon's bind-failure line; the daemon is then started again on new
        ports."""
        try:
            taken = []
            for _ in range(BIND_ATTEMPTS):
                line = self._wait_bound(timeout)
                if line is None:
                    self._drop_prepared()
                    return self
                taken.append(line)
                self._respawn()
            raise RuntimeError(f"no free ports after {BIND_ATTEMPTS} starts: {taken}")
        except BaseException:
            # The caller gets no daemon to stop (`Daemon(...).wait_ready()`
            # in a setUp that now fails): this start ends here. The log and
            # the home stay for the caller to read until stop().
            self._end()
            raise

    def _wait_bound(self, timeout):
        url_file = os.path.join(self.home.state_dir, "api.url")
        token_file = os.path.join(self.home.state_dir, "api.token")
        deadline = time.monotonic() + timeout
        tls_deadline = None
        while time.monotonic() < deadline:
            log = self.log()
            taken = self._taken_port(log)
            if taken:
                return taken
            if self.proc.poll() is not None:
                self._kill_group()
                raise RuntimeError(f"daemon exited with {self.proc.returncode}:\n{log}")
            if tls_deadline is None and self._plain_ready(url_file, token_file):
                tls_deadline = time.monotonic() + TLS_SETTLE_SECONDS
            if tls_deadline is not None:
                if (not self.own_tls or _TLS_SETUP_FAILED.search(log) or owns_listener(self.proc.pid, self.tls_port)
                        or time.monotonic() >= tls_deadline):
                    return None
            time.sleep(0.05)
        raise RuntimeError(f"daemon not ready after {timeout}s:\n{self.log()}")

    def _plain_ready(self, url_file, token_file):
        if not (os.path.exists(url_file) and os.path.exists(token_file)):
            return False
        if self.own_plain:
            # api.url may still name an earlier daemon of the same home.
            try:
                with open(url_file) as f:
                    if f.read().strip() != self.url:
                        return False
            except OSError:
                return False
        with open(token_file) as f:
            self.token = f.read().strip()
        if not self.token:
            return False
        try:
            with socket.create_connection((self.host, self.port), timeout=1):
                return True
        except OSError:
            return False

    def request(self, method, path, body=None, headers=None, token=True, timeout=10, tls=False):
        """Returns (status, headers dict with lower-case names, body bytes).
        `token`: True for the master token, a text for that token, false for
        none. With `tls`, the request goes to the TLS listener in HTTP/1.1."""
        if tls:
            conn = http.client.HTTPSConnection("127.0.0.1", self.tls_port, timeout=timeout,
                                               context=tls_context(["http/1.1"]))
        else:
            conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        h = dict(headers or {})
        if token:
            h["Authorization"] = f"Bearer {self.token if token is True else token}"
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            h.setdefault("Content-Type", "application/json")
        elif isinstance(body, str):
            body = body.encode()
        try:
            conn.request(method, path, body=body, headers=h)
            resp = conn.getresponse()
            data = resp.read()
            hdrs = {k.lower(): v for k, v in resp.getheaders()}
        finally:
            # Also when the client gives up first (its timeout).
            conn.close()
        return resp.status, hdrs, data

    def json(self, method, path, body=None, **kw):
        status, _, data = self.request(method, path, body=body, **kw)
        return status, json.loads(data) if data else None

    def cli(self, *args, env=None, timeout=CLI_BOUND):
        return run_cli(self.home, *args, env=env, timeout=timeout)

    def log(self):
        if not self.log_file.closed:
            self.log_file.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait_exit(self, timeout=10):
        reaped_before = self.proc.returncode is not None
        code = self.proc.wait(timeout=timeout)
        if not reaped_before:
            self._kill_group()
        return code

    def _end(self):
        """Ends the running start: SIGTERM, then SIGKILL after 10 s."""
        if self.proc is None or self.proc.returncode is not None:
            # Reaped before (its group ended then, where this harness reaped
            # it): nothing of it to end now.
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._kill()
        # Tabs run in their own sessions; make sure none outlives the test.
        self._kill_group()

    def stop(self):
        """Ends the daemon and removes what the harness made for it; a
        second call does nothing."""
        if self.stopped:
            return
        self.stopped = True
        try:
            self._end()
        finally:
            _untrack(self)
            if self.log_file:
                self.log_file.close()
            self._drop_prepared()
            if self.own_home:
                self.home.cleanup()


class ClientOnPty:
    """A client command with a pseudo-terminal as its stdin and stdout and a
    pipe for its stderr; a `with` block ends it and closes both ends.
    `before`: the terminal's settings before the command started."""

    def __init__(self, home, *args):
        import pty
        import termios
        self.master, self.slave = pty.openpty()
        self.before = termios.tcgetattr(self.slave)
        self.proc = spawn([binary_path(), *args], env=home.env(), stdin=self.slave, stdout=self.slave,
                          stderr=subprocess.PIPE)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()
        os.close(self.master)
        os.close(self.slave)
        return False


# Polls `predicate` every `interval` seconds until it gives a true value,
# which is returned; past `timeout` seconds it fails, with the last value and
# `log()` (a daemon's log) in the message.
def wait_until(predicate, timeout, what, log=lambda: "", interval=0.05):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = predicate()
        if last:
            return last
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}; last value: {last!r}\n--- daemon log ---\n{log()}")


UUID_V4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")


def new_tab_id(answer):
    """The id a `POST /tabs` answer (status, JSON document) names for its
    tab: a UUID v4, after `queued` "new"; None for any other answer."""
    status, doc = answer
    if status != 200 or not isinstance(doc, dict) or list(doc) != ["queued", "id"] or doc["queued"] != "new":
        return None
    return doc["id"] if isinstance(doc["id"], str) and UUID_V4.fullmatch(doc["id"]) else None


class HomeTest(unittest.TestCase):
    """Base class: self.home is a fresh home for each test; every daemon
    noted in self.daemons is stopped, and the home removed, at its end."""

    def setUp(self):
        self.home = Home()
        self.daemons = []
        # A cleanup, not tearDown: it also runs when a subclass's setUp
        # fails after starting a daemon.
        self.addCleanup(self.end_daemons)

    def end_daemons(self):
        for d in self.daemons:
            d.stop()
        self.home.cleanup()


class DaemonTest(unittest.TestCase):
    """Base class: self.d is a ready daemon for each test."""

    daemon_args = ()
    daemon_prefs = None

    def setUp(self):
        self.d = self.start_daemon(args=self.daemon_args, prefs=self.daemon_prefs)

    def tearDown(self):
        self.d.stop()

    def start_daemon(self, **kw):
        """A ready Daemon(**kw), stopped when the test ends: also when the
        setUp that starts it fails afterwards, which skips tearDown."""
        d = Daemon(**kw)
        self.addCleanup(d.stop)
        return d.wait_ready()

    def wait_for(self, predicate, timeout=5.0, interval=0.05, what="condition"):
        return wait_until(predicate, timeout, what, self.d.log, interval)


def numbered_lines_command(first, last, n):
    """A shell command line that prints the numbered lines `first`..`last`
    ("N%08d " and 90 x's: 100 bytes with the line feed), then the marker
    "mark-<1000 + n>", and that marker. The typed line holds the marker only
    as arithmetic, so its echo never reads as the marker."""
    cmd = (f"awk 'BEGIN{{for(i={first};i<={last};i++) printf \"N%08d {'x' * 90}\\n\", i}}'; "
           f"echo mark-$((1000+{n}))\n")
    return cmd, f"mark-{1000 + n}"
