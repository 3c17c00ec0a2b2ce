"""Static files and the API description against the real binary: served
without a token, cached by entity tag, the terminal script cut and gzipped,
the catalogue, and the description's installed copies in a private mount
namespace."""

import gzip
import os
import shutil
import subprocess
import tempfile
import unittest

import yaml

from harness import Daemon, DaemonTest

ROBOTS = b"User-agent: *\nDisallow: /\n"
CATALOG = (b'{"linkset":[{"anchor":"/.well-known/api-catalog","service-desc":[{"href":"/openapi.yaml",'
           b'"type":"application/yaml","title":"quorvane local API (OpenAPI 3.1)"}]}]}')
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VALIDATOR = os.path.join(SOURCE_DIR, "node_modules", ".bin", "validate-api")
VERSION = "0.5.0-dev"


def validate(test, text):
    """Runs the OpenAPI 3.1 schema validator from package-lock.json on a document."""
    test.assertTrue(os.path.exists(VALIDATOR), f"{VALIDATOR} missing: run `npm ci` (scripts/install-deps)")
    with tempfile.NamedTemporaryFile("wb", suffix=".yaml", delete=False) as f:
        f.write(text)
        path = f.name
    try:
        proc = subprocess.run([VALIDATOR, path], capture_output=True, timeout=60)
    finally:
        os.unlink(path)
    test.assertEqual(proc.returncode, 0, proc.stdout.decode() + proc.stderr.decode())
    test.assertIn('"valid": true', proc.stdout.decode())


class StaticFiles(DaemonTest):
    def get(self, path, headers=None, method="GET", token=False):
        return self.d.request(method, path, headers=headers, token=token)

    def test_robots(self):
        status, h, body = self.get("/robots.txt")
        self.assertEqual((status, body), (200, ROBOTS))
        self.assertEqual(h["etag"], '"8fa48442"')
        self.assertEqual(h["cache-control"], "public, max-age=86400")
        self.assertEqual(h["content-type"], "text/plain; charset=utf-8")

        status, h, body = self.get("/robots.txt", {"If-None-Match": '"8fa48442"'})
        self.assertEqual((status, body), (304, b""))
        self.assertEqual(h["cache-control"], "public, max-age=86400")
        # A weak tag is another tag.
        self.assertEqual(self.get("/robots.txt", {"If-None-Match": 'W/"8fa48442"'})[0], 200)
        # Trailing slash, query and a wrong token change nothing.
        for path in ("/robots.txt/", "/robots.txt?version=3"):
            self.assertEqual(self.get(path)[::2], (200, ROBOTS), path)
        self.assertEqual(self.get("/robots.txt", {"Authorization": "Bearer wrong"})[::2], (200, ROBOTS))
        status, h, body = self.get("/robots.txt", method="HEAD")
        self.assertEqual((status, h["content-length"], body), (200, "26", b""))

    def test_other_methods_are_routed(self):
        status, _, body = self.get("/robots.txt", method="POST", token=True)
        self.assertEqual((status, body), (404, b'{"error":"not found"}'))
        self.assertEqual(self.get("/robots.txt", method="POST")[0], 401)
        # A row whose file is not built in is not static: it needs a token.
        if not os.path.exists(os.path.join(SOURCE_DIR, "assets", "main.js")):
            self.assertEqual(self.get("/assets/main.js")[0], 401)

    def test_api_catalog(self):
        for _ in range(2):
            status, h, body = self.get("/.well-known/api-catalog", {"Accept-Encoding": "gzip"})
            self.assertEqual((status, body), (200, CATALOG))
            self.assertEqual(len(body), 162)
            self.assertEqual(h["content-type"], "application/linkset+json")
            self.assertEqual(h["cache-control"], "no-cache")
            self.assertEqual(h["x-robots-tag"], "noindex, nofollow, noarchive")
            for absent in ("etag", "vary", "content-encoding"):
                self.assertNotIn(absent, h)

    def test_terminal_script(self):
        status, h, plain = self.get("/assets/xterm-6.0.0.js")
        self.assertEqual(status, 200)
        self.assertEqual(len(plain), 488630)
        self.assertNotIn(b"//# sourceMappingURL=", plain)
        self.assertTrue(plain.endswith(b"\n"))
        self.assertEqual(h["cache-control"], "public, max-age=31536000, immutable")
        self.assertNotIn("content-encoding", h)

        status, hz, packed = self.get("/assets/xterm-6.0.0.js", {"Accept-Encoding": "gzip"})
        self.assertEqual(status, 200)
        self.assertEqual(hz["content-encoding"], "gzip")
        self.assertTrue(hz["etag"].endswith('-gz"'), hz["etag"])
        self.assertEqual(hz["etag"], h["etag"][:-1] + '-gz"')
        self.assertEqual(gzip.decompress(packed), plain)
        self.assertEqual(self.get("/assets/xterm-6.0.0.js", {"Accept-Encoding": "gzip",
                                                              "If-None-Match": hz["etag"]})[0], 304)

        # The style sheet and the add-on are served unchanged.
        npm = os.path.join(SOURCE_DIR, "node_modules", "@xterm")
        for path, source in (("/assets/xterm-6.0.0.css", "xterm/css/xterm.css"),
                             ("/assets/xterm-unicode11-6.0.0.js", "addon-unicode11/lib/addon-unicode11.js")):
            with open(os.path.join(npm, source), "rb") as f:
                self.assertEqual(self.get(path)[::2], (200, f.read()), path)

    def test_openapi_document(self):
        status, h, body = self.get("/openapi.yaml")
        self.assertEqual(status, 200)
        self.assertEqual(h["content-type"], "application/yaml; charset=utf-8")
        self.assertEqual(h["cache-control"], "no-cache")
        text = body.decode("utf-8")
        self.assertIn("openapi: 3.1.0", text)
        self.assertIn(f"version: {VERSION}", text)
        self.assertNotIn("version: 0.0.0", text)
        validate(self, body)


