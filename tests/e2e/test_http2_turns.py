"""One HTTP/2 connection's changes never wait for each other's outcome: a
change sent behind a cut that waits seconds for a program the daemon cannot
end is queued and answered at once, and across connections the changes keep
the order they were asked in."""

import json
import unittest

import test_waiting_changes as waiting
from test_http2_frames import DATA, END_STREAM, H2, HEADERS, RST_STREAM

CUT = json.dumps({"disabled": True}).encode()


@unittest.skipIf(waiting.REASON, waiting.REASON or "")
class Http2Turns(waiting.UnendableTab):
    def post(self, c, stream, path, body):
        c.headers(stream, "POST", path, self.d.token, end_stream=False,
                  extra=(("content-type", "application/json"), ("content-length", str(len(body)))))
        self.assertIsNone(c.send_body(stream, body))

    @staticmethod
    def next_answer(c, statuses):
        """Reads until one more stream has its whole answer; returns it."""
        while True:
            f = c.until(lambda f: f[0] in (HEADERS, DATA, RST_STREAM), "an answer")
            if f[0] == HEADERS:
                statuses[f[2]] = int(c.decoded[f[2]][":status"])
            if f[0] == RST_STREAM:
                statuses[f[2]] = "reset"
            if f[1] & END_STREAM or f[0] == RST_STREAM:
                return f[2]

    def test_a_change_behind_a_slow_cut_is_answered_at_once_and_keeps_its_place_across_connections(self):
        tid = self.second_tab_running_an_unendable_program()
        c = H2(self.d.tls_port)
        self.addCleanup(c.close)
        # The cut waits for the program it cannot end; the rename of the
        # other tab, sent behind it on the same connection, waits for
        # nothing but the cut being queued.
        self.post(c, 1, f"/tabs/by-id/{tid}/net", CUT)
        self.post(c, 3, "/tabs/0/rename", b'{"name":"asked-first"}')
        statuses = {}
        self.assertEqual(self.next_answer(c, statuses), 3, statuses)
        self.assertEqual(statuses[3], 200)
        # Asked later, from another connection, while the cut still waits:
        # applied after the rename asked first.
        self.assertEqual(self.d.request("POST", "/tabs/0/rename", body={"name": "asked-last"})[0], 200)
        name = lambda: self.tabs()[0]["name"]
        self.wait_for(lambda: name() == "asked-last", timeout=30, what="the last name asked")
        self.assertEqual(self.next_answer(c, statuses), 1)
        self.assertEqual(statuses[1], waiting.REFUSED[0])
        # Once everything asked is decided, the last name asked stands.
        self.assertEqual(name(), "asked-last")


if __name__ == "__main__":
    unittest.main()
