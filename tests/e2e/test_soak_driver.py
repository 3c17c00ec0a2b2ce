"""The soak driver's lagging viewer: the daemon's segments must fit the
window its small receive buffer offers, else the daemon can only send to it
when a zero-window probe fires and the viewer falls behind for minutes."""

import socket
import unittest

import soak_driver


class LagViewerSocket(unittest.TestCase):
    def test_sender_segment_fits_the_offered_window(self):
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        client = soak_driver.lag_socket()
        try:
            client.settimeout(30)  # a bound against a hang only
            client.connect(server.getsockname())
            sender, _ = server.accept()
            with sender:
                segment = sender.getsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG)
                # Loopback's own segment size (64 KiB) outgrows the window
                # (under 3 KiB) that the lag viewer's buffer offers.
                self.assertLessEqual(segment, soak_driver.LAG_SEGMENT,
                                     f"the sending side uses {segment}-byte segments, not the real network's "
                                     f"{soak_driver.LAG_SEGMENT} the lag viewer announces")
        finally:
            client.close()
            server.close()


if __name__ == "__main__":
    unittest.main()