# The operations of the description with the responses each lists.
OPERATIONS = {
    ("/claims", "get"): {"200"},
    ("/claims", "post"): {"200", "409", "400"},
    ("/claims/release", "post"): {"200", "400"},
    ("/fleet", "get"): {"200"},
    ("/blackboard", "get"): {"200"},
    ("/blackboard", "post"): {"200", "400", "413"},
    ("/logs", "get"): {"200", "401", "403"},
    ("/tabs", "get"): {"200", "401"},
    ("/tabs", "post"): {"200", "401", "503"},
    ("/tabs/{idx}/output", "get"): {"200", "401"},
    ("/tabs/{idx}/input", "post"): {"200", "401", "403", "423"},
    ("/tabs/{idx}/activate", "post"): {"200", "401"},
    ("/tabs/{idx}/rename", "post"): {"200", "400", "401"},
    ("/tabs/{idx}", "delete"): {"200", "401"},
    ("/tabs/by-id/{id}/status", "post"): {"200", "401"},
    ("/tabs/by-id/{id}/context", "post"): {"200", "401"},
    ("/tabs/by-id/{id}/bg-color", "post"): {"200", "401"},
    ("/tabs/by-id/{id}/schedule", "post"): {"200", "401"},
    ("/tabs/by-id/{id}/net", "post"): {"200", "401", "404", "412", "409", "500", "504"},
    ("/tabs/by-id/{id}/net-allow", "post"): {"200", "400", "401", "404", "409", "500", "504"},
    ("/tabs/by-id/{id}/ssh-agent", "post"): {"200", "401", "404", "501"},
    ("/tabs/by-id/{id}/view", "get"): {"200", "401"},
    ("/tabs/by-id/{id}/ws", "get"): {"101", "400", "401", "403"},
    ("/tabs/rotate-tokens", "post"): {"200", "401"},
    ("/master-token/reset", "post"): {"200", "401", "500"},
}

