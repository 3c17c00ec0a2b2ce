"""The viewer page against the real binary: the filled page and its headers
for both key forms, the refused keys, a renamed tab's escaped name (and one
holding placeholder texts), the page's own files and
the web manifest."""

import json
import re

from harness import DaemonTest

CSP = ("default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
       "img-src 'self' data:; font-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
       "frame-ancestors 'none'")


class ViewerPage(DaemonTest):
    def setUp(self):
        super().setUp()
        self.wait_for(lambda: len(self.tabs()) == 1, timeout=10, what="the first tab")

    def tabs(self):
        status, _, body = self.d.request("GET", "/tabs/usage")
        self.assertEqual(status, 200)
        return json.loads(body)

    def tab_id(self):
        _, doc = self.d.json("GET", "/tabs")
        return doc["tabs"][0]["id"]

    def page(self, path):
        status, h, body = self.d.request("GET", path)
        self.assertEqual(status, 200, body)
        return h, body.decode()

    def test_page_headers_prefix_and_build_id(self):
        h, body = self.page(f"/tabs/by-id/{self.tab_id()}/view")
        self.assertEqual(h["content-type"], "text/html; charset=utf-8")
        self.assertEqual(h["x-frame-options"], "DENY")
        self.assertEqual(h["referrer-policy"], "no-referrer")
        self.assertEqual(h["pragma"], "no-cache")
        self.assertEqual(h["cache-control"], "no-store, no-cache, must-revalidate")
        self.assertEqual(h["content-security-policy"], CSP)
        self.assertIn('href="../../../assets/xterm-6.0.0.css"', body)
        self.assertNotIn("__", body)
        m = re.search(r'src="\.\./\.\./\.\./assets/main\.js\?version=([0-9a-f]{12})"', body)
        self.assertIsNotNone(m, body)
        self.assertIn(f'buildHash: "{m.group(1)}"', body)
        # The index form and a trailing slash.
        self.assertIn('href="../../assets/xterm-6.0.0.css"', self.page("/tabs/0/view")[1])
        self.assertIn('href="../../../assets/xterm-6.0.0.css"', self.page("/tabs/0/view/")[1])
        # Without a token the browser gets the router's refusal, not the page.
        self.assertNotEqual(self.d.request("GET", "/tabs/0/view", token=False)[0], 200)
        for key, error in (("5", b"tab index out of range"), ("18446744073709551615", b"tab index out of range"),
                           ("99999999999999999999999", b"tab not found")):
            status, _, err = self.d.request("GET", f"/tabs/{key}/view")
            self.assertEqual((status, err), (404, b'{"error":"' + error + b'"}'), key)

    def test_renamed_tab_is_escaped(self):
        status, _, _ = self.d.request("POST", "/tabs/0/rename", body=json.dumps({"name": "a<b&\"c'"}).encode())
        self.assertEqual(status, 200)
        self.wait_for(lambda: "a&lt;b" in self.page("/tabs/0/view")[1], timeout=10, what="the new name")
        body = self.page("/tabs/0/view")[1]
        self.assertIn("<title>a&lt;b&amp;&quot;c' · quorvane</title>", body)
        self.assertIn('name: "a\\u003cb\\u0026\\"c\'"', body)

    def test_name_holding_placeholders_is_shown_as_written(self):
        name = "x __TAB_BG__ __BUILD_HASH__ __TAB_KEY__"
        status, _, _ = self.d.request("POST", "/tabs/0/rename", body=json.dumps({"name": name}).encode())
        self.assertEqual(status, 200)
        self.wait_for(lambda: "x __TAB_" in self.page("/tabs/0/view")[1], timeout=10, what="the new name")
        body = self.page("/tabs/0/view")[1]
        self.assertIn(f"<title>{name} · quorvane</title>", body)
        self.assertIn(f'name: "{name}"', body)
        self.assertIn("--tab-bg: #002451", body)

    def test_page_files_and_manifest(self):
        for path, kind in (("/assets/main.js", "application/javascript"), ("/assets/main.css", "text/css")):
            status, h, body = self.d.request("GET", path + "?version=abc", token=False)
            self.assertEqual(status, 200, path)
            self.assertTrue(h["content-type"].startswith(kind), path)
            self.assertGreater(len(body), 0)
        status, _, body = self.d.request("GET", "/site.webmanifest", token=False)
        self.assertEqual(status, 200)
        doc = json.loads(body)
        self.assertEqual((doc["name"], doc["short_name"], doc["display"]), ("quorvane", "quorvane", "standalone"))
        self.assertEqual([i["sizes"] for i in doc["icons"]], ["192x192", "512x512"])

    def test_icons_and_font(self):
        status, _, ico = self.d.request("GET", "/favicon.ico", token=False)
        self.assertEqual(status, 200)
        # ICONDIR: reserved 0, type 1, count; then 16-byte entries whose first
        # byte is the width (0 means 256).
        self.assertEqual(ico[:4], b"\x00\x00\x01\x00")
        count = int.from_bytes(ico[4:6], "little")
        self.assertEqual(sorted(ico[6 + 16 * i] for i in range(count)), [16, 32, 48])
        status, _, touch = self.d.request("GET", "/apple-touch-icon.png", token=False)
        self.assertEqual(status, 200)
        self.assertEqual(touch[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual((int.from_bytes(touch[16:20], "big"), int.from_bytes(touch[20:24], "big")), (180, 180))
        self.assertEqual(self.d.request("GET", "/apple-touch-icon-precomposed.png", token=False)[2], touch)
        for path, size in (("/favicon-16x16.png", 16), ("/favicon-32x32.png", 32), ("/icon-192.png", 192),
                           ("/icon-512.png", 512)):
            status, _, png = self.d.request("GET", path, token=False)
            self.assertEqual((status, int.from_bytes(png[16:20], "big")), (200, size), path)
        status, h, font = self.d.request("GET", "/assets/term-symbols.woff2", token=False)
        self.assertEqual((status, h["content-type"], font[:4]), (200, "font/woff2", b"wOF2"))
