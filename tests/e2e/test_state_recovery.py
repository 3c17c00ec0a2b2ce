"""A tabs.json over the size cap is refused with its warning, and the
daemon starts from the newest backup instead."""

import json
import os
import time
import unittest
import uuid

from harness import Daemon, Home

CAP = 16 * 1024 * 1024


class StateRecovery(unittest.TestCase):
    def test_oversized_tabs_json_loads_the_backup(self):
        home = Home()
        try:
            saved = os.path.join(home.home, ".local", "quorvane")
            os.makedirs(saved)
            path = os.path.join(saved, "tabs.json")
            with open(path, "w") as f:
                f.write("{" + " " * (CAP - 1) + "}")  # one byte over the cap
            with open(path + ".bak", "w") as f:
                json.dump({"tabs": [{"id": str(uuid.uuid4()), "name": "FromBackup"}], "active": 0}, f)
            d = Daemon(home=home, env={"QUORVANE_LOG": "warn"}).wait_ready()
            try:
                names = []
                for _ in range(100):
                    status, doc = d.json("GET", "/tabs")
                    names = [t["name"] for t in doc["tabs"]]
                    if names:
                        break
                    time.sleep(0.05)
                self.assertEqual(names, ["FromBackup"])
                log = d.log()
                self.assertIn(f"state file {path} is {CAP + 1} bytes (> {CAP} cap) \u2014 refusing to load", log)
                self.assertIn(f"loaded state from backup {path}.bak", log)
            finally:
                d.stop()
        finally:
            home.cleanup()


if __name__ == "__main__":
    unittest.main()
