"""Tab routes end to end: the tab list and its cache validators, creating and
closing tabs, typing into a tab and reading its echo back."""

import json
import os
import zlib

from harness import DaemonTest, new_tab_id

APP_PREFIX = '{\n  "app": "quorvane/0.5.0-dev (terminal; +'


def crc_hex(data):
    return "%08x" % (zlib.crc32(data) & 0xFFFFFFFF)


class TabRoutesTest(DaemonTest):
    def setUp(self):
        super().setUp()
        # The first snapshot list is published by the main loop's first pass.
        self.wait_for(lambda: len(self.tabs()) == 1, timeout=10, what="the first tab")

    def tabs(self):
        status, _, body = self.d.request("GET", "/tabs/usage")
        self.assertEqual(status, 200)
        return json.loads(body)

    def logged(self):
        _, doc = self.d.json("GET", "/logs?lines=200")
        return [(line["target"], line["msg"]) for line in doc["lines"]]

    def output(self, key, **query):
        q = "&".join(f"{k}={v}" for k, v in query.items())
        return self.d.request("GET", f"/tabs/{key}/output" + (f"?{q}" if q else ""))

    def listed_tabs(self):
        _, doc = self.d.json("GET", "/tabs")
        return doc["tabs"]

    def test_tab_list_body_etag_and_304(self):
        # A body cached before the first tab was published lasts up to 2 s.
        self.wait_for(lambda: len(self.listed_tabs()) == 1, timeout=10, what="the first tab in the list")
        status, headers, body = self.d.request("GET", "/tabs")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json")
        self.assertTrue(body.decode().startswith(APP_PREFIX), body[:80])
        self.assertFalse(body.endswith(b"\n"))
        doc = json.loads(body)
        self.assertEqual(list(doc), ["app", "host", "tabs"])
        self.assertEqual(len(doc["tabs"]), 1)
        tab = doc["tabs"][0]
        for member in ("index", "id", "name", "cwd", "active", "uptime_secs", "cpu_percent", "output_crc",
                       "output_len"):
            self.assertIn(member, tab)
        etag = headers["etag"]
        self.assertEqual(etag, f'"{crc_hex(body)}"')

        status, headers2, body2 = self.d.request("GET", "/tabs", headers={"If-None-Match": etag})
        if status == 200:  # the cache was dropped in between: the new body has its own tag
            etag = headers2["etag"]
            status, headers2, body2 = self.d.request("GET", "/tabs", headers={"If-None-Match": etag})
        self.assertEqual(status, 304)
        self.assertEqual(body2, b"")
        self.assertEqual(headers2["etag"], etag)

        status, _, root = self.d.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertTrue(root.startswith(APP_PREFIX.encode()))

    def test_type_into_a_new_tab_and_read_the_echo(self):
        # The answer names the id the new tab is listed with.
        new_id = new_tab_id(self.d.json("POST", "/tabs", body={"cwd": self.d.home.home}))
        self.assertTrue(new_id)
        tabs = self.wait_for(lambda: len(self.tabs()) == 2 and self.tabs(), timeout=10, what="a second tab")
        self.assertEqual(tabs[1]["id"], new_id)

        status, _, body = self.d.request("POST", "/tabs/1/input", body=b"echo hi-$((6*7))\n")
        self.assertEqual((status, body), (200, b'{"sent":17}'))

        def echoed():
            status, headers, body = self.output("1")
            return status == 200 and b"hi-42" in body and (headers, body)

        headers, body = self.wait_for(echoed, timeout=10, what="the echo in the output")
        self.assertEqual(headers["x-output-crc"], crc_hex(body))
        self.assertEqual(headers["x-output-length"], str(len(body)))
        self.assertEqual(headers["x-output-start"], "0")

        # The id form reads the same tab; a delta from the whole copy is empty.
        status, headers2, body2 = self.output(f"by-id/{new_id}", since=len(body), crc=crc_hex(body))
        self.assertEqual(status, 200)
        if headers2["x-output-crc"] == crc_hex(body):
            self.assertEqual(body2, b"")
            self.assertEqual(headers2["x-output-start"], str(len(body)))

        status, _, last = self.output("1", lines=1)
        self.assertEqual(status, 200)
        self.assertLessEqual(last.count(b"\n"), 1)

        self.assertIn(("quorvane::api::input", "API: sending 17 bytes of input to tab 1"), self.logged())

    def test_new_tab_starts_in_its_own_folder(self):
        folder = os.path.join(self.d.home.root, "work dir")
        os.makedirs(folder)
        new_id = new_tab_id(self.d.json("POST", "/tabs", body={"cwd": folder}))
        self.assertTrue(new_id)

        def listed():
            _, doc = self.d.json("GET", "/tabs")
            return len(doc["tabs"]) == 2 and doc["tabs"][1]

        tab = self.wait_for(listed, timeout=10, what="the new tab in the list")
        self.assertEqual((tab["id"], tab["cwd"]), (new_id, folder))
        self.assertIn(("quorvane::api::tabs", f"API: queueing new tab creation (cwd: {folder})"), self.logged())

    def test_unknown_tabs_and_the_last_tab(self):
        for method, path in (("GET", "/tabs/5/output"), ("POST", "/tabs/by-id/nope/input"),
                             ("DELETE", "/tabs/by-id/nope"), ("GET", "/tabs/by-id/nope/output")):
            status, doc = self.d.json(method, path, body=b"x" if method == "POST" else None)
            self.assertEqual((status, doc), (404, {"error": "tab not found"}), path)

        only = self.tabs()[0]["id"]
        self.assertEqual(self.d.json("DELETE", "/tabs/0"), (200, {"queued": "closed"}))
        self.assertEqual(self.d.json("DELETE", f"/tabs/by-id/{only}"), (200, {"queued": "closed"}))
        # A creation queued after the closes is applied after them, in the
        # same step or a later one: once the new tab shows, the closes are done.
        self.assertTrue(new_tab_id(self.d.json("POST", "/tabs")))
        tabs = self.wait_for(lambda: len(self.tabs()) == 2 and self.tabs(), timeout=10, what="the new tab")
        self.assertEqual(tabs[0]["id"], only)


if __name__ == "__main__":
    import unittest

    unittest.main()
