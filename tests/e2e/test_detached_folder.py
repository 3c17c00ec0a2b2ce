"""Tabs whose folders lie on a mount that is detached lazily (`umount -l`,
as `fusermount -uz` does to a stale network mount) while their shells stay
there: the kernel then names each shell's folder by its path inside the
detached mount, which leads to "/" or to another real folder. Such a path is
never the tab's folder: the list and the saved list keep the last good one,
the files routes make nothing anywhere, and a restart starts the tabs in
neither "/" nor that other folder."""

import json
import os
import shlex
import shutil
import signal
import subprocess
import unittest
import urllib.parse

from harness import wait_until
from test_tab_folders import ANSWER, STOP, TabFolderTest

# As root the daemon runs in a mount namespace of its own; an ordinary user
# gets one inside a user namespace of its own, where it may mount.
NAMESPACE_FLAGS = ("-m",) if os.geteuid() == 0 else ("-r", "-m")
# The daemon shares the host's network namespace: nft is hidden from it (a
# device over the program), so its tabs' tables never reach the host's
# ruleset, as the harness hides it.
HIDE_NFT = ("for p in /usr/sbin/nft /sbin/nft /usr/bin/nft; do "
            "if [ -f $p ]; then mount --bind /dev/null $p || exit 1; fi; done")
GONE_INBOX = (404, {"error": "inbox path unreadable"})
GONE_FILE = (404, {"error": "cwd unreadable"})
EMPTY_LISTING = {"files": [], "dir": ""}


def namespace_refusal(command, what):
    """None when this machine makes a private mount namespace where
    `command` (a mount) runs, and can enter it again, else why not."""
    missing = [tool for tool in ("unshare", "nsenter", "mount", "umount") if shutil.which(tool) is None]
    if missing:
        return "needs " + ", ".join(missing)
    try:
        probe = subprocess.run(["unshare", *NAMESPACE_FLAGS, "--propagation", "private", *command],
                               capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"unshare: {e}"
    if probe.returncode != 0:
        return f"no private mount namespace with {what} here: " + probe.stderr.decode(errors="replace")
    return None


def entering_namespace_of(pid):
    """The words that run a command in the mount namespace of process
    `pid` (the daemon's)."""
    enter = ["nsenter", "-t", str(pid)]
    return enter + (["-m"] if os.geteuid() == 0 else ["-U", "-m", "--preserve-credentials"])


class TabsOnADetachedMount(TabFolderTest):
    """self.mounted: a folder with `source` bind-mounted on it in the
    daemon's mount namespace; `land`: a folder outside the mount whose path,
    read inside the mount, names `inner`, a folder of the mount."""

    def daemon_wrapper(self):
        root = os.path.realpath(self.home.root)
        self.source = os.path.join(root, "source")
        self.mounted = os.path.join(root, "mounted")
        self.land = os.path.join(root, "land")
        self.inner = self.mounted + self.land
        for folder in (self.source + self.land, self.land, self.mounted):
            os.makedirs(folder)
        # Files of the folders the paths lead to once the mount is detached
        # (the one under the mount among them): none is the tabs'.
        for folder in (self.land, self.mounted):
            os.makedirs(os.path.join(folder, "outbox"))
            with open(os.path.join(folder, "outbox", "f.txt"), "w") as f:
                f.write("not the tab's")
        bind = f"mount --bind {shlex.quote(self.source)} {shlex.quote(self.mounted)}"
        why = namespace_refusal(["sh", "-c", bind], "a bind mount")
        if why:
            self.skipTest(why)
        script = f'mount --make-rprivate / && {bind} && {HIDE_NFT} && exec "$0" "$@"'
        return ("unshare", *NAMESPACE_FLAGS, "sh", "-c", script)

    def detach(self):
        """Detaches the mount lazily in the daemon's mount namespace."""
        done = subprocess.run([*entering_namespace_of(self.d.proc.pid), "umount", "-l", self.mounted],
                              capture_output=True, timeout=ANSWER)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))

    def answer(self, method, path):
        status, _, body = self.d.request(method, path, body=b"data" if method == "POST" else None, timeout=ANSWER)
        return status, json.loads(body)

    def moved_witness(self, witness, name):
        """Moves the witness tab's shell to a new folder and waits until the
        list and the saved list show it: the passes that read it read every
        other tab's shell too, and looked into the folders of those whose
        path had changed."""
        folder = self.folder(name)
        self.type_line(witness, f"cd '{folder}'")
        self.follows(witness, folder)

    def test_tabs_on_a_detached_mount_keep_their_last_good_folder(self):
        top = self.create(self.mounted)
        inner = self.create(self.inner)
        witness = self.create(self.folder("witness"))
        self.follows(top, self.mounted)
        self.follows(inner, self.inner)
        self.detach()
        # The kernel names the shells' folders by their paths inside the
        # detached mount now.
        wait_until(lambda: self.tab_shells(top) == ["/"] and self.tab_shells(inner) == [self.land], ANSWER,
                   "the shells' folders named inside the detached mount", self.d.log)
        self.moved_witness(witness, "after")
        for tab, folder in ((top, self.mounted), (inner, self.inner)):
            self.assertEqual(self.listed_cwd(tab), folder)
            self.assertEqual(self.saved_cwd(tab), folder)

        # Nothing is read from the folders the paths lead to, nor made
        # anywhere: answered as for a folder that is gone.
        for tab in (top, inner):
            self.assertEqual(self.answer("GET", f"/tabs/by-id/{tab}/outbox"), (200, EMPTY_LISTING))
            self.assertEqual(self.answer("GET", f"/tabs/by-id/{tab}/files?path=outbox/f.txt"), GONE_FILE)
        name = urllib.parse.quote("x.txt")
        self.assertEqual(self.answer("POST", f"/tabs/by-id/{inner}/files?name={name}"), GONE_INBOX)
        for folder in (self.land, self.mounted, self.source + self.land, self.source):
            self.assertFalse(os.path.exists(os.path.join(folder, "inbox")), folder)

        self.d.signal(signal.SIGTERM)
        self.d.wait_exit(STOP)
        self.assertEqual(self.saved_cwd(top), self.mounted)
        self.assertEqual(self.saved_cwd(inner), self.inner)

        # Started again (the mount is gone with the daemon's namespace): in
        # neither "/" nor the other folder.
        self.start_daemon()
        wait_until(lambda: self.tab_shells(top) and self.tab_shells(inner), ANSWER, "the tabs' shells", self.d.log)
        self.moved_witness(witness, "restarted")
        for tab in (top, inner):
            for folder in self.tab_shells(tab) + [self.listed_cwd(tab), self.saved_cwd(tab)]:
                self.assertNotIn(folder, ("/", self.land), tab)


if __name__ == "__main__":
    unittest.main()
