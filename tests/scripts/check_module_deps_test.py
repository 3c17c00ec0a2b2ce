"""The module check run on copies of this source tree: the tree as it is
passes; a daemon module that reaches the client library fails, whether it
includes a cli header itself or gets there through another module.

Run: QV_SOURCE_ROOT=<source root> python3 check_module_deps_test.py"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.environ.get("QV_SOURCE_ROOT") or os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "check-module-deps")


def copy_tree(dest):
    """The files the check reads: every module's CMakeLists.txt and sources."""
    for top in ("src", "pelmory"):
        src = os.path.join(ROOT, top)
        if not os.path.isdir(src):
            continue

        def ignore(folder, names):
            return [n for n in names if os.path.isfile(os.path.join(folder, n))
                    and not (n == "CMakeLists.txt" or n.endswith((".h", ".cpp")))]

        shutil.copytree(src, os.path.join(dest, top), ignore=ignore)


def run_check(root):
    return subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)


def append(path, text):
    with open(path, "a", encoding="utf-8") as f:
        f.write(text)


def replace(path, old, new):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    assert old in text, (path, old)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text.replace(old, new))


class ModuleCheck(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qv-module-deps-")
        self.addCleanup(shutil.rmtree, self.tmp)
        copy_tree(self.tmp)
        self.sweep_cmake = os.path.join(self.tmp, "src", "sweep", "CMakeLists.txt")
        self.sweep_cpp = os.path.join(self.tmp, "src", "sweep", "sweep.cpp")

    def test_the_tree_as_it_is_passes(self):
        r = run_check(self.tmp)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_sweep_including_a_cli_header_fails(self):
        append(self.sweep_cpp, '\n#include "cli/gossip.h"\n')
        # Undeclared: the include alone is a finding.
        r = run_check(self.tmp)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("sweep: includes cli", r.stdout)
        # Declared too: the daemon rule still refuses it.
        replace(self.sweep_cmake, "DEPS ", "DEPS qv_cli ")
        r = run_check(self.tmp)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("sweep: daemon module depends on cli (sweep -> cli)", r.stdout)

    def test_reaching_cli_through_another_module_fails(self):
        # A module below the daemon (fleet) that links the client library
        # brings it into every daemon module above it.
        fleet_cmake = os.path.join(self.tmp, "src", "fleet", "CMakeLists.txt")
        append(os.path.join(self.tmp, "src", "fleet", "gossip.cpp"), '\n#include "cli/client_api.h"\n')
        replace(fleet_cmake, "DEPS ", "DEPS qv_cli ")
        r = run_check(self.tmp)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("sweep: daemon module depends on cli (sweep -> fleet -> cli)", r.stdout)


if __name__ == "__main__":
    unittest.main()
