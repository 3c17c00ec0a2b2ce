"""A folder on a mount that answers when the test says so: a FUSE file
system spoken to over /dev/fuse directly (no library).

Modes (HungMount.set_mode switches at any time):
  "hang"    answers the kernel's INIT and nothing else: whatever looks into
            the mount (a lookup below its root, a chdir, a stat) waits until
            the server ends; ending it aborts the connection and every such
            wait ends with an error.
  "answer"  a passthrough of a backing folder: lookups, attributes,
            directory reads, links, reads, writes, creates, mkdir, rename,
            unlink. Entries and attributes are never cached, so every
            access reaches the server.
  "looks"   answers what a folder-look process (comm "quorvane-look") asks
            and holds everything else unanswered: a folder that answers its
            look and then stops.
  "nolooks" the other way round: holds what a folder-look process asks
            and answers everything else: a folder every program uses, that
            no look into it ever gets an answer from.
  "gate"    numbers every request in the order it arrives, notes it with
            its asker (HungMount.arrivals) and holds it until the test lets
            the requests up to a number through (HungMount.release): a
            folder that answers exactly when the test has seen what it
            waits for.
A request held while the mode holds it is answered once a later mode lets
it through. HungMount.set_delay makes every answer wait that long (a slow
network folder).

Run as a program, it mounts on the folder given, serving the backing folder
given, and prints "ready" once the mount answers INIT; it reads modes
("mode <name>"), delays ("delay <seconds>"), releases of the gate
("release <number>") and questions for the number of folder-look processes
that asked it anything so far ("lookers") on its standard input, one a
line, and answers each with "ok" (the number after it for "lookers"). The gate notes each arrival as a line "<number> <asker's thread
id> <its name>" in the file given after the delay. HungMount runs it for a test: it tells why
a machine cannot have such a mount (no /dev/fuse, not root, mount refused),
and at its end stops the server, then detaches the mount and removes its
folders."""

import ctypes
import errno
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

from procs import comm

FUSE_LOOKUP = 1
FUSE_FORGET = 2
FUSE_GETATTR = 3
FUSE_SETATTR = 4
FUSE_READLINK = 5
FUSE_MKDIR = 9
FUSE_UNLINK = 10
FUSE_RMDIR = 11
FUSE_RENAME = 12
FUSE_OPEN = 14
FUSE_READ = 15
FUSE_WRITE = 16
FUSE_STATFS = 17
FUSE_RELEASE = 18
FUSE_FSYNC = 20
FUSE_FLUSH = 25
FUSE_INIT = 26
FUSE_OPENDIR = 27
FUSE_READDIR = 28
FUSE_RELEASEDIR = 29
FUSE_FSYNCDIR = 30
FUSE_ACCESS = 34
FUSE_CREATE = 35
FUSE_INTERRUPT = 36
FUSE_DESTROY = 38
FUSE_BATCH_FORGET = 42
FUSE_RENAME2 = 45

NO_REPLY = {FUSE_FORGET, FUSE_BATCH_FORGET, FUSE_INTERRUPT}
LOOK_COMM = "quorvane-look"

MS_NOSUID = 2
MS_NODEV = 4
MNT_DETACH = 2
IN_HEADER = struct.Struct("<IIQQIIIHH")
OUT_HEADER = struct.Struct("<IiQ")
# major, minor, max_readahead, flags, max_background, congestion_threshold,
# max_write, time_gran, max_pages, map_alignment, flags2, 7 unused
INIT_OUT = struct.Struct("<IIIIHHIIHHI7I")
ATTR = struct.Struct("<QQQQQQIIIIIIIIII")
ENTRY_HEAD = struct.Struct("<QQQQII")
ATTR_HEAD = struct.Struct("<QII")
OPEN_OUT = struct.Struct("<QII")
READ_IN = struct.Struct("<QQII")
WRITE_IN = struct.Struct("<QQIIQII")
CREATE_IN = struct.Struct("<IIII")
MKDIR_IN = struct.Struct("<II")
RENAME2_IN = struct.Struct("<QII")
SETATTR_IN = struct.Struct("<IIQQQQQQIIIIIIII")
STATFS_OUT = struct.Struct("<QQQQQIIII6I")
DIRENT = struct.Struct("<QQII")
MAX_WRITE = 128 * 1024
READ_BUFFER = MAX_WRITE + 4096
FATTR_MODE, FATTR_SIZE = 1, 8


def _libc():
    return ctypes.CDLL(None, use_errno=True)


def _attr(ino, st):
    return ATTR.pack(ino, st.st_size, st.st_blocks, int(st.st_atime), int(st.st_mtime), int(st.st_ctime),
                     st.st_atime_ns % 10**9, st.st_mtime_ns % 10**9, st.st_ctime_ns % 10**9, st.st_mode,
                     st.st_nlink, st.st_uid, st.st_gid, st.st_rdev, 4096, 0)


