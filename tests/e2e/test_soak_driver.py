"""The soak driver itself. Its lagging viewer: the daemon's segments must
fit the window its small receive buffer offers, else the daemon can only
send to it when a zero-window probe fires and the viewer falls behind for
minutes. Its verdict on a download: the file's bytes under their own tag,
else which of the two the daemon got wrong."""

import socket
import unittest

import soak_driver
from test_rewritten_downloads import etag_of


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


FILE = b"the file's bytes" * 100
OTHER = b"other bytes" * 100


class DownloadVerdict(unittest.TestCase):
    def test_each_fault_is_named(self):
        cases = [
            ("the file under its tag", FILE, etag_of(FILE), None),
            ("the file under another tag", FILE, etag_of(OTHER), "the file's bytes under a tag not theirs"),
            ("the file with no tag", FILE, None, "the file's bytes under a tag not theirs"),
            ("other bytes under their own tag", OTHER, etag_of(OTHER), "the bytes of its tag, not the file's"),
            ("the file cut short under its own tag", FILE[:-1], etag_of(FILE[:-1]),
             "the bytes of its tag, not the file's"),
            ("other bytes under the file's tag", OTHER, etag_of(FILE),
             "other bytes than the file's, under the file's tag"),
            ("the file cut short under the file's tag", FILE[:-1], etag_of(FILE),
             "other bytes than the file's, under the file's tag"),
            ("neither", OTHER, etag_of(b"a third"), "neither the file's bytes nor those of its tag"),
        ]
        for what, body, tag, fault in cases:
            with self.subTest(what):
                said = soak_driver.download_fault(FILE, tag, body)
                if fault is None:
                    self.assertIsNone(said)
                else:
                    self.assertIsNotNone(said)
                    self.assertTrue(said.startswith(fault), said)


if __name__ == "__main__":
    unittest.main()
