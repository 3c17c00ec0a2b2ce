"""A tab's folder is looked at again when something changed under it, and
only then: a mount put over a tab's folder in the daemon's mount namespace
makes its files routes serve nothing of the mount and take nothing, and
once the mount is taken away they serve the folder again; a shell that
leaves a folder whose looks never answer is followed to its new folder; a
shell in a folder that answers slowly is followed there once its one look
answers, however long after its bound."""

import json
import os
import shlex
import subprocess
import time
import unittest
import urllib.parse

from harness import wait_until
from hung_mount import HungMount
from mount_test import ANSWER, MountTest
from test_detached_folder import (EMPTY_LISTING, GONE_FILE, GONE_INBOX, HIDE_NFT, NAMESPACE_FLAGS,
                                  entering_namespace_of, namespace_refusal)
from test_tab_folders import TabFolderTest


def answer(daemon, method, path):
    status, _, body = daemon.request(method, path, body=b"data" if method == "POST" else None, timeout=ANSWER)
    return status, json.loads(body)


class InItsOwnMountNamespace(TabFolderTest):
    """The daemon runs in a mount namespace of its own, which the test
    enters to mount over a tab's folder and to take the mount away."""

    def daemon_wrapper(self):
        probe = os.path.join(os.path.realpath(self.home.root), "probe")
        os.makedirs(probe)
        why = namespace_refusal(["mount", "-t", "tmpfs", "probe", probe], "a tmpfs")
        if why:
            self.skipTest(why)
        script = f'mount --make-rprivate / && {HIDE_NFT} && exec "$0" "$@"'
        return ("unshare", *NAMESPACE_FLAGS, "sh", "-c", script)

    def in_daemon_namespace(self, script):
        """Runs the shell script in the daemon's mount namespace."""
        done = subprocess.run([*entering_namespace_of(self.d.proc.pid), "sh", "-c", script], capture_output=True,
                              timeout=ANSWER)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        return done.stdout.decode(errors="replace")

    def download(self, tab):
        status, _, body = self.d.request("GET", f"/tabs/by-id/{tab}/files?path=outbox/f.txt", timeout=ANSWER)
        return status, body

    def tab_in(self, name):
        """A tab in a new folder `name` whose outbox holds f.txt, followed
        there and served: the tab and its folder."""
        work = self.folder(name)
        os.makedirs(os.path.join(work, "outbox"))
        with open(os.path.join(work, "outbox", "f.txt"), "w") as f:
            f.write("the tab's")
        tab = self.create(work)
        self.follows(tab, work)
        self.assertEqual(self.download(tab), (200, b"the tab's"))
        return tab, work

    def served_again(self, tab, work, upload):
        """Waits until the tab's folder is served again; an upload named
        `upload` then lands in it."""
        wait_until(lambda: self.download(tab) == (200, b"the tab's"), ANSWER, "the tab's folder served again",
                   self.d.log)
        name = urllib.parse.quote(upload)
        self.assertEqual(self.d.request("POST", f"/tabs/by-id/{tab}/files?name={name}", body=b"data",
                                        timeout=ANSWER)[0], 201)
        with open(os.path.join(work, "inbox", upload), "rb") as f:
            self.assertEqual(f.read(), b"data")


class AMountOverATabsFolder(InItsOwnMountNamespace):
    def test_a_mount_over_a_tabs_folder_is_refused_and_served_again_once_taken_away(self):
        tab, work = self.tab_in("work")

        w = shlex.quote(work)
        self.in_daemon_namespace(f"mount -t tmpfs over {w} && mkdir {w}/outbox && echo -n mount > {w}/outbox/f.txt")
        # Nothing of the mount is served and nothing is made there: at once,
        # and after a witness tab was followed to a new folder (by then the
        # passes that read it have looked at the tab's folder again).
        witness = self.create(self.folder("witness"))
        for round in range(2):
            with self.subTest(round=round):
                self.assertEqual(answer(self.d, "GET", f"/tabs/by-id/{tab}/files?path=outbox/f.txt"), GONE_FILE)
                self.assertEqual(answer(self.d, "GET", f"/tabs/by-id/{tab}/outbox"), (200, EMPTY_LISTING))
                name = urllib.parse.quote("x.txt")
                self.assertEqual(answer(self.d, "POST", f"/tabs/by-id/{tab}/files?name={name}"), GONE_INBOX)
                self.assertEqual(self.in_daemon_namespace(f"ls -A {w}").split(), ["outbox"])
            moved = self.folder(f"moved{round}")
            self.type_line(witness, f"cd {shlex.quote(moved)}")
            self.follows(witness, moved)
        self.assertEqual(self.listed_cwd(tab), work)
        self.assertFalse(os.path.exists(os.path.join(work, "inbox")))

        # Taken away: the folder is served again, and an upload lands in it.
        self.in_daemon_namespace(f"umount {w}")
        self.served_again(tab, work, "back.txt")


