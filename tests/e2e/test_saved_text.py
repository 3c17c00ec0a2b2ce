"""What a tab saves and shows is what it printed: one unbroken tail of it,
never two texts spliced nor one text twice, across rebuilds, restarts
(graceful and kill -9) and renames made before a restored text is read."""

import base64
import json
import os
import re
import threading
import unittest
import uuid

import test_ws_stream as wsc
from test_persistence import file_key
from harness import Daemon, HomeTest, wait_until


def read_json(path):
    try:
        with open(path, "rb") as f:
            return json.loads(f.read().decode())
    except (OSError, ValueError):
        return ""


def numbers(text, prefix):
    """The numbers of the lines that are exactly prefix + a number."""
    return [int(n) for n in re.findall(rf"^(?:\x1b\[[0-9;]*m)*{prefix}(\d+)(?:\x1b\[[0-9;]*m)*$", text, re.M)]


class SavedText(HomeTest):
    def start(self, tabs=1):
        d = Daemon(home=self.home).wait_ready()
        self.daemons.append(d)
        wait_until(lambda: len(d.json("GET", "/tabs")[1].get("tabs", [])) == tabs, 20, f"{tabs} tab(s)", d.log)
        return d

    def graceful_stop(self, d):
        d.signal(15)
        self.assertEqual(d.wait_exit(timeout=30), 0, d.log())

    def killed(self, d):
        d.signal(9)
        d.wait_exit(timeout=10)

    def saved(self, name):
        return read_json(os.path.join(self.home.state_dir, f"output_tab-{file_key(name)}.json"))

    def shown(self, d, index):
        status, _, body = d.request("GET", f"/tabs/{index}/output")
        return body.decode(errors="replace") if status == 200 else ""

    def type_in(self, d, index, text):
        wait_until(lambda: d.request("POST", f"/tabs/{index}/input", body=text.encode())[0] == 200, 10,
                   "the input route", d.log)

    def bring_to_front(self, d, index):
        # As a viewer page does, through its stream.
        key = base64.b64encode(os.urandom(16)).decode()
        status, _, rest, sock = wsc.raw_request(d.port, wsc.upgrade_head(f"/tabs/{index}/ws?token={d.token}", key))
        self.assertEqual(status, 101)
        wsc.WsClient(sock, rest).send(b"\x07")
        wait_until(lambda: d.json("GET", "/tabs")[1]["tabs"][index]["active"], 10, f"tab {index} in front", d.log)
        sock.close()

    def background_tab(self, d):
        """Opens a second tab, not in front; its id and name."""
        self.assertEqual(d.request("POST", "/tabs", body=json.dumps({"cwd": self.home.home}).encode())[0], 200)
        tabs = wait_until(lambda: (lambda t: t if len(t) == 2 else None)(d.json("GET", "/tabs")[1]["tabs"]), 10,
                          "a second tab", d.log)
        self.assertFalse(tabs[1]["active"])
        return tabs[1]["id"], tabs[1]["name"]

    def assert_one_tail(self, text, old, old_last, new, new_last):
        """`text` holds a tail of old 1..old_last followed by new 1..new_last:
        the new lines end at new_last without a gap, and old lines stand only
        when every new line does, ending at old_last without a gap."""
        olds, news = numbers(text, old), numbers(text, new)
        self.assertTrue(news, text[-2000:])
        self.assertEqual(news, list(range(news[0], new_last + 1)), "new lines missing or twice")
        if olds:
            self.assertEqual(news[0], 1, f"old line {olds[-1]} joined to new line {news[0]}")
            self.assertEqual(olds, list(range(olds[0], old_last + 1)), "old lines missing or twice")

    def test_a_rebuilt_background_tab_saves_one_unbroken_tail_and_restores_it_after_a_kill(self):
        d = self.start()
        tab_id, name = self.background_tab(d)
        self.type_in(d, 1, "PS1=; printf 'OLD%d\\n' $(seq 1 300)\n")
        wait_until(lambda: "OLD300" in self.shown(d, 1), 15, "the first shell's lines", d.log)
        # Rebuilt in place while not in front: it carries its old text.
        self.assertEqual(d.json("POST", f"/tabs/by-id/{tab_id}/ssh-agent", {"enabled": False})[0], 200)
        wait_until(lambda: "OLD300" not in self.shown(d, 1), 15, "the rebuilt tab", d.log)
        # No prompt in either shell: the cursor rests on a blank row, which
        # the export leaves out, so the old text ends with its last line and
        # the newest rows are one fewer than the saver's bound.
        self.type_in(d, 1, "PS1=; printf 'NEW%d\\n' $(seq 1 5000)\n")
        text = wait_until(lambda: (lambda t: t if "NEW5000" in t else None)(self.saved(name)), 20,
                          "the running saver's text", d.log)
        self.assert_one_tail(text, "OLD", 300, "NEW", 5000)

        # What a crash leaves is restored as it was saved: shown, saved again
        # and replayed to a viewer from the start.
        self.killed(d)
        d = self.start(tabs=2)
        self.bring_to_front(d, 1)
        self.assert_one_tail(self.shown(d, 1), "OLD", 300, "NEW", 5000)
        self.type_in(d, 1, "echo mark-$((6*7))\n")
        text = wait_until(lambda: (lambda t: t if "mark-42" in t else None)(self.saved(name)), 20,
                          "the restored tab's next save", d.log)
        self.assert_one_tail(text, "OLD", 300, "NEW", 5000)
        key = base64.b64encode(os.urandom(16)).decode()
        status, _, rest, sock = wsc.raw_request(d.port, wsc.upgrade_head(f"/tabs/1/ws?token={d.token}", key))
        self.assertEqual(status, 101)
        viewer = wsc.WsClient(sock, rest)
        replayed = viewer.output_until(b"mark-42\r\n")[0].decode(errors="replace").replace("\r\n", "\n")
        sock.close()
        self.assert_one_tail(replayed, "OLD", 300, "NEW", 5000)

    def test_a_rebuilt_tab_whose_history_dropped_rows_saves_no_old_text_in_front_of_them(self):
        d = self.start()
        tab_id, name = self.background_tab(d)
        self.assertEqual(d.json("POST", f"/tabs/by-id/{tab_id}/resize", {"cols": 80, "rows": 24})[0], 200)
        self.type_in(d, 1, "PS1=; seq -f 'OLD-%g' 300\n")
        wait_until(lambda: "OLD-300" in self.shown(d, 1), 15, "the first shell's lines", d.log)
        # Rebuilt in place while not in front: it carries its old text.
        self.assertEqual(d.json("POST", f"/tabs/by-id/{tab_id}/ssh-agent", {"enabled": False})[0], 200)
        wait_until(lambda: "OLD-300" not in self.shown(d, 1), 15, "the rebuilt tab", d.log)
        # Lines of 190 characters take three rows each at 80 columns: more
        # than the history keeps, so its oldest rows are dropped ...
        last = 3500
        self.type_in(d, 1, "PS1=; W=$(printf '%0185d' 0 | tr 0 w); printf \"NEW-%05d$W\\n\" $(seq 1 " + str(last) + ")\n")
        wait_until(lambda: f"NEW-{last:05d}" in self.shown(d, 1), 60, "the second shell's lines", d.log)
        # ... and at 200 columns they take one row each: the history is no
        # longer full, but what it dropped stays dropped.
        self.assertEqual(d.json("POST", f"/tabs/by-id/{tab_id}/resize", {"cols": 200, "rows": 24})[0], 200)
        self.type_in(d, 1, "echo SIZE=$(stty size)\n")
        wait_until(lambda: "SIZE=24 200" in self.shown(d, 1), 15, "the wider terminal", d.log)

        def assert_no_old_text_in_front(text):
            news = [int(n) for n in re.findall(r"^NEW-(\d+)w+$", text, re.M)]
            self.assertTrue(news, text[-2000:])
            self.assertEqual(news, list(range(news[0], last + 1)), "new lines missing or twice")
            self.assertGreater(news[0], 1, "the history dropped no row")
            self.assertEqual(numbers(text, "OLD-"), [], f"old lines joined to new line {news[0]}")

        self.graceful_stop(d)
        assert_no_old_text_in_front(self.saved(name))
        d = self.start(tabs=2)
        key = base64.b64encode(os.urandom(16)).decode()
        status, _, rest, sock = wsc.raw_request(d.port, wsc.upgrade_head(f"/tabs/1/ws?token={d.token}", key))
        self.assertEqual(status, 101)
        viewer = wsc.WsClient(sock, rest)
        replayed = viewer.output_until(b"SIZE=24 200\r\n", timeout=60)[0].decode(errors="replace")
        sock.close()
        assert_no_old_text_in_front(replayed.replace("\r\n", "\n"))

    def test_a_cleared_scrollback_clears_the_text_a_background_tab_carries(self):
        d = self.start()
        # ESC[3J alone, and what `clear` sends: each in a tab of its own.
        clears = ["\\033[3J", "\\033[H\\033[2J\\033[3J"]
        for _ in clears:
            self.assertEqual(d.request("POST", "/tabs", body=json.dumps({"cwd": self.home.home}).encode())[0], 200)
        tabs = wait_until(lambda: (lambda t: t if len(t) == 1 + len(clears) else None)(d.json("GET", "/tabs")[1]["tabs"]),
                          10, "the tabs", d.log)
        names = [t["name"] for t in tabs[1:]]
        for index, clear in enumerate(clears, start=1):
            self.type_in(d, index, "PS1=; seq -f 'OLD-%g' 300\n")
            wait_until(lambda: "OLD-300" in self.shown(d, index), 15, "the first shell's lines", d.log)
            # Rebuilt in place while not in front: it carries its old text.
            self.assertEqual(d.json("POST", f"/tabs/by-id/{tabs[index]['id']}/ssh-agent", {"enabled": False})[0], 200)
            wait_until(lambda: "OLD-300" not in self.shown(d, index), 15, "the rebuilt tab", d.log)
            self.type_in(d, index, f"printf '{clear}'; seq -f 'AFTER-%g' 3\n")

        def assert_only_what_followed(text):
            self.assertEqual(numbers(text, "AFTER-"), [1, 2, 3], text[-2000:])
            self.assertEqual(numbers(text, "OLD-"), [], "the carried text came back")

        for name in names:
            assert_only_what_followed(wait_until(lambda: (lambda t: t if "AFTER-3" in t else None)(self.saved(name)),
                                                 20, "the running saver's text", d.log))
        self.graceful_stop(d)
        for name in names:
            assert_only_what_followed(self.saved(name))
        d = self.start(tabs=1 + len(clears))
        for index in range(1, 1 + len(clears)):
            key = base64.b64encode(os.urandom(16)).decode()
            status, _, rest, sock = wsc.raw_request(d.port, wsc.upgrade_head(f"/tabs/{index}/ws?token={d.token}", key))
            self.assertEqual(status, 101)
            replayed = wsc.WsClient(sock, rest).output_until(b"AFTER-3\r\n", timeout=30)[0].decode(errors="replace")
            sock.close()
            assert_only_what_followed(replayed.replace("\r\n", "\n"))

    def test_the_front_tab_saves_its_restored_text_once(self):
        d = self.start()
        self.type_in(d, 0, "printf 'LINE%d\\n' $(seq 1 30)\n")
        wait_until(lambda: "LINE30" in self.saved("Terminal"), 15, "the saved lines", d.log)
        for n in range(2):
            self.graceful_stop(d)
            d = self.start()
            # The restored text is painted into the front tab's terminal; what
            # the saver writes next holds it once.
            self.type_in(d, 0, f"echo mark-$((6*7+{n}))\n")
            text = wait_until(lambda: (lambda t: t if f"mark-{42 + n}" in t else None)(self.saved("Terminal")), 20,
                              "the next save", d.log)
            self.assertEqual(numbers(text, "LINE"), list(range(1, 31)), text)
        self.killed(d)
        d = self.start()
        shown = wait_until(lambda: (lambda t: t if "LINE30" in t else None)(self.shown(d, 0)), 20,
                           "the restored text painted", d.log)
        self.assertEqual(numbers(shown, "LINE"), list(range(1, 31)), shown)

    def test_tabs_renamed_before_their_restored_text_is_read_keep_it(self):
        # Saved tabs whose texts are large and colour-heavy, so that renames
        # sent as the daemon first answers come before most texts are read.
        count, lines = 8, 4000
        names = [f"Heavy {i}" for i in range(count)]
        os.makedirs(os.path.join(self.home.home, ".local", "quorvane"), exist_ok=True)
        with open(os.path.join(self.home.home, ".local", "quorvane", "tabs.json"), "w") as f:
            json.dump({"tabs": [{"id": str(uuid.uuid4()), "name": n, "cwd": None} for n in names], "active": 0}, f)
        os.makedirs(self.home.state_dir, exist_ok=True)
        colours = "".join(f"\x1b[38;2;{i % 256};{(i * 7) % 256};{(i * 13) % 256}m#" for i in range(60))
        for i, n in enumerate(names):
            text = "\n".join(f"{colours}\x1b[0mT{i}L{k}" for k in range(1, lines + 1))
            with open(os.path.join(self.home.state_dir, f"output_tab-{file_key(n)}.json"), "w") as f:
                json.dump(text, f)
        d = Daemon(home=self.home).wait_ready()
        self.daemons.append(d)

        def rename(i):
            wait_until(lambda: d.request("POST", f"/tabs/{i}/rename", body={"name": f"Renamed {i}"})[0] == 200, 20,
                       f"the rename of tab {i}", d.log)
        threads = [threading.Thread(target=rename, args=(i,)) for i in range(1, count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        wait_until(lambda: [t["name"] for t in d.json("GET", "/tabs")[1]["tabs"]][1:] ==
                   [f"Renamed {i}" for i in range(1, count)], 20, "the renamed tabs", d.log)
        self.graceful_stop(d)
        for i in range(1, count):
            kept = [int(n) for n in re.findall(rf"T{i}L(\d+)$", self.saved(f"Renamed {i}"), re.M)]
            self.assertTrue(kept, f"tab {i} lost its text")
            self.assertEqual(kept, list(range(kept[0], lines + 1)), f"tab {i}'s text is not whole")


if __name__ == "__main__":
    unittest.main()
