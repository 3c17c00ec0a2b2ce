"""What a start finds of an earlier run: the daemon's own half-written saves
go, files a move of renamed tabs' files set aside come back under their
names (they may be the only copy of a tab's saved state), another daemon's
upload in progress stays, and a saved text far larger than any save is read
from its end."""

import http.client
import json
import os
import re
import unittest
import uuid

from harness import Daemon, Home, HomeTest, wait_until
from test_persistence import file_key

TEMP_NAME = re.compile(r"^\..+\.[0-9a-f]{16}\.tmp$")


def tabs_json_dir(home):
    return os.path.join(home.home, ".local", "quorvane")


class StateTemporaries(HomeTest):
    def test_a_start_removes_its_own_half_written_saves_and_nothing_else(self):
        state = self.home.state_dir
        os.makedirs(state, exist_ok=True)
        os.makedirs(tabs_json_dir(self.home), exist_ok=True)
        key = file_key("Terminal")
        ours = [os.path.join(state, f"{kind}_tab-{key}.json.tmp") for kind in ("output", "tokens", "uptime", "power")]
        # Under a name the start's new tab does not take: a new tab clears
        # what a closed tab left under its own name before its first save.
        old_key = file_key("Old")
        set_aside = [os.path.join(state, f"output_tab-{old_key}.json{copy}.moving") for copy in ("", ".bak", ".bak.2")]
        ours.append(os.path.join(tabs_json_dir(self.home), "tabs.json.tmp"))
        ours.append(os.path.join(state, ".ssh-agents.0123456789abcdef.tmp"))
        outside = os.path.join(self.home.root, "outside.json.tmp")
        theirs = [os.path.join(state, n) for n in (
            "notes.tmp", f"output_tab-{key}.json.tmp.keep", f"output_tab-{key}.json.bak.3.moving", "output_tab-no-key.json.tmp", f"other_tab-{key}.json.tmp",
            "relay.token.tmp", ".ssh-agents.x.0123456789abcdef.tmp", ".api.url.0123456789abcdef.tmp")]
        link = os.path.join(state, f"uptime_tab-{file_key('Linked')}.json.tmp")
        for path in ours + set_aside + theirs + [outside]:
            with open(path, "w") as f:
                f.write("half")
        os.symlink(outside, link)

        d = Daemon(home=self.home).wait_ready()
        self.daemons.append(d)
        # The daemon's own first save may be under way under one of these
        # names by now: only what still holds the planted bytes was left.
        self.assertEqual([p for p in ours if planted(p)], [], d.log())
        # Set-aside files are never removed: each is back under its name.
        self.assertEqual([p for p in set_aside if os.path.lexists(p)], [], d.log())
        self.assertEqual([p for p in set_aside if not os.path.exists(p[:-len(".moving")])], [], d.log())
        self.assertEqual([p for p in theirs + [link, outside] if not os.path.lexists(p)], [])


def planted(path):
    """Whether `path` still holds what the test wrote there."""
    try:
        with open(path) as f:
            return f.read() == "half"
    except OSError:
        return False


class SharedInbox(unittest.TestCase):
    """Two daemons with a tab each in one folder: the second's start-up
    sweep meets the first's upload while its body is still coming."""

    def setUp(self):
        self.homes = [Home(), Home()]
        self.daemons = []
        self.folder = os.path.join(self.homes[0].root, "shared")
        os.makedirs(os.path.join(self.folder, "inbox"))
        for home in self.homes:
            home.write_saved_tabs({"tabs": [{"id": str(uuid.uuid4()), "name": "Terminal", "cwd": self.folder}],
                                   "active": 0})

    def tearDown(self):
        for d in self.daemons:
            d.stop()
        for home in self.homes:
            home.cleanup()

    def start(self, home):
        d = Daemon(home=home).wait_ready()
        self.daemons.append(d)
        wait_until(lambda: (d.json("GET", "/tabs")[1].get("tabs") or [{}])[0].get("cwd") == self.folder, 20,
                   "the saved tab", d.log)
        return d

    def temporaries(self):
        return sorted(n for n in os.listdir(os.path.join(self.folder, "inbox")) if TEMP_NAME.match(n))

    def test_another_daemons_upload_in_progress_outlives_a_start(self):
        first = self.start(self.homes[0])
        body = b"0123456789" * 10000
        conn = http.client.HTTPConnection(first.host, first.port, timeout=60)
        self.addCleanup(conn.close)
        conn.putrequest("POST", "/tabs/0/files?name=report.bin")
        conn.putheader("Authorization", f"Bearer {first.token}")
        conn.putheader("Content-Length", str(len(body)))
        conn.endheaders()
        conn.send(body[:5000])
        live = wait_until(self.temporaries, 20, "the upload's temporary", first.log)

        # What a killed daemon left goes; the live upload stays.
        stale = os.path.join(self.folder, "inbox", ".stale.bin.0123456789abcdef.tmp")
        with open(stale, "w") as f:
            f.write("half")
        second = self.start(self.homes[1])
        wait_until(lambda: not os.path.exists(stale), 20, "the sweep of the stale temporary", second.log)
        self.assertEqual(self.temporaries(), live)

        conn.send(body[5000:])
        response = conn.getresponse()
        self.assertEqual(response.status, 201, response.read())
        with open(os.path.join(self.folder, "inbox", "report.bin"), "rb") as f:
            self.assertEqual(f.read(), body)
        self.assertEqual(self.temporaries(), [])


class LargeSavedText(HomeTest):
    def test_only_the_tail_of_a_saved_text_is_read(self):
        # Far more lines than a terminal keeps, behind a start that is no
        # text at all: only the tail a save can hold is read, so the start
        # is never looked at.
        self.home.write_saved_tabs({"tabs": [{"id": str(uuid.uuid4()), "name": "Terminal", "cwd": None}],
                                    "active": 0})
        os.makedirs(self.home.state_dir, exist_ok=True)
        text = "\n".join([f"FILL{i}" for i in range(60000)] + [f"TAIL{i}" for i in range(1, 31)])
        with open(os.path.join(self.home.state_dir, f"output_tab-{file_key('Terminal')}.json"), "wb") as f:
            f.write(b'"\xff\xfe' + json.dumps(text).encode()[1:])
        d = Daemon(home=self.home).wait_ready()
        self.daemons.append(d)

        def shown():
            status, _, body = d.request("GET", "/tabs/0/output")
            return body.decode(errors="replace") if status == 200 else ""
        got = wait_until(lambda: (lambda t: t if "TAIL30" in t else None)(shown()), 30, "the restored tail", d.log)
        self.assertEqual(re.findall(r"^TAIL(\d+)$", got, re.M), [str(i) for i in range(1, 31)], got)


if __name__ == "__main__":
    unittest.main()