class ACoverBetweenTwoReadings(InItsOwnMountNamespace):
    """The daemon reads its mount table once per burst of changes, and not
    again within a second: a mount that covers a tab's folder and is gone
    again before the next reading is never in a table it read, and a mount
    replaced at the same point may keep its id. A files request under the
    cover finds the folder elsewhere; the folder is served again once the
    cover is gone all the same, and nothing lands in the cover."""

    def test_a_cover_gone_before_the_next_reading_is_no_verdict_for_good(self):
        unrelated = shlex.quote(self.folder("unrelated"))
        cases = (
            # (what, the folder covered, the cover made, whether a reading
            # saw it, and how it is taken away)
            ("a tmpfs over the folder, gone within a second", "",
             "mount -t tmpfs over {c} && mkdir {c}/outbox && echo -n mount > {c}/outbox/f.txt", False,
             "umount {c}"),
            # The freed mount id goes to the new mount at the same point.
            ("the parent covered, then replaced by a mount that leads back", "..", "mount -t tmpfs over {c}", True,
             "umount {c} && mount --bind {c} {c}"),
        )
        for i, (what, covered, make, read, take) in enumerate(cases):
            with self.subTest(what):
                tab, work = self.tab_in(f"w{i}/work")
                c = shlex.quote(os.path.normpath(os.path.join(work, covered)))
                # A mount elsewhere, read a moment later: a cover that comes
                # in the second after that reading and goes within it is in
                # no reading; one held longer is. (On a slow machine the
                # cover may be read all the same: the folder is served again
                # either way.)
                self.in_daemon_namespace(f"mount -t tmpfs u {unrelated} && umount {unrelated}")
                time.sleep(0.15)
                self.in_daemon_namespace(make.format(c=c))
                try:
                    if read:
                        time.sleep(1.5)
                    self.assertEqual(answer(self.d, "GET", f"/tabs/by-id/{tab}/files?path=outbox/f.txt"),
                                     GONE_FILE)
                    name = urllib.parse.quote("under.txt")
                    self.assertEqual(answer(self.d, "POST", f"/tabs/by-id/{tab}/files?name={name}"), GONE_INBOX)
                    self.assertEqual(self.in_daemon_namespace(f"ls -A {c}").split(), [] if covered else ["outbox"])
                    # Long enough for the look the request asked for (at the
                    # main loop's next pass for looks) to see the cover.
                    time.sleep(0.45)
                finally:
                    self.in_daemon_namespace(take.format(c=c))
                self.served_again(tab, work, "back.txt")
                self.assertFalse(os.path.exists(os.path.join(work, "inbox", "under.txt")))


class AFolderWhoseLooksNeverAnswer(MountTest):
    """The test mount answers every program but the looks into it."""

    def listed_cwd(self, tab):
        return next(t.get("cwd") for t in self.d.json("GET", "/tabs", timeout=ANSWER)[1]["tabs"] if t["id"] == tab)

    def test_a_shell_that_leaves_it_is_followed(self):
        mount = HungMount()
        self.addCleanup(mount.close)
        plain = os.path.join(self.home.home, "plain")
        later = os.path.join(self.home.home, "later")
        os.makedirs(plain)
        os.makedirs(later)
        self.start_daemon()
        tab = self.create(plain)
        wait_until(lambda: self.listed_cwd(tab) == plain, ANSWER, "the tab shown in its folder", self.d.log)

        mount.set_mode("nolooks")
        typed = self.d.request("POST", f"/tabs/by-id/{tab}/input", body=f"cd {shlex.quote(mount.folder)}\n")
        self.assertEqual(typed[0], 200)
        # The look into the new folder never answers: the tab keeps its
        # last good folder.
        wait_until(lambda: f"the folder '{mount.folder}' did not answer" in self.d.log(), ANSWER,
                   "the look into the folder given up", self.d.log)
        self.assertEqual(self.listed_cwd(tab), plain)

        # The same shell moves on: its new folder is looked at, whatever the
        # stuck look does.
        typed = self.d.request("POST", f"/tabs/by-id/{tab}/input", body=f"cd {shlex.quote(later)}\n")
        self.assertEqual(typed[0], 200)
        wait_until(lambda: self.listed_cwd(tab) == later, ANSWER, "the tab followed to its new folder", self.d.log)
        name = urllib.parse.quote("x.txt")
        self.assertEqual(self.d.request("POST", f"/tabs/by-id/{tab}/files?name={name}", body=b"data",
                                        timeout=ANSWER)[0], 201)
        self.assertTrue(os.path.exists(os.path.join(later, "inbox", "x.txt")))


class ASlowFolder(MountTest):
    """The test mount answers every request, each after a delay longer than
    a look's bound allows for the few a look makes (a slow network
    folder)."""

    DELAY = 1.5
    # How long the test watches for another look after the first answered:
    # more than two of the daemon's save ticks.
    QUIET = 5.0

    def listed_cwd(self, tab):
        return next(t.get("cwd") for t in self.d.json("GET", "/tabs", timeout=ANSWER)[1]["tabs"] if t["id"] == tab)

    def test_a_shell_in_it_is_followed_there_with_one_look(self):
        mount = HungMount(mode="answer")
        self.addCleanup(mount.close)
        plain = os.path.join(self.home.home, "plain")
        os.makedirs(plain)
        self.start_daemon()
        tab = self.create(plain)
        wait_until(lambda: self.listed_cwd(tab) == plain, ANSWER, "the tab shown in its folder", self.d.log)

        mount.set_delay(self.DELAY)
        typed = self.d.request("POST", f"/tabs/by-id/{tab}/input", body=f"cd {shlex.quote(mount.folder)}\n")
        self.assertEqual(typed[0], 200)
        # Its look outlives its bound (the log says so), and its answer,
        # when it comes, is taken all the same.
        wait_until(lambda: self.listed_cwd(tab) == mount.folder, ANSWER, "the tab shown in the slow folder",
                   self.d.log)
        self.assertIn(f"the folder '{mount.folder}' did not answer", self.d.log())
        self.assertEqual(mount.lookers(), 1)
        # Nothing changed under it since: no look again for being slow.
        time.sleep(self.QUIET)
        self.assertEqual(self.listed_cwd(tab), mount.folder)
        self.assertEqual(mount.lookers(), 1)


if __name__ == "__main__":
    unittest.main()
