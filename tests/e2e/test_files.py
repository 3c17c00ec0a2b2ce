"""Inbox and outbox against the real binary: upload, listing and download,
confinement to the tab's folder, concurrent uploads of one name, and a
large download sent from the file without holding it in memory."""

import hashlib
import http.client
import json
import os
import threading
import time
import unittest
import urllib.parse
import zlib

from harness import Daemon, DaemonTest, Home


class Files(DaemonTest):
    def setUp(self):
        super().setUp()
        self.work = self.wait_for(self.tab_cwd, what="the tab's cwd")

    def tab_cwd(self):
        status, body = self.d.json("GET", "/tabs")
        tabs = body["tabs"] if status == 200 else []
        return os.path.realpath(tabs[0]["cwd"]) if tabs and tabs[0].get("cwd") else None

    def put(self, rel, data):
        path = os.path.join(self.work, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def upload(self, name, data):
        return self.d.request("POST", "/tabs/0/files?name=" + urllib.parse.quote(name, safe=""), body=data)

    def test_round_trip(self):
        status, _, body = self.upload("../report.txt", b"hello")
        self.assertEqual(status, 201)
        self.assertEqual(body.decode(), '{"bytes":5,"path":"%s/inbox/report.txt","relpath":"inbox/report.txt"}'
                         % self.work)
        self.assertEqual(sorted(os.listdir(os.path.join(self.work, "inbox"))), ["report.txt"])
        status, _, body = self.d.request("GET", "/tabs/0/inbox")
        self.assertIn(b'"path":"report.txt","size":5}', body)
        status, h, body = self.d.request("GET", "/tabs/0/files?path=inbox/report.txt")
        self.assertEqual((status, body), (200, b"hello"))

        self.assertEqual(self.d.request("GET", "/tabs/0/outbox")[2], b'{"files":[],"dir":""}')
        self.put("outbox/a/b/x.txt", b"x")
        self.put("outbox/a/y.txt", b"yy")
        self.put("outbox/z.txt", b"zzz")
        os.symlink("/etc/passwd", os.path.join(self.work, "outbox", "link"))
        status, _, body = self.d.request("GET", "/tabs/0/outbox")
        listing = __import__("json").loads(body)
        self.assertEqual(listing["dir"], self.work + "/outbox")
        self.assertEqual([e["path"] for e in listing["files"]], ["a/b/x.txt", "a/y.txt", "z.txt"])
        self.assertEqual([list(e) for e in listing["files"]], [["mtime", "name", "path", "size"]] * 3)

        status, h, body = self.d.request("GET", "/tabs/0/files?path=outbox/z.txt")
        self.assertEqual((status, body), (200, b"zzz"))
        self.assertEqual(h["content-disposition"], "attachment; filename=\"z.txt\"; filename*=UTF-8''z.txt")
        self.assertEqual(h["x-content-type-options"], "nosniff")
        self.assertEqual(self.d.request("GET", "/tabs/0/outbox/a/b/x.txt")[2], b"x")

    def test_refusals(self):
        self.put("secret.txt", b"s")
        self.put("outbox/ok.txt", b"ok")
        os.symlink(os.path.join(self.work, "secret.txt"), os.path.join(self.work, "outbox", "to-cwd"))
        os.symlink("/etc/hostname", os.path.join(self.work, "outbox", "to-outside"))
        os.mkdir(os.path.join(self.work, "outbox", "dir"))
        cases = [
            ("outbox/../secret", 400, "path contains ParentDir; only normal components allowed"),
            ("docs/a", 400, 'path must start with inbox/ or outbox/ \u2014 got "docs/a"'),
            ("/etc/passwd", 400, "absolute paths rejected"),
            ("outbox/to-cwd", 403, "symlink escapes the sandbox dirs"),
            ("outbox/to-outside", 403, "symlink escapes the tab's cwd"),
            ("outbox/dir", 403, "not a regular file"),
            ("outbox/none", 404, "file not found"),
        ]
        for rel, status, message in cases:
            got, _, body = self.d.request("GET", "/tabs/0/files?path=" + urllib.parse.quote(rel, safe=""))
            self.assertEqual((got, __import__("json").loads(body)), (status, {"error": message}), rel)

    def test_names_up_to_the_file_name_limit_are_stored(self):
        for name in ("\u6587" * 80, "a" * 250, "b" * 255):  # 240, 250 and 255 bytes
            status, _, body = self.upload(name, b"long")
            self.assertEqual(status, 201, body)
            with open(os.path.join(self.work, "inbox", name), "rb") as f:
                self.assertEqual(f.read(), b"long")
        self.assertEqual(len(os.listdir(os.path.join(self.work, "inbox"))), 3)

    def test_inbox_that_is_no_folder(self):
        with open(os.path.join(self.work, "inbox"), "w") as f:
            f.write("a file")
        status, _, body = self.upload("x.txt", b"data")
        self.assertEqual((status, body), (500, b'{"error":"mkdir inbox: File exists"}'))

    def test_inbox_linked_outside(self):
        outside = os.path.join(self.d.home.root, "outside")
        os.mkdir(outside)
        os.symlink(outside, os.path.join(self.work, "inbox"))
        status, _, body = self.upload("x.txt", b"data")
        self.assertEqual((status, body), (403, b'{"error":"inbox escapes the tab\'s cwd"}'))
        self.assertEqual(os.listdir(outside), [])

    def test_concurrent_uploads_of_one_name(self):
        payloads = [bytes([65 + i]) * (4 << 20) for i in range(2)]
        results = [None, None]

        def send(i):
            results[i] = self.upload("same.bin", payloads[i])[0]

        threads = [threading.Thread(target=send, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [201, 201])
        inbox = os.path.join(self.work, "inbox")
        self.assertEqual(os.listdir(inbox), ["same.bin"])
        with open(os.path.join(inbox, "same.bin"), "rb") as f:
            self.assertIn(f.read(), payloads)

    def test_a_listing_during_an_upload_shows_only_what_is_done(self):
        self.put("inbox/done.txt", b"d")
        inbox = os.path.join(self.work, "inbox")
        size = 1 << 20
        conn = http.client.HTTPConnection("127.0.0.1", self.d.port, timeout=120)
        self.addCleanup(conn.close)
        conn.putrequest("POST", "/tabs/0/files?name=slow.bin")
        conn.putheader("Authorization", f"Bearer {self.d.token}")
        conn.putheader("Content-Length", str(size))
        conn.endheaders()
        conn.send(b"x" * 4096)
        self.wait_for(lambda: len(os.listdir(inbox)) > 1, timeout=60, what="the upload's file being written")

        def listed():
            status, _, body = self.d.request("GET", "/tabs/0/inbox")
            self.assertEqual(status, 200)
            return [e["path"] for e in json.loads(body)["files"]]

        self.assertEqual(listed(), ["done.txt"])
        conn.send(b"x" * (size - 4096))
        resp = conn.getresponse()
        self.assertEqual((resp.status, json.loads(resp.read())["bytes"]), (201, size))
        self.assertEqual(listed(), ["done.txt", "slow.bin"])

    def vm_hwm_kib(self):
        with open(f"/proc/{self.d.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        self.fail("no VmHWM")

    def test_large_upload_is_streamed(self):
        # One body with a declared length and one chunked: stored whole, and
        # never held in the daemon's memory (a collected body would raise
        # its peak by several times the body's size).
        block = hashlib.sha256(b"seed").digest() * 32768  # 1 MiB
        blocks = 48
        before = self.vm_hwm_kib()
        for name, chunked in (("sized.bin", False), ("chunked.bin", True)):
            conn = http.client.HTTPConnection("127.0.0.1", self.d.port, timeout=120)
            body = (block for _ in range(blocks)) if chunked else block * blocks
            conn.request("POST", "/tabs/0/files?name=" + name, body=body, encode_chunked=chunked,
                         headers={"Authorization": f"Bearer {self.d.token}"})
            resp = conn.getresponse()
            self.assertEqual((resp.status, resp.read().decode()),
                             (201, '{"bytes":%d,"path":"%s/inbox/%s","relpath":"inbox/%s"}'
                              % (blocks << 20, self.work, name, name)))
            conn.close()
            del body
            with open(os.path.join(self.work, "inbox", name), "rb") as f:
                pieces = list(iter(lambda: f.read(1 << 20), b""))
            self.assertEqual(len(pieces), blocks, name)
            self.assertTrue(all(p == block for p in pieces), name)
        self.assertEqual(sorted(os.listdir(os.path.join(self.work, "inbox"))), ["chunked.bin", "sized.bin"])
        self.assertLess(self.vm_hwm_kib() - before, 32 * 1024)

    def test_large_download_is_streamed(self):
        size = 2 << 30
        path = os.path.join(self.work, "outbox", "big.bin")
        os.makedirs(os.path.dirname(path))
        with open(path, "wb") as f:
            f.write(b"head")
            f.truncate(size)
        before = self.vm_hwm_kib()
        conn = http.client.HTTPConnection("127.0.0.1", self.d.port, timeout=120)
        conn.request("GET", "/tabs/0/outbox/big.bin",
                     headers={"Authorization": f"Bearer {self.d.token}", "Accept-Encoding": "gzip"})
        resp = conn.getresponse()
        self.assertEqual(resp.status, 200)
        self.assertEqual(int(resp.getheader("content-length")), size)
        self.assertIsNone(resp.getheader("content-encoding"))
        crc, got = 0, 0
        while True:
            piece = resp.read(1 << 20)
            if not piece:
                break
            if got == 0:
                self.assertEqual(piece[:4], b"head")
            crc = zlib.crc32(piece, crc)
            got += len(piece)
        conn.close()
        self.assertEqual(got, size)
        self.assertEqual(resp.getheader("etag"), '"%08x"' % crc)
        # The file never sat in the daemon's memory.
        self.assertLess(self.vm_hwm_kib() - before, 64 * 1024)


class BlankEdgedNames(unittest.TestCase):
    """Outbox names that begin or end with a blank are listed under their
    trimmed name, and the path the listing gives fetches the file as stored,
    for the master token and both share tokens alike."""

    RW = "rw-" + "7" * 29
    RO = "ro-" + "8" * 29
    TAB_ID = "6a1d3c5e-2f47-4b8a-9c0d-1e2f3a4b5c6d"

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.work = os.path.realpath(os.path.join(self.home.root, "work"))
        os.makedirs(os.path.join(self.work, "outbox", " sub "))
        self.home.write_saved_tabs({"tabs": [{"id": self.TAB_ID, "name": "Terminal", "cwd": self.work,
                                              "share_token_rw": self.RW, "share_token_ro": self.RO}], "active": 0})
        self.d = Daemon(home=self.home).wait_ready()
        self.addCleanup(self.d.stop)

    def get(self, path, token):
        return self.d.request("GET", path, headers={"Authorization": f"Bearer {token}"}, token=False)

    def test_every_listed_file_downloads_through_its_listed_path(self):
        for rel, data in ((" lead.txt", b"lead"), ("trail.txt ", b"trail"), (" sub /in.txt", b"in")):
            with open(os.path.join(self.work, "outbox", rel), "wb") as f:
                f.write(data)
        base = f"/tabs/by-id/{self.TAB_ID}"
        deadline = time.monotonic() + 10
        while True:
            status, _, body = self.get(base + "/outbox", self.d.token)
            if status == 200 and json.loads(body)["files"] or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        files = json.loads(body)["files"]
        self.assertEqual([(f["name"], f["path"]) for f in files],
                         [("lead.txt", " lead.txt"), ("in.txt", " sub /in.txt"), ("trail.txt", "trail.txt ")])
        want = {" lead.txt": b"lead", "trail.txt ": b"trail", " sub /in.txt": b"in"}
        for token in (self.d.token, self.RW, self.RO):
            self.assertEqual(self.get(base + "/outbox", token)[0], 200)
            for f in files:
                link = base + "/files?path=" + urllib.parse.quote("outbox/" + f["path"], safe="")
                status, _, got = self.get(link, token)
                self.assertEqual((status, got), (200, want[f["path"]]), (token[:3], f["path"]))
