#!/usr/bin/env python3
"""Mounts for folder_watch_bench.py, made with the system calls directly so
that neither a process per mount nor a read of the mount table (as the
mount program does) adds to what the bench measures. Run in the mount
namespace the mounts are for:

  mount_churn.py tmpfs FOLDER COUNT        FOLDER/m<i> made, a tmpfs on each
  mount_churn.py bind SOURCE TARGET COUNT  SOURCE/t<i> bind-mounted on TARGET/t<i>
  mount_churn.py churn FOLDER RATE         prints "go", then mounts a tmpfs on
                                           FOLDER and takes it away, RATE changes
                                           a second (a mount or an unmount each),
                                           until its standard input ends; then
                                           prints "changes <n> seconds <s>"
"""

import ctypes
import os
import select
import sys
import time

MS_BIND = 4096
LIBC = ctypes.CDLL(None, use_errno=True)


def mount(source, target, fstype=None, flags=0, data=None):
    if LIBC.mount(source.encode(), target.encode(), fstype and fstype.encode(), flags, data and data.encode()):
        err = ctypes.get_errno()
        raise OSError(err, f"mount on {target}: {os.strerror(err)}")


def umount(target):
    if LIBC.umount2(target.encode(), 0):
        err = ctypes.get_errno()
        raise OSError(err, f"umount {target}: {os.strerror(err)}")


def tmpfs_each(folder, count):
    for i in range(count):
        target = os.path.join(folder, f"m{i}")
        os.makedirs(target, exist_ok=True)
        mount("qv-extra", target, "tmpfs", 0, "size=64k")


def bind_each(source, target, count):
    for i in range(count):
        mount(os.path.join(source, f"t{i}"), os.path.join(target, f"t{i}"), flags=MS_BIND)


def churn(folder, rate):
    """Paced, not as fast as possible: change k is due at start + k / rate."""
    print("go", flush=True)
    start = time.monotonic()
    changes = 0
    while True:
        wait = start + changes / rate - time.monotonic()
        if select.select([sys.stdin], [], [], max(0.0, wait))[0] and not sys.stdin.readline():
            break
        if changes % 2 == 0:
            mount("qv-churn", folder, "tmpfs", 0, "size=64k")
        else:
            umount(folder)
        changes += 1
    seconds = time.monotonic() - start
    if changes % 2:
        umount(folder)
    print(f"changes {changes} seconds {seconds:.3f}", flush=True)


def main(argv):
    what = argv[1]
    if what == "tmpfs":
        tmpfs_each(argv[2], int(argv[3]))
    elif what == "bind":
        bind_each(argv[2], argv[3], int(argv[4]))
    elif what == "churn":
        churn(argv[2], float(argv[3]))
    else:
        sys.exit(f"unknown step {what!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
