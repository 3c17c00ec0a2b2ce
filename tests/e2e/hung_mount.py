"""A folder that never answers: a FUSE file system, spoken to over
/dev/fuse directly (no library), that answers the kernel's INIT and then
reads every request and answers none. Whatever looks into the mount
(a lookup below its root, a chdir, a stat) waits until the server ends;
ending it aborts the connection and every such wait ends with an error.

Run as a program, it mounts on the folder given and prints "ready" once the
mount answers INIT. HungMount runs it for a test: it tells why a machine
cannot have such a mount (no /dev/fuse, not root, mount refused), and at its
end stops the server, then detaches the mount and removes its folder."""

import ctypes
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

FUSE_INIT = 26
MS_NOSUID = 2
MS_NODEV = 4
MNT_DETACH = 2
IN_HEADER = struct.Struct("<IIQQIIIHH")
OUT_HEADER = struct.Struct("<IiQ")
# major, minor, max_readahead, flags, max_background, congestion_threshold,
# max_write, time_gran, max_pages, map_alignment, flags2, 7 unused
INIT_OUT = struct.Struct("<IIIIHHIIHHI7I")
READ_BUFFER = 1 << 20


def _libc():
    return ctypes.CDLL(None, use_errno=True)


def serve(target):
    fd = os.open("/dev/fuse", os.O_RDWR)
    data = f"fd={fd},rootmode=40000,user_id=0,group_id=0,allow_other".encode()
    if _libc().mount(b"qv-hung", target.encode(), b"fuse", MS_NOSUID | MS_NODEV, data) != 0:
        err = ctypes.get_errno()
        print(f"mount refused: {os.strerror(err)}", flush=True)
        return 1
    while True:
        request = os.read(fd, READ_BUFFER)
        _, opcode, unique, *_ = IN_HEADER.unpack_from(request)
        if opcode == FUSE_INIT:
            major, minor, readahead, _flags = struct.unpack_from("<IIII", request, IN_HEADER.size)
            body = INIT_OUT.pack(7, minor, readahead, 0, 16, 12, 4096, 1, 1, 0, 0, *([0] * 7))
            os.write(fd, OUT_HEADER.pack(OUT_HEADER.size + len(body), 0, unique) + body)
            print("ready", flush=True)
        # Every other request is taken and never answered.


def refusal():
    """Why this machine cannot have a hung mount; None when it can."""
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse on this machine"
    if os.geteuid() != 0:
        return "mounting a FUSE file system without fusermount needs root"
    return None


class HungMount:
    """A mount that never answers, on a folder of its own (`path`); a
    folder below it (`folder`) is where a tab would start. Raises
    unittest.SkipTest with the reason where the machine does not allow it."""

    def __init__(self, ready_bound=60):
        import unittest
        why = refusal()
        if why:
            raise unittest.SkipTest(why)
        self.path = tempfile.mkdtemp(prefix="qv-hung-")
        self.folder = os.path.join(self.path, "work")
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), self.path],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if line != "ready":
            self.close()
            raise unittest.SkipTest(f"no FUSE mount on this machine: {line or 'the server ended'}")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        # The server's end aborted the connection: nothing waits on it now.
        _libc().umount2(self.path.encode(), MNT_DETACH)
        for _ in range(100):
            try:
                os.rmdir(self.path)
                return
            except OSError:
                time.sleep(0.05)
        shutil.rmtree(self.path, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(serve(sys.argv[1]))