def _names(body):
    return [part.decode("utf-8", "surrogateescape") for part in body.split(b"\0")[:-1]]


class Server:
    """Answers the kernel for one mount, passing through to `backing`."""

    def __init__(self, fd, backing, mode, delay, arrivals):
        self.fd = fd
        self.backing = backing
        self.mode = mode
        self.delay = delay
        self.lock = threading.Lock()
        self.held = []  # requests the mode holds, in arrival order
        self.arrivals = arrivals  # where the gate notes what arrives (a text file, appended to); may be None
        self.arrived = 0  # the requests the gate numbered
        self.gated = []  # (number, request) the gate holds, in arrival order
        self.paths = {1: backing}  # node id -> backing path
        self.ids = {backing: 1}
        self.handles = {}
        self.next_handle = 1
        self.lookers = set()  # the folder-look processes that asked anything

    # -- the mode and delay -------------------------------------------------

    def lets_through(self, pid):
        if self.mode == "answer":
            return True
        if self.mode == "nolooks":
            return comm(pid) != LOOK_COMM
        return self.mode == "looks" and comm(pid) == LOOK_COMM

    def set_mode(self, mode):
        with self.lock:
            self.mode = mode
            held = [request for _, request in self.gated] + self.held
            self.held, self.gated = [], []
        for request in held:
            self.take(request)

    def release(self, upto):
        """Lets the gate's requests numbered up to `upto` through."""
        with self.lock:
            let = [request for number, request in self.gated if number <= upto]
            self.gated = [(number, request) for number, request in self.gated if number > upto]
        for request in let:
            self.send(request)

    def take(self, request):
        """Answers `request` now, later, or holds it, as the mode says."""
        opcode = IN_HEADER.unpack_from(request)[1]
        pid = IN_HEADER.unpack_from(request)[6]
        looker = opcode not in NO_REPLY and comm(pid) == LOOK_COMM
        with self.lock:
            if looker:
                self.lookers.add(pid)
            if opcode not in NO_REPLY and self.mode == "gate":
                self.arrived += 1
                self.gated.append((self.arrived, request))
                if self.arrivals:
                    # A whole line at a time: a reader takes only lines that end.
                    self.arrivals.write(f"{self.arrived} {pid} {comm(pid)}\n")
                    self.arrivals.flush()
                return
            if opcode not in NO_REPLY and not self.lets_through(pid):
                self.held.append(request)
                return
        self.send(request)

    def send(self, request):
        """Answers `request`, after the delay when there is one."""
        opcode = IN_HEADER.unpack_from(request)[1]
        with self.lock:
            delay = self.delay
        if delay > 0 and opcode not in NO_REPLY:
            threading.Timer(delay, self.answer, (request,)).start()
        else:
            self.answer(request)

    # -- answers ------------------------------------------------------------

    def reply(self, unique, error=0, body=b""):
        try:
            os.write(self.fd, OUT_HEADER.pack(OUT_HEADER.size + len(body), -error, unique) + body)
        except OSError:
            pass  # the asker was interrupted, or the mount is gone

    def node(self, path):
        with self.lock:
            ino = self.ids.get(path)
            if ino is None:
                ino = len(self.paths) + 1
                while ino in self.paths:
                    ino += 1
                self.paths[ino] = path
                self.ids[path] = ino
            return ino

    def entry(self, path):
        st = os.lstat(path)
        return ENTRY_HEAD.pack(self.node(path), 0, 0, 0, 0, 0) + _attr(self.node(path), st)

    def handle(self, value):
        with self.lock:
            h = self.next_handle
            self.next_handle += 1
            self.handles[h] = value
            return h

    def answer(self, request):
        _, opcode, unique, nodeid, _, _, _, extlen, _ = IN_HEADER.unpack_from(request)
        body = request[IN_HEADER.size:len(request) - extlen * 8 if extlen else len(request)]
        if opcode in NO_REPLY:
            return
        try:
            out = self.serve(opcode, nodeid, body)
        except OSError as e:
            self.reply(unique, e.errno or errno.EIO)
            return
        if out is None:
            self.reply(unique, errno.ENOSYS)
        else:
            self.reply(unique, 0, out)

    def serve(self, opcode, nodeid, body):
        with self.lock:
            path = self.paths.get(nodeid)
        if opcode == FUSE_DESTROY:
            return b""
        if path is None:
            raise OSError(errno.ESTALE, "unknown node")
        if opcode == FUSE_LOOKUP:
            return self.entry(os.path.join(path, _names(body)[0]))
        if opcode == FUSE_GETATTR:
            return ATTR_HEAD.pack(0, 0, 0) + _attr(nodeid, os.lstat(path))
        if opcode == FUSE_SETATTR:
            valid, _, _, size, _, _, _, _, _, _, _, mode, *_ = SETATTR_IN.unpack_from(body)
            if valid & FATTR_MODE:
                os.chmod(path, stat.S_IMODE(mode))
            if valid & FATTR_SIZE:
                os.truncate(path, size)
            return ATTR_HEAD.pack(0, 0, 0) + _attr(nodeid, os.lstat(path))
        if opcode == FUSE_READLINK:
            return os.fsencode(os.readlink(path))
        if opcode == FUSE_ACCESS:
            return b""
        if opcode == FUSE_STATFS:
            s = os.statvfs(path)
            return STATFS_OUT.pack(s.f_blocks, s.f_bfree, s.f_bavail, s.f_files, s.f_ffree, s.f_bsize,
                                   s.f_namemax, s.f_frsize, 0, *([0] * 6))
        if opcode == FUSE_OPENDIR:
            return OPEN_OUT.pack(self.handle(None), 0, 0)
        if opcode == FUSE_READDIR:
            return self.readdir(path, nodeid, body)
        if opcode in (FUSE_RELEASE, FUSE_RELEASEDIR):
            fh = struct.unpack_from("<Q", body)[0]
            with self.lock:
                held = self.handles.pop(fh, None)
            if isinstance(held, int):
                os.close(held)
            return b""
        if opcode == FUSE_OPEN:
            flags = struct.unpack_from("<I", body)[0]
            fd = os.open(path, flags & ~(os.O_CREAT | os.O_EXCL | os.O_NOCTTY))
            return OPEN_OUT.pack(self.handle(fd), 0, 0)
        if opcode == FUSE_READ:
            fh, offset, size, _ = READ_IN.unpack_from(body)
            return os.pread(self.handles[fh], size, offset)
        if opcode == FUSE_WRITE:
            fh, offset, size, *_ = WRITE_IN.unpack_from(body)
            data = body[WRITE_IN.size:WRITE_IN.size + size]
            return struct.pack("<II", os.pwrite(self.handles[fh], data, offset), 0)
        if opcode in (FUSE_FLUSH, FUSE_FSYNC, FUSE_FSYNCDIR):
            return b""
        if opcode == FUSE_CREATE:
            flags, mode, umask, _ = CREATE_IN.unpack_from(body)
            target = os.path.join(path, _names(body[CREATE_IN.size:])[0])
            fd = os.open(target, (flags | os.O_CREAT) & ~os.O_NOCTTY, mode & ~umask)
            return self.entry(target) + OPEN_OUT.pack(self.handle(fd), 0, 0)
        if opcode == FUSE_MKDIR:
            mode, umask = MKDIR_IN.unpack_from(body)
            target = os.path.join(path, _names(body[MKDIR_IN.size:])[0])
            os.mkdir(target, mode & ~umask)
            return self.entry(target)
        if opcode in (FUSE_UNLINK, FUSE_RMDIR):
            target = os.path.join(path, _names(body)[0])
            (os.unlink if opcode == FUSE_UNLINK else os.rmdir)(target)
            return b""
        if opcode in (FUSE_RENAME, FUSE_RENAME2):
            head = struct.Struct("<Q") if opcode == FUSE_RENAME else RENAME2_IN
            newdir = head.unpack_from(body)[0]
            flags = head.unpack_from(body)[1] if opcode == FUSE_RENAME2 else 0
            old, new = _names(body[head.size:])
            with self.lock:
                target_dir = self.paths[newdir]
            source, target = os.path.join(path, old), os.path.join(target_dir, new)
            if flags & 1 and os.path.lexists(target):  # RENAME_NOREPLACE
                raise OSError(errno.EEXIST, "exists")
            if flags & ~1:
                raise OSError(errno.EINVAL, "flags")
            os.rename(source, target)
            with self.lock:
                ino = self.ids.pop(source, None)
                if ino is not None:
                    self.paths[ino] = target
                    self.ids[target] = ino
            return b""
        return None

    def readdir(self, path, nodeid, body):
        _, offset, size, _ = READ_IN.unpack_from(body)
        names = [".", ".."] + sorted(os.listdir(path))
        out = b""
        for index in range(offset, len(names)):
            name = os.fsencode(names[index])
            full = os.path.join(path, names[index])
            try:
                st = os.lstat(full) if index >= 2 else os.lstat(path)
            except OSError:
                continue
            ino = nodeid if index < 2 else self.node(full)
            record = DIRENT.pack(ino, index + 1, len(name), stat.S_IFMT(st.st_mode) >> 12) + name
            record += b"\0" * (-len(record) % 8)
            if len(out) + len(record) > size:
                break
            out += record
        return out


