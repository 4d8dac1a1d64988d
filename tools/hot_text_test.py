#!/usr/bin/env python3
"""Cases of tools/hot_text.py over small made-up profiles and link maps."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hot_text  # noqa: E402

# Two profiles in callgrind's compressed form: a name is given once with its
# number and later by the number alone, and ob= switches the object.
PROFILES = [
    "ob=(1) /b/pelmar\nfn=(1) _Z4mainv\ncfn=(2) strlen\ncalls=1 0\n"
    "ob=(2) /lib/libc.so.6\nfn=(2)\n"
    "ob=(1)\nfn=(3) _Z6uploadv\n",
    # Numbers start again in another file.
    "ob=(1) /lib/libc.so.6\nfn=(1) _Z6uploadv_in_libc\n"
    "ob=(2) /b/pelmar\nfn=(2) _Z4loadv\n",
]

MAP = """Archive member included to satisfy reference by file (symbol)
Linker script and memory map

 .text          0x0000000000001000      0x200 src/cli/libcli.a(upload.cpp.o)
 .text._Z4loadv
                0x0000000000002000       0x40 src/config/libconfig.a(config.cpp.o)
 .rodata        0x0000000000009000       0x10 src/cli/libcli.a(upload.cpp.o)
 .text.startup  0x0000000000003000       0x80 src/cli/libcli.a(upload.cpp.o)
 .text          0x0000000000004000    0x30000 src/big/libbig.a(big.cpp.o)
 .text          0x0000000000040000      0x100 src/a/liba.a(one.cpp.o)
 .text          0x0000000000041000      0x100 src/a/liba.a(two.cpp.o)
 .text          0x0000000000042000       0x80 main.cpp.o
"""


class Parsing(unittest.TestCase):
    def test_profiles_name_the_programs_own_functions(self):
        with tempfile.TemporaryDirectory() as d:
            paths = []
            for i, text in enumerate(PROFILES):
                paths.append(os.path.join(d, f"{i}.cg"))
                with open(paths[-1], "w") as f:
                    f.write(text)
            self.assertEqual(hot_text.profiled_functions(paths), {"_Z4mainv", "_Z6uploadv", "_Z4loadv"})

    def test_map_gives_code_sections_in_both_line_forms(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "p.map")
            with open(path, "w") as f:
                f.write(MAP)
            sections = hot_text.code_sections(path)
        self.assertIn((0x1000, 0x200, ".text", "src/cli/libcli.a(upload.cpp.o)"), sections)
        self.assertIn((0x2000, 0x40, ".text._Z4loadv", "src/config/libconfig.a(config.cpp.o)"), sections)
        self.assertNotIn(".rodata", [s[2] for s in sections])


class Script(unittest.TestCase):
    def setUp(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "p.map")
            with open(path, "w") as f:
                f.write(MAP)
            self.sections = hot_text.code_sections(path)

    def test_cases(self):
        # (profiled name, its address(es), line in the code part or None, line in the data part or None)
        cases = [
            ("_Z6uploadv", [0x1010], "*libcli.a:upload.cpp.o(.text)", "*libcli.a:upload.cpp.o(.rodata .rodata.*)"),
            ("_Z4loadv", [0x2000], "*(.text._Z4loadv)", None),
            ("_Z4mainv", [0x42000], "*main.cpp.o(.text)", "*main.cpp.o(.rodata .rodata.*)"),
            # A file's start-up code is left to the default script.
            ("_GLOBAL__sub_I_upload", [0x3000], None, None),
            # One used function does not bring in a large file.
            ("_Z3bigv", [0x4000], None, None),
            # A local name in two files could be either.
            ("_Z5clonev.constprop.0", [0x40010, 0x41010], None, None),
        ]
        for name, addresses, code, data in cases:
            with self.subTest(name=name):
                out = hot_text.script({name}, [(name, a) for a in addresses], self.sections, 96 * 1024)
                text_part, data_part = out.split(".rodata.pelmar_hot")
                lines = [l.strip() for l in text_part.splitlines() if l.startswith("    ")]
                self.assertEqual(lines, [code] if code else [])
                lines = [l.strip() for l in data_part.splitlines() if l.startswith("    ")]
                self.assertEqual(lines, [data] if data else [])

    def test_unprofiled_functions_stay_where_they_are(self):
        out = hot_text.script({"_Z4loadv"}, [("_Z4loadv", 0x2000), ("_Z6uploadv", 0x1010)], self.sections, 96 * 1024)
        self.assertIn("*(.text._Z4loadv)", out)
        self.assertNotIn("upload.cpp.o", out)


if __name__ == "__main__":
    unittest.main()