SCHEMA_MEMBERS = {
    "Error": ["error"],
    "Claim": ["key", "holder", "granted_ms", "expires_ms", "fence"],
    "FleetNode": ["id", "kind", "label", "status", "uuid"],
    "FleetEdge": ["from", "to", "kind", "label", "leased", "expires_in_ms"],
    "BlackboardEntry": ["ts", "msg", "id", "origin", "from", "topic", "kind", "task", "cost", "to", "ok"],
    "Tab": ["id", "index", "name", "cwd", "active", "locked", "lock_reason", "agent_state", "agent_kind", "led",
            "last_used_at", "context", "viewers", "output_crc", "output_len", "watts"],
}

METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")


class DescriptionStructure(DaemonTest):
    def setUp(self):
        super().setUp()
        status, _, body = self.d.request("GET", "/openapi.yaml", token=False)
        self.assertEqual(status, 200)
        self.doc = yaml.safe_load(body.decode("utf-8"))

    def test_top_level(self):
        d = self.doc
        self.assertEqual(list(d), ["openapi", "info", "servers", "security", "tags", "paths", "components"])
        self.assertEqual(d["openapi"], "3.1.0")
        self.assertEqual(d["info"]["title"], "quorvane local API")
        self.assertEqual(d["info"]["version"], VERSION)
        self.assertEqual(d["info"]["license"]["name"], "MPL-2.0")
        self.assertTrue(d["info"]["description"].strip())
        urls = " ".join(s["url"] for s in d["servers"])
        self.assertIn("http://127.0.0.1:7890", urls)
        self.assertIn(":7891", urls)
        self.assertEqual(sorted(k for s in d["security"] for k in s), ["bearerAuth", "shareToken"])
        self.assertEqual([t["name"] for t in d["tags"]], ["tabs", "tokens", "logs"])

    def test_operations_and_responses(self):
        found = {}
        for path, item in self.doc["paths"].items():
            for method, op in item.items():
                if method in METHODS:
                    found[(path, method)] = set(op["responses"])
        self.assertEqual(len(self.doc["paths"]), 22)
        self.assertEqual(found, OPERATIONS)
        ops = self.doc["paths"]
        self.assertIn("text/plain", ops["/tabs/{idx}/output"]["get"]["responses"]["200"]["content"])
        self.assertIn("text/html", ops["/tabs/by-id/{id}/view"]["get"]["responses"]["200"]["content"])
        claims = ops["/claims"]["post"]["requestBody"]["content"]["application/json"]["schema"]["properties"]
        self.assertEqual((claims["key"]["maxLength"], claims["holder"]["maxLength"], claims["ttl_ms"]["default"]),
                         (200, 100, 300000))
        allow = ops["/tabs/by-id/{id}/net-allow"]["post"]["requestBody"]["content"]["application/json"]["schema"]
        self.assertEqual(list(allow["properties"]), ["presets", "domains", "cidrs"])
        status = ops["/tabs/by-id/{id}/status"]["post"]["requestBody"]["content"]["application/json"]["schema"]
        self.assertEqual(sorted(status["properties"]["state"]["enum"]), ["error", "idle", "thinking", "waiting"])

    def test_components(self):
        c = self.doc["components"]
        schemes = c["securitySchemes"]
        self.assertEqual((schemes["bearerAuth"]["type"], schemes["bearerAuth"]["scheme"]), ("http", "bearer"))
        self.assertEqual((schemes["shareToken"]["type"], schemes["shareToken"]["in"], schemes["shareToken"]["name"]),
                         ("apiKey", "query", "token"))
        idx, tab_id = c["parameters"]["idx"], c["parameters"]["id"]
        self.assertEqual((idx["in"], idx["schema"]["type"]), ("path", "integer"))
        self.assertEqual((tab_id["in"], tab_id["schema"]["format"]), ("path", "uuid"))
        for name in ("Unauthorized", "Forbidden"):
            self.assertEqual(c["responses"][name]["content"]["application/json"]["schema"]["$ref"],
                             "#/components/schemas/Error")
        self.assertEqual(set(c["schemas"]), set(SCHEMA_MEMBERS))
        for name, members in SCHEMA_MEMBERS.items():
            self.assertEqual(list(c["schemas"][name]["properties"]), members, name)
        self.assertEqual(c["schemas"]["FleetNode"]["properties"]["kind"]["enum"], ["host", "agent", "task"])
        self.assertEqual(c["schemas"]["FleetEdge"]["properties"]["kind"]["enum"],
                         ["runs_on", "announced", "bid", "works_on", "home", "peer"])
        kind = c["schemas"]["BlackboardEntry"]["properties"]["kind"]
        self.assertEqual((kind["enum"], kind["default"]), (["note", "announce", "bid", "award", "done"], "note"))