def serve(target, backing, mode, delay, arrivals):
    fd = os.open("/dev/fuse", os.O_RDWR)
    data = (f"fd={fd},rootmode=40000,user_id=0,group_id=0,allow_other,default_permissions").encode()
    if _libc().mount(b"qv-hung", target.encode(), b"fuse", MS_NOSUID | MS_NODEV, data) != 0:
        err = ctypes.get_errno()
        print(f"mount refused: {os.strerror(err)}", flush=True)
        return 1
    server = Server(fd, backing, mode, delay, open(arrivals, "a") if arrivals else None)

    def control():
        for line in sys.stdin:
            words = line.split()
            if len(words) == 2 and words[0] == "mode":
                server.set_mode(words[1])
            elif len(words) == 2 and words[0] == "delay":
                with server.lock:
                    server.delay = float(words[1])
            elif len(words) == 2 and words[0] == "release":
                server.release(int(words[1]))
            elif words == ["lookers"]:
                with server.lock:
                    print(f"ok {len(server.lookers)}", flush=True)
                continue
            print("ok", flush=True)

    threading.Thread(target=control, daemon=True).start()
    while True:
        try:
            request = os.read(fd, READ_BUFFER)
        except OSError as e:
            if e.errno == errno.EINTR:
                continue
            return 0  # ENODEV: unmounted
        opcode, unique = IN_HEADER.unpack_from(request)[1:3]
        if opcode == FUSE_INIT:
            _major, minor, readahead, _flags = struct.unpack_from("<IIII", request, IN_HEADER.size)
            body = INIT_OUT.pack(7, minor, readahead, 0, 16, 12, MAX_WRITE, 1, 32, 0, 0, *([0] * 7))
            server.reply(unique, 0, body)
            print("ready", flush=True)
            continue
        server.take(request)


