"""A tab's folder that answers its look and then stops, and a tab whose
outbox is a link into a mount that never answers: the daemon's own process
never waits on them. The box counts of their viewers, the listing, a
download and an upload there are answered within their bound with the
answers for a folder that cannot be opened (an upload makes no inbox);
other tabs echo and their viewers get output; a stop ends within its bound,
a kill -9 ends the daemon and the next start answers, all while the mount
still hangs. What waits on the mount is a child of the daemon's folder
worker, which holds nothing of the daemon's."""

import json
import os
import signal
import socket
import time
import unittest
import urllib.parse
import zlib

from harness import wait_until
from hung_mount import HungMount
from mount_test import ANSWER, MountTest
from procs import children, comm, descriptors
from test_ws_stream import WsClient, exchange, upgrade_head

# Bounds, never measures: a sanitizer build on a loaded machine.
STOP = 60
# A route on a folder that does not answer answers within its 2 s bound;
# this is far above it, and far below "never".
ROUTE = 30
WORKER = "quorvane-boxes"


class Viewer:
    """A WebSocket viewer of one tab that collects its output and status."""

    def __init__(self, d, key):
        self.sock = socket.create_connection(("127.0.0.1", d.port), timeout=ROUTE)
        query = urllib.parse.urlencode({"token": d.token})
        status, _, rest = exchange(self.sock, upgrade_head(f"/tabs/{key}/ws?{query}"))
        if status != 101:
            raise AssertionError(f"upgrade answered {status}")
        self.ws = WsClient(self.sock, rest)
        self.output = b""

    def wait_output(self, marker, timeout):
        deadline = time.monotonic() + timeout
        while marker not in self.output:
            if time.monotonic() > deadline:
                return False
            self.sock.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                op, payload = self.ws.recv()
            except (socket.timeout, EOFError):
                return False
            if op != 2 or not payload:
                continue
            if payload[0] == 2:
                self.output += payload[1:]
            elif payload[0] == 10:
                self.output += zlib.decompress(payload[1:], 31)
        return True

    def close(self):
        self.sock.close()


