"""About a minute of everything the daemon serves at once against one real
daemon (tests/e2e/soak_driver.py has the mix), with a restart of each kind
and a share-token reset, judged by a table of invariants: each one is
reported, and the test fails on any that broke."""

import unittest

import soak_driver

SECONDS = 60


class Soak(unittest.TestCase):
    def test_mixed_minute(self):
        report = soak_driver.run(SECONDS)
        print("\n" + report.table())
        print("figures: " + ", ".join(f"{k} {v}" for k, v in report.figures.items()))
        for reason in report.skipped:
            print(f"skipped: {reason}")
        for name, inv in report.invariants.items():
            with self.subTest(invariant=name):
                self.assertTrue(inv.checks > 0, f"{name}: never checked")
                self.assertTrue(inv.held, f"{name}:\n" + "\n".join(inv.failures))


if __name__ == "__main__":
    unittest.main()
