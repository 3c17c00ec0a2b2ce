#!/usr/bin/env python3
"""The mixed soak for as long as it is told (tests/e2e/soak_driver.py has the
mix; the e2e test runs it for a minute).

Starts the real daemon (QV_BINARY, else ./build/quorvane-headless) in a
throw-away home and runs, all at once: numbered-line printers in every tab;
viewers over both listeners with each credential that keep up, lag and
reconnect from their byte count; requests over HTTP/1.1, HTTP/2 and
WebSocket with the master token, each share token and none; uploads and
downloads checked byte for byte; rebuilds in place of one tab and several,
in front and not; a cut and its lifting where the host allows; a graceful
restart, a share-token reset and a kill -9 restart, a third of the time
apart. Prints the invariant table and the figures: requests, uploads and
their bytes, downloads, rebuilds, cuts, viewer sessions and bytes, lines
printed, peak and last RSS. Exits 1 when an invariant broke.

Usage: bench/soak.py [--secs N] [--seed S]
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import soak_driver  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--secs", type=float, default=900)
    ap.add_argument("--seed", type=int, default=None)
    args = ap.parse_args()
    if not os.environ.get("QV_BINARY"):
        os.environ["QV_BINARY"] = os.path.join(HERE, "..", "build", "quorvane-headless")
    report = soak_driver.run(args.secs, seed=args.seed)
    print(report.table())
    for reason in report.skipped:
        print(f"soak: skipped {reason}")
    for key, value in report.figures.items():
        print(f"soak: {key} {value}")
    return 0 if all(inv.held for inv in report.invariants.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