class HungBoxes(MountTest):
    def type_line(self, tab, n):
        """Types an echo into the tab; the marker it prints."""
        self.assertEqual(self.d.request("POST", f"/tabs/by-id/{tab}/input", body=f"echo at-$((7000+{n}))\n",
                                        timeout=ROUTE)[0], 200)
        return f"at-{7000 + n}".encode()

    def viewers_get_output(self, viewers, n):
        for tab, viewer in viewers:
            marker = self.type_line(tab, n)
            self.assertTrue(viewer.wait_output(marker, ANSWER), f"the viewer of {tab} got no output")

    def open_viewers(self, tabs):
        viewers = []
        for tab in tabs:
            for _ in range(3):
                v = Viewer(self.d, f"by-id/{tab}")
                self.addCleanup(v.close)
                viewers.append((tab, v))
        return viewers

    def routes_answer_without_the_folder(self, tab, backing, box="outbox", upload_made_nothing=True):
        """The listing, a download and an upload in the folder: each within
        its bound, with the answer for a folder that cannot be opened."""
        status, _, body = self.d.request("GET", f"/tabs/by-id/{tab}/{box}", timeout=ROUTE)
        self.assertEqual((status, body), (200, b'{"files":[],"dir":""}'))
        status, _, body = self.d.request("GET", f"/tabs/by-id/{tab}/files?path={box}/a.txt", timeout=ROUTE)
        self.assertEqual((status, json.loads(body)), (404, {"error": "cwd unreadable"}))
        status, _, body = self.d.request("GET", f"/tabs/by-id/{tab}/outbox/a.txt", timeout=ROUTE)
        self.assertEqual(status, 404)
        if upload_made_nothing:
            status, _, body = self.d.request("POST", f"/tabs/by-id/{tab}/files?name=u.txt", body=b"up",
                                             timeout=ROUTE)
            self.assertEqual((status, json.loads(body)), (404, {"error": "inbox path unreadable"}))
            self.assertFalse(os.path.exists(os.path.join(backing, "inbox")))

    def stuck_children(self):
        """The folder worker's children that serve a request: besides its
        socket to the worker, such a child holds the request's."""
        workers = [p for p in children(self.d.proc.pid) if comm(p) == WORKER]
        return [c for w in workers for c in children(w)
                if len([t for t in descriptors(c).values() if t.startswith("socket:")]) > 1]

    def worker_children_hold_nothing_of_the_daemon(self):
        """What waits on the mount is a child of the folder worker. The worker
        holds its socket to the daemon and one to each child; a child holds
        its socket to the worker and its request's, and its standard streams:
        nothing of the daemon's (its listeners, its lock, its log, its state)."""
        workers = [p for p in children(self.d.proc.pid) if comm(p) == WORKER]
        self.assertTrue(workers, "no folder worker below the daemon")
        stuck = [c for w in workers for c in children(w)]
        self.assertTrue(stuck, "nothing waits on the mount")
        for pid, most_sockets in [*((w, 1 + len(children(w))) for w in workers), *((c, 2) for c in stuck)]:
            held = descriptors(pid)
            sockets = [t for t in held.values() if t.startswith("socket:")]
            others = [t for t in held.values() if not t.startswith("socket:") and t != "/dev/null"]
            self.assertLessEqual(len(sockets), most_sockets, f"{pid} holds {held}")
            self.assertEqual(others, [], f"{pid} holds {held}")

    def stop_and_restart(self, kill):
        if kill:
            self.d.signal(signal.SIGKILL)
        else:
            self.d.signal(signal.SIGTERM)
        self.d.wait_exit(STOP)
        self.start_daemon()
        self.assertEqual(self.d.request("GET", "/tabs", timeout=ROUTE)[0], 200)

    def test_a_folder_that_stops_after_its_look(self):
        mount = HungMount(mode="answer")
        self.addCleanup(mount.close)
        os.makedirs(os.path.join(mount.backing, "outbox"))
        with open(os.path.join(mount.backing, "outbox", "a.txt"), "w") as f:
            f.write("a")
        plain = os.path.join(self.home.home, "plain")
        os.makedirs(plain)
        self.start_daemon()
        hung = self.create(mount.folder)
        other = self.create(plain)
        viewers = self.open_viewers([other])
        self.viewers_get_output(viewers, 1)

        # From now on only a folder look is answered there.
        mount.set_mode("looks")
        # An upload first: its child waits on the mount, and makes nothing.
        status, _, body = self.d.request("POST", f"/tabs/by-id/{hung}/files?name=u.txt", body=b"up",
                                         timeout=ROUTE)
        self.assertEqual((status, json.loads(body)), (404, {"error": "inbox path unreadable"}))
        # Viewers of the tab, whose box counts walk into it once a second.
        viewers += self.open_viewers([hung])
        time.sleep(3)
        self.routes_answer_without_the_folder(hung, mount.backing)
        self.viewers_get_output(viewers, 2)
        self.worker_children_hold_nothing_of_the_daemon()
        # Asked again while the first ones wait: answered at once.
        self.routes_answer_without_the_folder(hung, mount.backing)

        # The mount answers again: what waited on it goes on, and the upload
        # nobody waits for any more makes nothing.
        mount.set_mode("answer")
        wait_until(lambda: not self.stuck_children(), ANSWER, "the stuck children to end", self.d.log)
        self.assertFalse(os.path.exists(os.path.join(mount.backing, "inbox")))
        status, _, body = self.d.request("GET", f"/tabs/by-id/{hung}/files?path=outbox/a.txt", timeout=ROUTE)
        self.assertEqual((status, body), (200, b"a"))

        # The next start finds the folder not answering even a look, and
        # starts its tab elsewhere.
        mount.set_mode("hang")
        self.stop_and_restart(kill=False)
        self.stop_and_restart(kill=True)
        self.viewers_get_output(self.open_viewers(self.tab_ids()[:1]), 3)

    def test_an_outbox_that_links_into_a_hung_mount(self):
        mount = HungMount()
        self.addCleanup(mount.close)
        work = os.path.join(self.home.home, "work")
        os.makedirs(work)
        os.symlink(mount.folder, os.path.join(work, "outbox"))
        self.start_daemon()
        tab = self.create(work)
        viewers = self.open_viewers([tab, self.tab_ids()[0]])
        time.sleep(3)
        self.routes_answer_without_the_folder(tab, work, upload_made_nothing=False)
        # The inbox beside it answers: an upload is stored.
        status, _, body = self.d.request("POST", f"/tabs/by-id/{tab}/files?name=u.txt", body=b"up", timeout=ROUTE)
        self.assertEqual(status, 201, body)
        with open(os.path.join(work, "inbox", "u.txt"), "rb") as f:
            self.assertEqual(f.read(), b"up")
        self.viewers_get_output(viewers, 1)
        self.stop_and_restart(kill=True)
        self.stop_and_restart(kill=False)


if __name__ == "__main__":
    unittest.main()
