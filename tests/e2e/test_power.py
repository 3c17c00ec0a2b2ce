"""Power metering: the sampler's start line, and a busy tab's CPU share in the
tab list, the usage list and `stats`."""

import os
import re
import unittest

from harness import Daemon, DaemonTest

START_LINE = re.compile(r"power monitor: (\d+) CPUs, RAPL (available|unavailable)")
# The busy loop runs in a grandchild of the tab's shell and ends on its own
# after this long, whatever happens to the test.
BUSY_SECONDS = 40
BUSY = f"timeout {BUSY_SECONDS} sh -c 'sh -c \"while :; do :; done\"' &\n"


def per_cpu_lines():
    """The per-CPU lines of /proc/stat, counted as the sampler counts them."""
    n = 0
    with open("/proc/stat", "rb") as f:
        for line in f.read().split(b"\n"):
            line = line.rstrip(b"\r")
            if line.startswith(b"cpu") and (len(line) == 3 or line[3:4] not in (b" ", b"\t")):
                n += 1
    return max(n, 1)


def rapl_readable():
    try:
        with open("/sys/class/powercap/intel-rapl:0/energy_uj", "rb") as f:
            f.read()
        return True
    except OSError:
        return False


def battery_discharging():
    root = "/sys/class/power_supply"
    try:
        names = os.listdir(root)
    except OSError:
        return False
    for name in names:
        if not name.startswith("BAT"):
            continue
        try:
            with open(os.path.join(root, name, "status")) as f:
                if f.read().strip() == "Discharging":
                    return True
        except OSError:
            pass
    return False


class PowerSampler(DaemonTest):
    def setUp(self):
        self.d = Daemon(env={"QUORVANE_LOG": "info"}).wait_ready()

    def tab_figures(self):
        status, body = self.d.json("GET", "/tabs")
        self.assertEqual(status, 200)
        return body

    def test_start_line_and_a_busy_grandchild_raises_its_tab_share(self):
        m = self.wait_for(lambda: START_LINE.search(self.d.log()), what="the power monitor line")
        self.assertEqual(int(m.group(1)), per_cpu_lines())
        self.assertEqual(m.group(2), "available" if rapl_readable() else "unavailable")

        status, _, _ = self.d.request("POST", "/tabs/0/input", body=BUSY.encode())
        self.assertEqual(status, 200)
        try:
            busy = lambda: self.tab_figures()["tabs"][0]["cpu_percent"] > 30
            self.wait_for(busy, timeout=20, interval=0.5, what="tab 0's share of a busy loop")

            usage = lambda: self.d.json("GET", "/tabs/usage")[1][0]["cpu_percent"] > 30
            self.wait_for(usage, timeout=10, interval=0.5, what="the usage list's share")

            def stats_cpu():
                code, out, _ = self.d.cli("stats", "0")
                m = re.search(r"^  CPU +([0-9.]+) %$", out, re.M)
                return code == 0 and m is not None and float(m.group(1)) > 30

            self.wait_for(stats_cpu, timeout=10, interval=0.5, what="stats' CPU line")

            body = self.tab_figures()
            if not rapl_readable():
                self.assertNotIn("watts", body["tabs"][0])
                if not battery_discharging():
                    self.assertEqual(body["host"], {})
        finally:
            # timeout ends its whole process group on TERM.
            self.d.request("POST", "/tabs/0/input", body=b"kill %1\n")

        idle = lambda: self.tab_figures()["tabs"][0]["cpu_percent"] < 10
        self.wait_for(idle, timeout=20, interval=0.5, what="tab 0's share after the loop ended")


if __name__ == "__main__":
    unittest.main()