def refusal():
    """Why this machine cannot have such a mount; None when it can."""
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse on this machine"
    if os.geteuid() != 0:
        return "mounting a FUSE file system without fusermount needs root"
    return None


class HungMount:
    """A mount on a folder of its own (`path`) in the given mode; a folder
    below it (`folder`) is where a tab would start, backed by
    `backing` (a folder the test reads and writes directly). Raises
    unittest.SkipTest with the reason where the machine does not allow it."""

    def __init__(self, mode="hang", delay=0.0, ready_bound=60):
        import unittest
        why = refusal()
        if why:
            raise unittest.SkipTest(why)
        self.path = tempfile.mkdtemp(prefix="qv-hung-")
        self.root = tempfile.mkdtemp(prefix="qv-hung-backing-")
        self.folder = os.path.join(self.path, "work")
        self.backing = os.path.join(self.root, "work")
        os.makedirs(self.backing)
        os.chmod(self.root, 0o755)
        # Outside the backing folder: the mount does not show it.
        arrivals, self.arrivals_file = tempfile.mkstemp(prefix="qv-hung-arrivals-")
        os.close(arrivals)
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), self.path, self.root, mode,
                                      str(delay), self.arrivals_file], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if line != "ready":
            self.close()
            raise unittest.SkipTest(f"no FUSE mount on this machine: {line or 'the server ended'}")

    def _say(self, line):
        """Says `line` to the server; the words after its "ok"."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        said = self.proc.stdout.readline().split()
        if not said or said[0] != "ok":
            raise RuntimeError(f"the mount's server did not take '{line}'")
        return said[1:]

    def set_mode(self, mode):
        """"hang", "answer", "looks", "nolooks" or "gate"; held requests go
        through once the mode lets them."""
        self._say(f"mode {mode}")

    def set_delay(self, seconds):
        self._say(f"delay {seconds}")

    def arrivals(self):
        """The requests the gate numbered so far, in arrival order, each as
        (number, asker's thread id, its name)."""
        with open(self.arrivals_file) as f:
            lines = f.read().split("\n")[:-1]  # a line still being written is not taken
        return [(int(number), int(asker), name) for number, asker, name in (line.split(" ", 2) for line in lines)]

    def release(self, upto):
        """Lets the gate's requests numbered up to `upto` through."""
        self._say(f"release {upto}")

    def lookers(self):
        """How many folder-look processes asked the mount anything so far."""
        return int(self._say("lookers")[0])

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for pipe in (self.proc.stdin, self.proc.stdout):
            try:
                pipe.close()
            except OSError:
                pass
        # The server's end aborted the connection: nothing waits on it now.
        _libc().umount2(self.path.encode(), MNT_DETACH)
        for _ in range(100):
            try:
                os.rmdir(self.path)
                break
            except OSError:
                time.sleep(0.05)
        else:
            shutil.rmtree(self.path, ignore_errors=True)
        shutil.rmtree(self.root, ignore_errors=True)
        try:
            os.unlink(self.arrivals_file)
        except OSError:
            pass


if __name__ == "__main__":
    sys.exit(serve(sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else "hang",
                   float(sys.argv[4]) if len(sys.argv) > 4 else 0.0, sys.argv[5] if len(sys.argv) > 5 else None))