def private_doc_wrapper():
    """Words that run the daemon in a private mount namespace with an empty
    tmpfs over /usr/share/doc, and the nsenter words that enter it; None when
    this host allows no such namespace."""
    if not shutil.which("unshare") or not shutil.which("nsenter"):
        return None
    as_root = os.geteuid() == 0
    unshare = ["unshare", "-m", "--propagation", "private"] if as_root else ["unshare", "-r", "-m"]
    probe = subprocess.run([*unshare, "sh", "-c", "mount -t tmpfs tmpfs /usr/share/doc"], capture_output=True)
    if probe.returncode != 0:
        return None
    wrapper = [*unshare, "sh", "-c", 'mount -t tmpfs tmpfs /usr/share/doc && exec "$@"', "sh"]
    # -r: the daemon's own root too, so that in a chroot the edits land in
    # its namespace's tree and never in the host's.
    enter = ["nsenter", "-m", "-r"] if as_root else ["nsenter", "-U", "-m", "-r", "--preserve-credentials"]
    return wrapper, enter


class InstalledDescription(unittest.TestCase):
    FIRST = "/usr/share/doc/quorvane/openapi.yaml"
    SECOND = "/usr/share/doc/quorvane-headless/openapi.yaml"

    def setUp(self):
        words = private_doc_wrapper()
        if words is None:
            self.skipTest("no private mount namespace on this host")
        wrapper, self.enter = words
        self.host_had = {p: os.path.exists(p) for p in (self.FIRST, self.SECOND)}
        self.d = Daemon(wrapper=wrapper).wait_ready()

    def tearDown(self):
        self.d.stop()
        # The host's own /usr/share/doc never saw the edits.
        for path, existed in self.host_had.items():
            self.assertEqual(os.path.exists(path), existed, path)

    def inside(self, script, data=b""):
        proc = subprocess.run([*self.enter, "-t", str(self.d.proc.pid), "--", "sh", "-c", script],
                              input=data, capture_output=True, timeout=10)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())

    def install(self, path, data):
        self.inside('mkdir -p "$(dirname "$0")" && cat > "$0"'.replace("$0", path), data)

    def served(self):
        status, _, body = self.d.request("GET", "/openapi.yaml", token=False)
        self.assertEqual(status, 200)
        return body

    def test_installed_copies_in_order(self):
        embedded = self.served()
        self.assertIn(f"version: {VERSION}".encode(), embedded)

        self.install(self.SECOND, b"second:\n  version: 0.0.0\n")
        self.assertEqual(self.served(), f"second:\n  version: {VERSION}\n".encode())

        self.install(self.FIRST, b"first:\n  version: 0.0.0\n")
        self.assertEqual(self.served(), f"first:\n  version: {VERSION}\n".encode())

        # Another version is served as it is.
        self.install(self.FIRST, b"first:\n  version: 2.0.1\n")
        self.assertEqual(self.served(), b"first:\n  version: 2.0.1\n")

        # A first copy that is not UTF-8 passes to the second.
        self.install(self.FIRST, b"first: \xff\xfe\n")
        self.assertEqual(self.served(), f"second:\n  version: {VERSION}\n".encode())

        self.inside(f"rm -f {self.FIRST} {self.SECOND}")
        self.assertEqual(self.served(), embedded)


if __name__ == "__main__":
    unittest.main()
