"""Renamed tabs keep what they saved whenever the daemon dies: tabs are
renamed (one, a chain, a swap, a ring of three, a rename then a close) and
the daemon is killed (SIGKILL) at a moment after the answers; after a
restart every tab shows its own saved text under the name the tab list
gives it, its share link still opens, and its agent counters follow it.
Tabs that pass names between them by separate requests, each onto a name
another still holds, keep their own texts too. A file a move set aside and
no record names comes back under its name."""

import base64
import json
import os
import random
import signal
import time
import unittest
import uuid

import test_ws_stream as wsc
from harness import Daemon, HomeTest, wait_until
from test_persistence import file_key

# Generous bounds on conditions, never measures.
LIST_BOUND = 30
REPLAY_BOUND = 30


def saved_file(home, kind, name):
    return os.path.join(home.state_dir, f"{kind}_tab-{file_key(name)}.json")


def saved_value(home, kind, name):
    """The value of a tab's file of this kind, or None without one."""
    try:
        with open(saved_file(home, kind, name)) as f:
            return json.load(f)
    except FileNotFoundError:
        return None


class RenameKill(HomeTest):
    def setUp(self):
        super().setUp()
        # Each tab's own saved text, agent counters and share token.
        self.own = {}
        tabs = []
        os.makedirs(self.home.state_dir, exist_ok=True)
        for i, name in enumerate(("alpha", "bravo", "charlie", "delta")):
            tab_id = str(uuid.uuid4())
            own = {"text": f"own-text-of-{name}", "tokens": {"input": 100 + i, "output": 200 + i},
                   "rw": f"rw-{name}-" + "7" * 20}
            self.own[tab_id] = own
            tabs.append({"id": tab_id, "name": name, "cwd": None, "share_token_rw": own["rw"],
                         "share_token_ro": f"ro-{name}-" + "8" * 20})
            with open(saved_file(self.home, "output", name), "w") as f:
                json.dump(own["text"] + "\n", f)
            with open(saved_file(self.home, "tokens", name), "w") as f:
                f.write(json.dumps(own["tokens"], separators=(",", ":")))
        self.home.write_saved_tabs({"tabs": tabs, "active": 0})
        self.closed = set()
        self.d = None
        self.start()

    def start(self):
        """The daemon again, with every tab of the list back."""
        listed = set(self.names_in_list())
        self.d = Daemon(home=self.home).wait_ready()
        self.daemons.append(self.d)
        return wait_until(lambda: (lambda t: t if {x["id"] for x in t} == listed else None)(self.tabs()),
                          LIST_BOUND, "the saved tabs", self.d.log)

    def tabs(self):
        status, body = self.d.json("GET", "/tabs", timeout=30)
        return body.get("tabs", []) if status == 200 else []

    def names(self):
        return {t["id"]: t["name"] for t in self.tabs()}

    def index_of(self, tab_id):
        return [t["id"] for t in self.tabs()].index(tab_id)

    def rename(self, tab_id, name):
        status, _, body = self.d.request("POST", f"/tabs/{self.index_of(tab_id)}/rename",
                                         body=json.dumps({"name": name}))
        self.assertEqual(status, 200, body)

    def kill_after(self, delay):
        # The moment of the kill, not a wait for anything: every moment
        # must find the saved state whole.
        time.sleep(delay)
        self.d.signal(signal.SIGKILL)
        self.d.wait_exit(timeout=30)
        self.d.stop()

    def check_every_tab(self, when):
        """After a restart: each tab's saved text, counters and share link
        are its own, under the name the list gives it. Every tab not closed
        is listed (a closed one may be, when the stop came before a save)."""
        listed = set(self.names_in_list())
        self.assertLessEqual(set(self.own) - self.closed, listed, when)
        self.assertLessEqual(listed, set(self.own), when)
        for tab in self.start():
            own = self.own[tab["id"]]
            where = f"{when}: tab {tab['name']!r}, state folder {sorted(os.listdir(self.home.state_dir))}"
            self.assertIn(own["text"], saved_value(self.home, "output", tab["name"]) or "", where)
            self.assertEqual(saved_value(self.home, "tokens", tab["name"]), own["tokens"], where)
            key = base64.b64encode(os.urandom(16)).decode()
            status, _, rest, sock = wsc.raw_request(
                self.d.port, wsc.upgrade_head(f"/tabs/by-id/{tab['id']}/ws?token={own['rw']}&since=0", key),
                timeout=REPLAY_BOUND)
            try:
                self.assertEqual(status, 101, f"{where}: the share link")
                replay, _ = wsc.WsClient(sock, rest).output_until(own["text"].encode(), timeout=REPLAY_BOUND)
            finally:
                sock.close()
            self.assertIn(own["text"].encode(), replay, where)

    def test_renamed_tabs_keep_their_own_saved_state_across_a_kill(self):
        rng = random.Random()
        ids = list(self.own)

        def one():
            self.rename(ids[0], f"one-{rng.randrange(10**6)}")

        def chain():
            a, b = ids[0], ids[1]
            name_b = self.names()[b]
            self.rename(a, "zulu")
            self.rename(b, "xray")
            self.rename(a, name_b)

        # A swap and a ring hand each name over only once its tab has left
        # it, through a name nobody holds: whether the renames land in one
        # pass or in several, no two tabs ever hold one name (two that do
        # share the files of that name).
        def swap():
            names = self.names()
            self.rename(ids[0], f"passing-{rng.randrange(10**6)}")
            self.rename(ids[1], names[ids[0]])
            self.rename(ids[0], names[ids[1]])

        def ring():
            names = self.names()
            self.rename(ids[0], f"passing-{rng.randrange(10**6)}")
            self.rename(ids[2], names[ids[0]])
            self.rename(ids[1], names[ids[2]])
            self.rename(ids[0], names[ids[1]])

        def rename_then_close():
            closing = ids[3]
            self.rename(closing, "closing")
            self.assertEqual(self.d.request("DELETE", f"/tabs/{self.index_of(closing)}")[0], 200)
            ids.remove(closing)
            self.closed.add(closing)

        # Each case once with a kill at once and once later, up to 1.5 s.
        for case in (one, chain, swap, ring, swap, rename_then_close, ring):
            delay = rng.choice([0.0, rng.uniform(0.0, 0.05), rng.uniform(0.05, 1.5)])
            case()
            self.kill_after(delay)
            self.check_every_tab(f"{case.__name__}, killed {delay:.3f} s after the answers")

    def test_names_passed_between_idle_tabs_by_separate_requests(self):
        """A swap and a ring made by one request per tab, each onto the name
        another tab still holds, between tabs whose saved texts have one
        length; then a kill, and in another round a stop: every tab's own
        text under its new name."""
        ids = list(self.own)
        # alpha, bravo and delta: texts of one length.
        swap = [(ids[0], ids[1]), (ids[1], ids[0])]
        ring = [(ids[0], ids[1]), (ids[1], ids[3]), (ids[3], ids[0])]
        for ending in ("kill", "stop"):
            for what, plan in (("swap", swap), ("ring", ring)):
                names = self.names()
                want = dict(names)
                for tab, other in plan:
                    self.rename(tab, names[other])
                    want[tab] = names[other]
                    time.sleep(0.5)
                # Long enough for saves of every kind after the last rename.
                time.sleep(3)
                if ending == "kill":
                    self.kill_after(0)
                else:
                    self.d.signal(signal.SIGTERM)
                    self.assertEqual(self.d.wait_exit(timeout=60), 0)
                    self.d.stop()
                when = f"{what}, then a {ending}"
                self.assertEqual(self.names_in_list(), want, when)
                self.check_every_tab(when)

    def test_a_set_aside_file_comes_back_under_its_name(self):
        self.d.stop()
        tab_id = next(iter(self.own))
        name = self.names_in_list()[tab_id]
        text = saved_file(self.home, "output", name)
        os.rename(text, text + ".moving")
        self.check_every_tab("a set-aside text")
        self.assertFalse(os.path.exists(text + ".moving"))

    def names_in_list(self):
        with open(os.path.join(self.home.home, ".local", "quorvane", "tabs.json")) as f:
            return {t["id"]: t["name"] for t in json.load(f)["tabs"]}


if __name__ == "__main__":
    unittest.main()
