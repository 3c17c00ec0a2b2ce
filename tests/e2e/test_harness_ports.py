"""The harness itself: a drawn port that another process takes before the
daemon binds it makes the daemon start again on new ports, for the plain
and for the TLS listener."""

import socket
import unittest
from unittest import mock

import harness
from harness import Daemon, owns_listener


class PortTaken(unittest.TestCase):
    def start_with_first_draws(self, first):
        """A ready daemon whose first port draws were `first`."""
        real = harness.free_port
        draws = list(first)
        with mock.patch.object(harness, "free_port", side_effect=lambda: draws.pop(0) if draws else real()):
            d = Daemon()
            self.addCleanup(d.stop)
            return d.wait_ready()

    def thief(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(s.close)
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        return s.getsockname()[1]

    def test_taken_plain_port(self):
        taken = self.thief()
        d = self.start_with_first_draws([taken])
        self.assertNotEqual(d.port, taken)
        self.assertEqual(d.request("GET", "/tabs")[0], 200)
        self.assertTrue(owns_listener(d.proc.pid, d.port))
        self.assertNotIn("failed to bind", d.log())

    def test_taken_tls_port(self):
        taken = self.thief()
        d = self.start_with_first_draws([harness.free_port(), taken])
        self.assertNotEqual(d.tls_port, taken)
        self.assertTrue(owns_listener(d.proc.pid, d.tls_port))
        self.assertNotIn("failed to bind", d.log())


if __name__ == "__main__":
    unittest.main()
