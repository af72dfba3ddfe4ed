#!/usr/bin/env python3
"""Plants upward includes in a copy of the source tree and checks that
scripts/check-includes reports each one, and that the copy builds no longer
where a target may not see the folder it includes.

Each plant is one way an include can go the wrong way: angle brackets, a path
relative to the including file, an include from platform/ into the executive
and from platform/sim/ into app/, a header in a nested folder, tools/, the
tests of a low layer using a higher one's, and the product using the tests.
Usage: check_includes_test.py SOURCE_ROOT
"""
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(sys.argv.pop(1) if len(sys.argv) > 1 else pathlib.Path(__file__).parents[2]).resolve()

# (file, the line put at its top, what the report names)
PLANTS = [
    ("supervisor/launcher.cpp", "#include <console/break_option.h>",
     "include not found: supervisor/launcher.cpp:1 includes console/break_option.h (supervisor/ may not use it)"),
    ("base/calendar.cpp", '#include "../core/tick.h"',
     "upward include: base/calendar.cpp includes core/tick.h: base/ may not use core/"),
    ("platform/pc.cpp", '#include "core/tick.h"',
     "include not found: platform/pc.cpp:1 includes core/tick.h (platform/ may not use it)"),
    ("platform/types.h", '#include "../base/state.h"',
     "upward include: platform/types.h includes base/state.h: platform/ may not use base/"),
    ("platform/sim/sim_pc.cpp", '#include "app/kemo_host_hooks.h"',
     "include not found: platform/sim/sim_pc.cpp:1 includes app/kemo_host_hooks.h (platform/sim/ may not use it)"),
    ("schedule/parts/x.h", '#include "console/idle_screen.h"',
     "include not found: schedule/parts/x.h:1 includes console/idle_screen.h (schedule/ may not use it)"),
    ("schedule/parts/y.h", '#include "../../console/idle_screen.h"',
     "upward include: schedule/parts/y.h includes console/idle_screen.h: schedule/ may not use console/"),
    ("tools/help_file.cpp", '#include "schedule/loader.h"',
     "include not found: tools/help_file.cpp:1 includes schedule/loader.h (tools/ may not use it)"),
    ("tests/base/planted.h", '#include "tests/console/installed_console.h"',
     "upward include: tests/base/planted.h includes tests/console/installed_console.h: "
     "tests/base/ may not use tests/console/"),
    ("core/tick.cpp", '#include "tests/support/golden_screen.h"',
     "include not found: core/tick.cpp:1 includes tests/support/golden_screen.h (core/ may not use it)"),
]


def copy_tree(dest):
    def ignored(directory, names):
        here = pathlib.Path(directory)
        return [n for n in names if n.startswith(".") or (here / n / "CMakeCache.txt").exists()
                or (here == ROOT and n.startswith("build"))]
    shutil.copytree(ROOT, dest, ignore=ignored, symlinks=True)


def plant(src, path, line):
    target = src / path
    target.parent.mkdir(parents=True, exist_ok=True)
    before = target.read_text() if target.exists() else "#pragma once\n"
    target.write_text(line + "\n" + before)


class CheckIncludesCatchesPlants(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="kemo-includes-"))
        cls.src, cls.build = cls.tmp / "src", cls.tmp / "build"
        copy_tree(cls.src)
        for path, line, _ in PLANTS:
            plant(cls.src, path, line)
        subprocess.run(["cmake", "-S", cls.src, "-B", cls.build, "-G", "Ninja"], check=True,
                       stdout=subprocess.DEVNULL)
        run = subprocess.run([sys.executable, cls.src / "scripts" / "check-includes", cls.src, cls.build],
                             capture_output=True, text=True)
        cls.status, cls.report = run.returncode, run.stdout.splitlines()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_each_plant_is_reported(self):
        for path, line, expected in PLANTS:
            with self.subTest(path=path, line=line):
                self.assertIn(expected, self.report)
        self.assertEqual(self.status, 1)

    def test_nothing_else_is_reported(self):
        expected = {e for _, _, e in PLANTS}
        # A planted header pulls its fault into the files that include it
        # (those lines name the planted file), and base/ using core/ makes a
        # cycle of the two.
        planted = tuple(p for p, _, _ in PLANTS)
        others = [r for r in self.report if r not in expected and not any(p in r for p in planted)
                  and r != "include cycle between folders: base -> core -> base"]
        self.assertEqual(others, [])

    def test_a_hidden_upward_include_fails_to_compile(self):
        # The angle include compiles no longer: supervisor's target does not
        # see console/.
        run = subprocess.run(["cmake", "--build", self.build, "--target",
                              "CMakeFiles/kemo_supervisor.dir/supervisor/launcher.cpp.o"],
                             capture_output=True, text=True)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("console/break_option.h", run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()
