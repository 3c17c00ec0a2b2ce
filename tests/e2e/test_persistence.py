"""Tabs survive restarts: tabs.json and the per-tab files, read-only mode,
restored screen text, and the control-group set-up on this host."""

import base64
import json
import os
import re
import stat
import subprocess
import time
import unittest
import uuid
import zlib

import test_ws_stream as wsc
from harness import Daemon, HomeTest, wait_until


def file_key(name):
    out = "".join(c if (c.isascii() and (c.isalnum() or c in "-._")) else "_" for c in name)
    if not out or out.startswith("."):
        out = "_" + out
    return out[:100] + "-%08x" % zlib.crc32(name.encode())


def tabs_json(home):
    return os.path.join(home.home, ".local", "quorvane", "tabs.json")


def per_tab(home, kind, name):
    return os.path.join(home.state_dir, f"{kind}_tab-{file_key(name)}.json")


def read(path):
    with open(path, "rb") as f:
        return f.read().decode()


def own_cgroup_dir():
    try:
        with open("/proc/self/cgroup") as f:
            for line in f:
                if line.startswith("0::"):
                    return os.path.join("/sys/fs/cgroup", line[3:].strip().lstrip("/"))
    except OSError:
        pass
    return None


def is_cgroup2(path):
    try:
        out = subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, timeout=5)
    except (OSError, subprocess.SubprocessError):
        return False
    return out.returncode == 0 and out.stdout.strip() == b"cgroup2fs"


