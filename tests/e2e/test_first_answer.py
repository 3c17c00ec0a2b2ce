"""Small answers go out at once: every connection the daemon accepts, on the
plain listener and on the TLS one, sends its answers as they are written,
never held back until the client acknowledges what went before. (Over TLS
the first answer follows the session tickets written after the handshake;
held back behind them, it waits for the client's delayed acknowledgement,
some 40 ms.) Read off the daemon's own end of each connection, which the
test takes a copy of (pidfd_getfd), so the check holds however loaded the
machine: the bench (bench/files_bench.sh) times the first answers."""

import ctypes
import errno
import os
import socket
import unittest

from harness import DaemonTest, tls_context
from procs import descriptors

SYS_PIDFD_GETFD = 438


def daemon_end(pid, client):
    """A copy of the daemon's socket whose peer is `client`'s end; None when
    it is not (yet) found."""
    port = client.getsockname()[1]
    inodes = set()
    with open(f"/proc/{pid}/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[2].split(":")[1], 16) == port:
                inodes.add(f"socket:[{fields[9]}]")
    fd = next((n for n, target in descriptors(pid).items() if target in inodes), None)
    if fd is None:
        return None
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    try:
        copy = libc.syscall(SYS_PIDFD_GETFD, pidfd, fd, 0)
        if copy < 0:
            err = ctypes.get_errno()
            raise unittest.SkipTest(f"no copy of another process's descriptor here: {os.strerror(err)}") \
                if err in (errno.EPERM, errno.ENOSYS) else OSError(err, os.strerror(err))
    finally:
        os.close(pidfd)
    return socket.socket(fileno=copy)


class FirstAnswer(DaemonTest):
    def test_every_accepted_connection_sends_at_once(self):
        request = f"GET /tabs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {self.d.token}\r\n\r\n".encode()
        for name, port, alpn in (("plain", self.d.port, None), ("TLS HTTP/1.1", self.d.tls_port, "http/1.1"),
                                 ("TLS HTTP/2", self.d.tls_port, "h2")):
            with self.subTest(name):
                client = socket.create_connection(("127.0.0.1", port), timeout=60)
                self.addCleanup(client.close)
                if alpn:
                    client = tls_context([alpn]).wrap_socket(client, server_hostname="localhost")
                    self.addCleanup(client.close)
                if alpn != "h2":
                    client.sendall(request)
                    self.assertTrue(client.recv(65536).startswith(b"HTTP/1.1 200 "))
                ours = self.wait_for(lambda: daemon_end(self.d.proc.pid, client), timeout=60,
                                     what="the daemon's end of the connection")
                self.addCleanup(ours.close)
                self.assertEqual(ours.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY), 1)


if __name__ == "__main__":
    unittest.main()
