"""A graceful stop answers every request whose handler is still running: a
cut of a tab whose program the daemon cannot end keeps its client waiting
while the daemon tries, and a SIGTERM that comes meanwhile still lets each
waiting client (plain HTTP/1.1, HTTP/1.1 over TLS, HTTP/2) read a whole
answer before the daemon ends.

The daemon runs as root without the capability to signal other users'
processes, and the tab starts a program as another user (uid 65534), as an
ordinary user's daemon would meet a set-user-ID program. Needs root, setpriv
and bwrap (a cut otherwise answers at once that it cannot be made)."""

import http.client
import json
import os
import shutil
import signal
import ssl
import threading
import unittest

from harness import HIDE_NFT, Daemon, PidHandle, tls_context, wait_until
from test_http2_frames import H2

SETPRIV = shutil.which("setpriv")


def missing_requirement():
    if os.geteuid() != 0:
        return "needs root (a program run as another user)"
    if SETPRIV is None:
        return "setpriv is not installed"
    if shutil.which("bwrap") is None:
        return "bwrap is not installed: a cut is refused at once"
    return None


REASON = missing_requirement()
CUT = json.dumps({"disabled": True}).encode()
# However the stop goes, a waiting client reads its answer within this.
ANSWER_BOUND = 120


def quiet_send(sock, data):
    try:
        sock.sendall(data)
    except (OSError, ssl.SSLError):
        pass


@unittest.skipIf(REASON, REASON or "")
class AnswersAtTheStop(unittest.TestCase):
    def setUp(self):
        # Warnings reach the log the test reads.
        self.d = Daemon(wrapper=(*HIDE_NFT, SETPRIV, "--bounding-set=-kill"), env={"QUORVANE_LOG": "warn"}).wait_ready()
        self.addCleanup(self.d.stop)
        self.wait_for(lambda: self.tab_ids(), "the first tab")
        self.survivor = None
        self.addCleanup(self.end_survivor)

    def wait_for(self, predicate, what, timeout=60):
        return wait_until(predicate, timeout, what, self.d.log)

    def tab_ids(self):
        _, doc = self.d.json("GET", "/tabs")
        return [t["id"] for t in doc["tabs"]]

    def end_survivor(self):
        if self.survivor:
            self.survivor_handle.signal(signal.SIGKILL)

    def start_survivor(self):
        """A program in tab 0 that runs as uid 65534: the daemon may not end
        it, so a cut of the tab is tried for a while, then refused."""
        pid_file = os.path.join(self.d.home.root, "survivor.pid")
        self.d.request("POST", "/tabs/0/input",
                       body=f"{SETPRIV} --reuid=65534 --regid=65534 --clear-groups sleep 600 "
                            f"</dev/null >/dev/null 2>&1 & echo $! > {pid_file}.tmp && mv {pid_file}.tmp {pid_file}\n")

        def pid():
            try:
                with open(pid_file) as f:
                    return int(f.read().strip())
            except (OSError, ValueError):
                return None

        self.survivor = self.wait_for(pid, "the survivor's pid")
        self.survivor_handle = PidHandle(self.survivor)
        self.wait_for(lambda: self.uid_of(self.survivor) == 65534, "the survivor running as uid 65534")

    @staticmethod
    def uid_of(pid):
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("Uid:"):
                        return int(line.split()[1])
        except OSError:
            return None
        return None

    # Each client sends the cut and returns (status, body) once its answer
    # is whole; an empty reply or a cut-off body raises.

    def http1(self, tls):
        if tls:
            conn = http.client.HTTPSConnection("127.0.0.1", self.d.tls_port, timeout=ANSWER_BOUND,
                                               context=tls_context(["http/1.1"]))
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.d.port, timeout=ANSWER_BOUND)
        try:
            conn.request("POST", self.path, body=CUT, headers={"Authorization": f"Bearer {self.d.token}",
                                                                "Content-Type": "application/json"})
            self.sent.release()
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def http2(self):
        c = H2(self.d.tls_port)
        c.sock.settimeout(ANSWER_BOUND)
        try:
            c.headers(1, "POST", self.path, self.d.token, end_stream=False,
                      extra=(("content-type", "application/json"), ("content-length", str(len(CUT)))))
            c.send_body(1, CUT)
            self.sent.release()
            # What the client sends from here on (window updates for the
            # answer) may meet a connection closed once the answer is out.
            c.send = lambda data: quiet_send(c.sock, data)
            status, _, body = c.response(1)
            return int(status), body
        finally:
            c.sock.close()

    def test_each_request_in_flight_at_the_stop_gets_its_whole_answer(self):
        self.start_survivor()
        self.path = f"/tabs/by-id/{self.tab_ids()[0]}/net"
        # Two of each: whichever cut the daemon tries first, each kind of
        # client still has one waiting when the stop comes.
        kinds = {"plain HTTP/1.1": lambda: self.http1(False), "TLS HTTP/1.1": lambda: self.http1(True),
                 "HTTP/2": self.http2}
        clients = {f"{kind} #{n}": client for kind, client in kinds.items() for n in (1, 2)}
        answers = {}
        self.sent = threading.Semaphore(0)

        def run(name, client):
            try:
                answers[name] = client()
            except Exception as e:  # the failure is what the test reports
                answers[name] = e

        threads = [threading.Thread(target=run, args=item) for item in clients.items()]
        for t in threads:
            t.start()
        for _ in clients:
            self.assertTrue(self.sent.acquire(timeout=ANSWER_BOUND), f"every request sent\n{answers}")
        # A first cut has been tried, refused and answered; the daemon goes
        # on with the others, each taking as long again, so their clients
        # still wait when the stop comes.
        self.wait_for(lambda: answers, "a first answer")
        self.d.signal(signal.SIGTERM)
        for t in threads:
            t.join(ANSWER_BOUND + 10)
        self.assertEqual(self.d.wait_exit(timeout=ANSWER_BOUND), 0, self.d.log())
        for name in clients:
            with self.subTest(client=name):
                answer = answers.get(name)
                self.assertIsInstance(answer, tuple, f"{name}: {answer!r}\n{self.d.log()}")
                status, body = answer
                # Refused, or not applied because the daemon stopped; either
                # way a whole JSON answer naming why.
                self.assertGreaterEqual(status, 400, body)
                self.assertIn("error", json.loads(body))


if __name__ == "__main__":
    unittest.main()
