#!/usr/bin/env python3
"""The relay's cost: the same requests sent straight to a stand-in egress
proxy and through a daemon relaying to it, in one run. Reports the time to
first byte of a small POST (median, p95) and the throughput of a 64 MiB
streamed reply. Goals: at most 3 ms added at the median, at least 50 % of
the direct throughput.

Starts the real daemon (QV_BINARY, else ./build/quorvane-headless) in a
throw-away home.

Usage: bench/relay.py [--requests N] [--mib N]
"""

import argparse
import http.client
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("QV_BINARY", os.path.join(HERE, "..", "build", "quorvane-headless"))

from harness import Daemon  # noqa: E402
from relay_standin import Standin  # noqa: E402

ENDPOINT_ID = "6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f"


def ttfb(port, path, headers, body=b'{"m":1}'):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    t0 = time.perf_counter()
    conn.request("POST", path, body=body, headers=headers)
    resp = conn.getresponse()
    resp.read(1)
    t = time.perf_counter() - t0
    resp.read()
    conn.close()
    return t


def throughput(port, path, headers):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    t0 = time.perf_counter()
    conn.request("POST", path, body=b"{}", headers=headers)
    resp = conn.getresponse()
    n = 0
    while True:
        piece = resp.read1(1 << 16)
        if not piece:
            break
        n += len(piece)
    conn.close()
    return n / (time.perf_counter() - t0) / (1 << 20)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--requests", type=int, default=300)
    ap.add_argument("--mib", type=int, default=64)
    args = ap.parse_args()

    up = Standin("rt")
    d = Daemon(prefs={"remote_endpoints": [{"id": ENDPOINT_ID, "label": "up", "url": up.url, "token": "",
                                            "cert_sha256": "", "relay_token": "rt"}],
                      "relay_endpoint_id": ENDPOINT_ID})
    try:
        d.wait_ready()
        # The relay token is minted on first use: a refused request makes it.
        d.request("POST", "/relay/anthropic/v1/x", body=b"", headers={"x-api-key": "k"}, token=False)
        with open(os.path.join(d.home.state_dir, "relay.token")) as f:
            token = f.read().strip()
        path = "/relay/anthropic/v1/messages"
        direct_h = {"Authorization": "Bearer rt"}
        relay_h = {"x-api-key": token}

        up.script.update(status=200, content_type="application/json", body=b"{}", chunks=0)
        direct = [ttfb(up.port, path, direct_h) for _ in range(args.requests)]
        relayed = [ttfb(d.port, path, relay_h) for _ in range(args.requests)]

        def p95(xs):
            return sorted(xs)[int(len(xs) * 0.95) - 1]

        print(f"small POST time to first byte (ms): direct median {statistics.median(direct) * 1e3:.2f} "
              f"p95 {p95(direct) * 1e3:.2f}; relayed median {statistics.median(relayed) * 1e3:.2f} "
              f"p95 {p95(relayed) * 1e3:.2f}; added at the median "
              f"{(statistics.median(relayed) - statistics.median(direct)) * 1e3:.2f} (goal <= 3)")

        piece = b"x" * (1 << 16)
        up.script.update(body=piece, chunks=args.mib * 16, pause=0.0, content_type="application/octet-stream")
        direct_tp = throughput(up.port, path, direct_h)
        relayed_tp = throughput(d.port, path, relay_h)
        print(f"{args.mib} MiB streamed reply (MiB/s): direct {direct_tp:.1f}, relayed {relayed_tp:.1f} "
              f"({relayed_tp / direct_tp * 100:.0f} % of direct; goal >= 50 %)")
    finally:
        d.stop()
        up.stop()


if __name__ == "__main__":
    main()