class Persistence(HomeTest):
    def start(self, args=(), env=None):
        d = Daemon(home=self.home, args=args, env=env).wait_ready()
        self.daemons.append(d)
        return d

    def stop(self, d):
        d.signal(15)
        self.assertEqual(d.wait_exit(timeout=20), 0, d.log())

    def test_fresh_daemon_writes_private_tabs_json_once_while_idle(self):
        d = self.start()
        path = tabs_json(self.home)
        wait_until(lambda: os.path.exists(path), 5, "tabs.json", d.log)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        saved = json.loads(read(path))
        self.assertEqual([t["name"] for t in saved["tabs"]], ["Terminal"])
        self.assertEqual(saved["active"], 0)
        time.sleep(0.5)  # let the first save settle
        before = (os.stat(path).st_mtime_ns, read(path))
        time.sleep(5)
        self.assertEqual((os.stat(path).st_mtime_ns, read(path)), before)
        self.assertFalse(os.path.exists(path + ".bak.1"))

    def test_read_only_daemon_writes_no_state_file(self):
        d = self.start(args=("--read-only",))
        time.sleep(5)
        self.stop(d)
        self.assertFalse(os.path.exists(os.path.join(self.home.home, ".local", "quorvane")))
        leftovers = [n for n in os.listdir(self.home.state_dir) if "_tab-" in n or n.startswith("tabs.json")]
        self.assertEqual(leftovers, [])

    def test_restart_brings_back_screen_text_uptime_and_energy(self):
        # Two saved tabs; the second (not active) has its own figures.
        os.makedirs(os.path.dirname(tabs_json(self.home)))
        with open(tabs_json(self.home), "w") as f:
            json.dump({"tabs": [{"id": str(uuid.uuid4()), "name": "Terminal", "cwd": None},
                                {"id": str(uuid.uuid4()), "name": "Second", "cwd": None}],
                       "active": 0}, f)
        os.makedirs(self.home.state_dir, exist_ok=True)
        for kind, text in (("uptime", "12.5"), ("power", "0.25"), ("output", '"second tab text"')):
            with open(per_tab(self.home, kind, "Second"), "w") as f:
                f.write(text)

        d = self.start()
        # The tab list is published shortly after the start.
        wait_until(lambda: d.request("POST", "/tabs/0/input", body=b"echo marker-$((6*7))\n")[0] == 200, 10,
                   "the input route to accept tab 0", d.log)
        out_first = per_tab(self.home, "output", "Terminal")
        wait_until(lambda: os.path.exists(out_first) and "marker-42" in read(out_first), 15,
                   "the echo in the first tab's output file", d.log)
        # The second tab, never brought to the front, prints too: saved
        # while running behind the text it carries.
        out_second = per_tab(self.home, "output", "Second")
        self.assertEqual(d.request("POST", "/tabs/1/input", body=b"echo behind-$((6*7))\n")[0], 200)
        wait_until(lambda: "behind-42" in read(out_second), 15, "the echo in the second tab's output file", d.log)

        def carried_then_printed():
            text = json.loads(read(out_second))
            self.assertTrue(text.startswith("second tab text\n"), text)
            self.assertEqual(text.count("behind-42"), 1, text)

        carried_then_printed()
        self.stop(d)
        self.assertIn("marker-42", json.loads(read(out_first)))
        self.assertEqual(read(per_tab(self.home, "uptime", "Second")), "12.5")
        self.assertEqual(read(per_tab(self.home, "power", "Second")), "0.25")
        carried_then_printed()

        d2 = self.start(env={"QUORVANE_LOG": "debug"})
        lines = wait_until(lambda: re.findall(r"restoring (\d+) chars of output for '([^']*)'", d2.log()), 5,
                           "the restore line", d2.log)
        self.assertEqual(len(lines), 1, d2.log())
        self.assertEqual(lines[0][1], "Terminal")
        self.assertIn("restoring 2 tab(s) from saved state", d2.log())
        self.stop(d2)
        # The active tab's screen was painted back, so the shutdown save
        # exports it again with the earlier text; the other tab's saved text
        # was never shown and is saved again first, then what it printed.
        self.assertIn("marker-42", json.loads(read(out_first)))
        carried_then_printed()
        self.assertEqual(read(per_tab(self.home, "uptime", "Second")), "12.5")
        self.assertEqual(read(per_tab(self.home, "power", "Second")), "0.25")

    def tab_carrying_text_behind(self, restart):
        """A daemon whose tab 1, not in front, printed BEFORE-1..30 and was
        rebuilt (or the daemon restarted): its text is carried. Returns the
        daemon, the tab's id and its name."""
        d = self.start()
        wait_until(lambda: len(d.json("GET", "/tabs")[1].get("tabs", [])) == 1, 10, "the first tab", d.log)
        self.assertEqual(d.request("POST", "/tabs", body=json.dumps({"cwd": self.home.home}).encode())[0], 200)
        tabs = wait_until(lambda: (lambda t: t if len(t) == 2 else None)(d.json("GET", "/tabs")[1]["tabs"]), 10,
                          "a second tab", d.log)
        tab_id, name = tabs[1]["id"], tabs[1]["name"]
        wait_until(lambda: d.request("POST", "/tabs/1/input", body=b"printf 'BEFORE-%d\\n' $(seq 1 30)\n")[0] == 200,
                   10, "the input route", d.log)
        shown = lambda: d.request("GET", "/tabs/1/output")[2].decode(errors="replace")  # noqa: E731
        wait_until(lambda: "BEFORE-30\n" in shown(), 15, "the lines printed", d.log)
        if restart:
            self.stop(d)
            d = self.start()
            wait_until(lambda: len(d.json("GET", "/tabs")[1].get("tabs", [])) == 2, 10, "the restored tabs", d.log)
        else:
            self.assertEqual(d.json("POST", f"/tabs/by-id/{tab_id}/ssh-agent", {"enabled": False})[0], 200)
            wait_until(lambda: "BEFORE-30" not in shown(), 15, "the rebuilt tab", d.log)
        return d, tab_id, name

    def carried_text_under_a_full_screen_program(self, restart):
        """Tab 1, not in front, prints BEFORE-1..30 and is rebuilt (or the
        daemon restarts); then a full-screen program draws on its alternate
        screen, and the tab comes to the front."""
        d, _, name = self.tab_carrying_text_behind(restart)
        shown = lambda: d.request("GET", "/tabs/1/output")[2].decode(errors="replace")  # noqa: E731
        leave = os.path.join(self.home.home, "leave")
        full_screen = ("printf '\\033[?1049h'; while ! test -e " + leave + "; do printf '\\033[HFULL-''SCREEN %s' "
                       "$(date +%N); sleep 0.1; done; printf '\\033[?1049l'\n")
        self.assertEqual(d.request("POST", "/tabs/1/input", body=full_screen.encode())[0], 200)
        wait_until(lambda: "FULL-SCREEN" in shown(), 15, "the full-screen program", d.log)
        # Brought to the front as a viewer page does, through its stream.
        key = base64.b64encode(os.urandom(16)).decode()
        status, _, rest, sock = wsc.raw_request(d.port, wsc.upgrade_head(f"/tabs/1/ws?token={d.token}", key))
        self.assertEqual(status, 101)
        wsc.WsClient(sock, rest).send(b"\x07")
        wait_until(lambda: d.json("GET", "/tabs")[1]["tabs"][1]["active"], 10, "tab 1 in front", d.log)
        sock.close()
        # Its display stays as it is: the carried text is not drawn over it.
        self.assertTrue(shown().startswith("FULL-SCREEN"), shown())
        self.assertNotIn("BEFORE-", shown())
        # Once the program leaves the alternate screen the text is there, once,
        # in front of what the tab printed since; and it is saved.
        open(leave, "w").close()
        wait_until(lambda: "FULL-SCREEN" not in shown(), 15, "the program's end", d.log)
        before = [f"BEFORE-{i}" for i in range(1, 31)]
        self.assertEqual(re.findall(r"BEFORE-\d+(?=\n)", shown()), before, shown())
        # The command line that made the program may wrap across rows (its
        # prompt is the user's), and a wrapped row's colours are reset where
        # it ends: looked for in the text without them.
        text = re.sub(r"\x1b\[[0-9;]*m", "", shown())
        self.assertLess(text.index("BEFORE-30"), text.index("leave"))
        self.stop(d)
        saved = json.loads(read(per_tab(self.home, "output", name)))
        self.assertEqual(re.findall(r"BEFORE-\d+(?=\n)", saved), before, saved)

    def test_text_carried_across_a_rebuild_goes_under_a_full_screen_program(self):
        self.carried_text_under_a_full_screen_program(restart=False)

    def test_text_restored_after_a_restart_goes_under_a_full_screen_program(self):
        self.carried_text_under_a_full_screen_program(restart=True)

    # A restored tab's store begins with its restored text, so a viewer
    # replaying it from the start sees what the tab shows: the restored text
    # once, then what the new shell printed.
    def test_a_restored_tabs_store_begins_with_its_restored_text(self):
        d = self.start()
        wait_until(lambda: len(d.json("GET", "/tabs")[1].get("tabs", [])) == 1, 10, "the first tab", d.log)
        self.assertEqual(d.request("POST", "/tabs", body=json.dumps({"cwd": self.home.home}).encode())[0], 200)
        tabs = wait_until(lambda: (lambda t: t if len(t) == 2 else None)(d.json("GET", "/tabs")[1]["tabs"]), 10,
                          "a second tab", d.log)
        wait_until(lambda: d.request("POST", "/tabs/1/input", body=b"printf 'BEFORE-%d\\n' $(seq 1 30)\n")[0] == 200,
                   10, "the input route", d.log)
        wait_until(lambda: b"BEFORE-30\n" in d.request("GET", "/tabs/1/output")[2], 15, "the lines printed", d.log)
        self.stop(d)
        d = self.start()
        wait_until(lambda: len(d.json("GET", "/tabs")[1].get("tabs", [])) == 2, 10, "the restored tabs", d.log)
        self.assertEqual(d.request("POST", "/tabs/1/input", body=b"echo NEW-$((6*7))\n")[0], 200)
        key = base64.b64encode(os.urandom(16)).decode()
        status, _, rest, sock = wsc.raw_request(
            d.port, wsc.upgrade_head(f"/tabs/by-id/{tabs[1]['id']}/ws?token={d.token}&since=0", key))
        self.assertEqual(status, 101)
        try:
            replay, _ = wsc.WsClient(sock, rest).output_until(b"NEW-42\r\n")
        finally:
            sock.close()
        lines = re.findall(rb"BEFORE-\d+(?=\r\n)", replay)
        self.assertEqual(lines, [f"BEFORE-{i}".encode() for i in range(1, 31)], replay)
        self.assertLess(replay.index(b"BEFORE-30"), replay.index(b"NEW-$((6*7))"))
        self.stop(d)

    def replay_of_saved_long_text(self, text, wait):
        """Starts the daemon on a saved list of a plain tab and a tab "long"
        whose saved text is `text`, has the long tab's new shell print
        NEW-42 and returns the daemon and a viewer's replay up to it."""
        os.makedirs(os.path.dirname(tabs_json(self.home)))
        with open(tabs_json(self.home), "w") as f:
            json.dump({"tabs": [{"id": str(uuid.uuid4()), "name": "Terminal", "cwd": None},
                                {"id": str(uuid.uuid4()), "name": "long", "cwd": self.home.home}],
                       "active": 0}, f)
        os.makedirs(self.home.state_dir, exist_ok=True)
        with open(per_tab(self.home, "output", "long"), "w") as f:
            json.dump(text, f)
        d = self.start()
        tabs = wait_until(lambda: (lambda t: t if len(t) == 2 else None)(d.json("GET", "/tabs")[1]["tabs"]), wait,
                          "the restored tabs", d.log)
        self.assertEqual(d.request("POST", "/tabs/1/input", body=b"echo NEW-$((6*7))\n")[0], 200)
        key = base64.b64encode(os.urandom(16)).decode()
        status, _, rest, sock = wsc.raw_request(
            d.port, wsc.upgrade_head(f"/tabs/by-id/{tabs[1]['id']}/ws?token={d.token}&since=0", key))
        self.assertEqual(status, 101)
        try:
            replay, _ = wsc.WsClient(sock, rest).output_until(b"NEW-42\r\n", timeout=wait * 2)
        finally:
            sock.close()
        return d, replay

    # A saved text of one line longer than the terminal keeps (1 MiB, no
    # line break) comes back as its tail, the rows the terminal would hold
    # of it, not as nothing: a viewer replaying the tab's store sees its
    # end, then what the new shell printed.
    def test_a_saved_text_of_one_long_line_comes_back_as_its_tail(self):
        text = "".join("%07d " % i for i in range(128 * 1024)) + "LONG-END"
        d, replay = self.replay_of_saved_long_text(text, 10)
        tail = text[-4096:].encode()
        self.assertIn(tail + b"\r\n", replay, replay[:200])
        self.assertNotIn(text[:64].encode(), replay)
        self.assertLess(replay.index(b"LONG-END"), replay.index(b"NEW-$((6*7))"))
        self.stop(d)
        # Saved again, never shown: its tail stays in front of what it printed.
        saved = json.loads(read(per_tab(self.home, "output", "long")))
        self.assertIn(text[-4096:] + "\n", saved)

    # A saved text whose first line (40 MiB, far longer than the terminal
    # keeps) is followed by a line break and a short line: every line is
    # read within the one bound, so the long line's tail comes back, then
    # the short line, then what the new shell printed.
    def test_a_long_line_before_a_short_one_comes_back_as_its_tail(self):
        long_line = "".join("%07d " % i for i in range(5 * 1024 * 1024)) + "LONG-END"
        d, replay = self.replay_of_saved_long_text(long_line + "\nSHORT-LINE", 30)
        self.assertIn(long_line[-4096:].encode() + b"\r\nSHORT-LINE", replay, replay[:200])
        self.assertNotIn(long_line[:64].encode(), replay)
        self.assertLess(replay.index(b"SHORT-LINE"), replay.index(b"NEW-$((6*7))"))
        self.stop(d)

    # A saved text that holds no text that can be read (no JSON string, a
    # folder in its place) is said in the log, with the tab's name and why;
    # the tab starts without it and shows its program.
    def test_a_saved_text_that_cannot_be_read_is_logged(self):
        def no_string(path):
            with open(path, "w") as f:
                f.write('{"not": "a string"}')
        cases = [("torn", no_string, "no JSON string"), ("folder", lambda path: os.makedirs(path), "not a regular file")]
        os.makedirs(os.path.dirname(tabs_json(self.home)))
        with open(tabs_json(self.home), "w") as f:
            json.dump({"tabs": [{"id": str(uuid.uuid4()), "name": "Terminal", "cwd": None}] +
                       [{"id": str(uuid.uuid4()), "name": name, "cwd": self.home.home} for name, _, _ in cases],
                       "active": 0}, f)
        os.makedirs(self.home.state_dir, exist_ok=True)
        for name, plant, _ in cases:
            plant(per_tab(self.home, "output", name))
        d = self.start(env={"QUORVANE_LOG": "warn"})
        for index, (name, _, why) in enumerate(cases, start=1):
            wait_until(lambda: re.search(f"the saved text of tab '{name}' could not be read \\([^)]*{why}", d.log()),
                       30, "the log line of " + name, d.log)
            self.assertEqual(d.request("POST", f"/tabs/{index}/input", body=b"echo TORN-$((6*7))\n")[0], 200)
            shown = lambda: d.request("GET", f"/tabs/{index}/output")[2].decode(errors="replace")  # noqa: E731
            wait_until(lambda: "TORN-42\n" in shown(), 60, "the program of " + name, d.log)
        self.stop(d)

    # A saved text that is no regular file (a pipe nothing ever writes to)
    # is never waited for: the tab is listed, its program runs, and the
    # daemon goes on answering. That the first answer comes before any saved
    # text is read is held by the restore's unit tests, through its seam.
    def test_a_saved_text_that_is_a_pipe_holds_nothing_back(self):
        tab_id = str(uuid.uuid4())
        os.makedirs(os.path.dirname(tabs_json(self.home)))
        with open(tabs_json(self.home), "w") as f:
            json.dump({"tabs": [{"id": tab_id, "name": "held", "cwd": self.home.home}], "active": 0}, f)
        os.makedirs(self.home.state_dir, exist_ok=True)
        pipe = per_tab(self.home, "output", "held")
        os.mkfifo(pipe, 0o600)
        d = self.start()
        status, doc = d.json("GET", "/tabs")
        self.assertEqual(status, 200)
        self.assertEqual([t["name"] for t in doc["tabs"]], ["held"])
        self.assertEqual(d.request("POST", "/tabs/0/input", body=b"echo PIPE-$((6*7))\n")[0], 200)
        shown = lambda: d.request("GET", "/tabs/0/output")[2].decode(errors="replace")  # noqa: E731
        wait_until(lambda: "PIPE-42\n" in shown(), 60, "the restored tab's program", d.log)
        self.stop(d)

    def carried_text_kept_from_a_program_that_draws_low(self, restart):
        """Tab 1, not in front, prints BEFORE-1..30 and is rebuilt (or the
        daemon restarts); its new program clears the screen (its history
        stays: clearing that would clear the carried text too), draws a line
        low, puts its cursor back at the top and waits; the tab comes to the
        front and the program writes at its cursor: the carried lines stay
        whole."""
        d, tab_id, _ = self.tab_carrying_text_behind(restart)
        shown = lambda: d.request("GET", "/tabs/1/output")[2].decode(errors="replace")  # noqa: E731
        leave = os.path.join(self.home.home, "leave")
        draws_low = ("printf '\\033[H\\033[2J\\033[20;1HBOTTOM\\033[1;1H'; while ! test -e " + leave +
                     "; do sleep 0.1; done; printf 'OVER\\n'\n")
        self.assertEqual(d.request("POST", "/tabs/1/input", body=draws_low.encode())[0], 200)
        wait_until(lambda: "BOTTOM" in shown(), 15, "the line drawn low", d.log)
        key = base64.b64encode(os.urandom(16)).decode()
        status, _, rest, sock = wsc.raw_request(d.port, wsc.upgrade_head(f"/tabs/1/ws?token={d.token}", key))
        self.assertEqual(status, 101)
        wsc.WsClient(sock, rest).send(b"\x07")
        wait_until(lambda: d.json("GET", "/tabs")[1]["tabs"][1]["active"], 10, "tab 1 in front", d.log)
        sock.close()
        wait_until(lambda: "BEFORE-30\n" in shown(), 15, "the carried text in front", d.log)
        open(leave, "w").close()
        wait_until(lambda: "OVER\n" in shown(), 15, "the program's last line", d.log)
        before = [f"BEFORE-{i}" for i in range(1, 31)]
        self.assertEqual(re.findall(r"BEFORE-\d+(?=\n)", shown()), before, shown())
        self.assertLess(shown().index("BEFORE-30"), shown().index("OVER"))
        self.stop(d)

    def test_carried_text_rebuilt_is_kept_from_a_program_that_draws_low(self):
        self.carried_text_kept_from_a_program_that_draws_low(restart=False)

    def test_carried_text_restored_is_kept_from_a_program_that_draws_low(self):
        self.carried_text_kept_from_a_program_that_draws_low(restart=True)

    def test_saved_limits_that_cannot_be_applied_are_named_at_restore(self):
        own = own_cgroup_dir()
        if own is not None and is_cgroup2(own):
            self.skipTest("this host has a cgroup2 tree; the daemon may apply limits")
        os.makedirs(os.path.dirname(tabs_json(self.home)))
        with open(tabs_json(self.home), "w") as f:
            json.dump({"tabs": [{"id": str(uuid.uuid4()), "name": "capped", "cwd": self.home.home,
                                 "limits": {"memory_max": "256M"}},
                                {"id": str(uuid.uuid4()), "name": "free", "cwd": self.home.home}], "active": 0}, f)
        d = self.start(env={"QUORVANE_LOG": "info"})
        pattern = r"limits for tab '([^']*)' are not applied: no writable, delegated cgroup v2 subtree \(.+\)"
        wait_until(lambda: re.findall(pattern, d.log()), 15, "the warning", d.log)
        self.stop(d)
        self.assertEqual(re.findall(pattern, d.log()), ["capped"], d.log())

    def test_small_pin_and_unstartable_tab_come_back_as_written(self):
        # The second tab shares the first one's id, so it would share its
        # firewall table and control group: it is never started, and goes
        # back into the file as it stood, members this build does not know
        # and members at their default included.
        tab_id = str(uuid.uuid4())
        kept = {"name": "later", "id": tab_id, "cwd": None, "from_a_newer_build": {"x": [1, "y"]},
                "locked": False, "colors_enabled": True, "uptime_secs": 7}
        os.makedirs(os.path.dirname(tabs_json(self.home)))
        with open(tabs_json(self.home), "w") as f:
            json.dump({"tabs": [{"id": tab_id, "name": "pinned", "cwd": None, "pinned_cols": 1, "pinned_rows": 0},
                                kept], "active": 0}, f)
        for _ in range(2):  # across two restarts
            d = self.start()
            status, doc = d.json("GET", "/tabs")
            self.assertEqual([t["name"] for t in doc["tabs"]], ["pinned"])
            self.stop(d)
            saved = json.loads(read(tabs_json(self.home)), object_pairs_hook=list)
            tabs = dict(saved)["tabs"]
            self.assertEqual(len(tabs), 2, saved)
            pinned = dict(tabs[0])
            self.assertEqual((pinned["pinned_cols"], pinned["pinned_rows"]), (1, 0))
            self.assertEqual(tabs[1], [(k, [("x", [1, "y"])] if k == "from_a_newer_build" else v)
                                       for k, v in kept.items()])

    def test_many_saved_tabs_are_listed_in_file_order_while_they_come_back(self):
        # The listener may answer before every tab is back: every answer then
        # lists a leading part of the saved order, and in the end all of
        # them, with the saved front tab in front and its text painted.
        names = [f"saved-{i:03d}" for i in range(60)]
        front = 37
        os.makedirs(os.path.dirname(tabs_json(self.home)))
        with open(tabs_json(self.home), "w") as f:
            json.dump({"tabs": [{"id": str(uuid.uuid4()), "name": n, "cwd": None} for n in names],
                       "active": front}, f)
        os.makedirs(self.home.state_dir, exist_ok=True)
        with open(per_tab(self.home, "output", names[front]), "w") as f:
            f.write('"front text 5309"')

        d = self.start(env={"QUORVANE_LOG": "debug"})
        answers = []
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            status, doc = d.json("GET", "/tabs")
            self.assertEqual(status, 200)
            listed = [t["name"] for t in doc["tabs"]]
            answers.append(listed)
            self.assertEqual(listed, names[:len(listed)], "a leading part of the saved order")
            self.assertTrue(listed, "never an empty list")
            if len(listed) == len(names) and doc["tabs"][front]["active"]:
                break
            time.sleep(0.01)
        self.assertEqual(answers[-1], names, d.log())
        self.assertEqual([i for i, t in enumerate(doc["tabs"]) if t["active"]], [front])
        # The front tab's text is painted once its reader has read it.
        painted = lambda: re.findall(r"restoring (\d+) chars of output for '([^']*)'", d.log())  # noqa: E731
        wait_until(painted, 15, "the front tab painted", d.log)
        self.assertEqual(painted(), [(str(len("front text 5309")), names[front])])
        self.stop(d)

    def test_no_control_groups_without_a_writable_cgroup2_tree(self):
        own = own_cgroup_dir()
        if own is not None and is_cgroup2(own):
            self.skipTest("this host has a cgroup2 tree; the daemon would use it")
        before = sorted(os.listdir("/sys/fs/cgroup")) if os.path.isdir("/sys/fs/cgroup") else None
        d = self.start(env={"QUORVANE_LOG": "info"})  # the enabled line is an info record
        time.sleep(1)
        self.stop(d)
        self.assertNotIn("cgroup: per-tab resource limits enabled", d.log())
        after = sorted(os.listdir("/sys/fs/cgroup")) if os.path.isdir("/sys/fs/cgroup") else None
        self.assertEqual(before, after)


if __name__ == "__main__":
    unittest.main()
