#!/usr/bin/env python3
"""Writes the linker script that gathers the code a short run of pelmar uses.

The kernel maps a program's code 64 KiB around each page it first touches, so
a command that runs a few hundred functions spread over 18 MB of code holds
about 40 such windows. The script puts the sections of those functions side
by side ahead of the rest of the code, where they fill a handful of windows.

Inputs, from a build of the program:
  - a link map: relink pelmar with -Wl,-Map=pelmar.map (the link command is
    `ninja -C build -t commands src/cmd/pelmar/pelmar | tail -1`);
  - the program itself (its symbol table);
  - callgrind profiles of the runs to serve, taken with --demangle=no, e.g.
    `valgrind --tool=callgrind --demangle=no --callgrind-out-file=up.cg
     pelmar upload clip.mp4` against a receiver, and the same with --local.

  tools/hot_text.py --map pelmar.map --program build/src/cmd/pelmar/pelmar \
      up.cg local.cg > src/cmd/pelmar/hot_text.ld

A function is placed by its own section (inline and template functions) or by
its object file's .text, taken whole unless it is larger than --max-text (a
few functions used in a large file cost more window than they save). The
read-only data of the files taken whole (their strings, tables) is gathered
the same way ahead of .rodata: strings merge within each of the two parts. Names
that several files define locally (compiler clones) are left where they are.
A pattern that no longer matches anything is harmless: the code is then only
placed as without the script.

  tools/hot_text.py --check PROGRAM SYMBOL... exits 1 unless every symbol
  lies in the program's gathered section (a script that stopped matching).
"""
import argparse
import bisect
import collections
import re
import subprocess
import sys

NAME = re.compile(r"^(ob|fn|cob|cfn)=\((\d+)\)(?: (.*))?$")


def profiled_functions(paths):
    """Functions the profiles ran inside the program (object named */pelmar)."""
    hot = set()
    for path in paths:
        objects, functions, current = {}, {}, None
        with open(path, errors="replace") as f:
            for line in f:
                m = NAME.match(line.rstrip("\n"))
                if not m:
                    continue
                kind, ident, name = m.groups()
                table = objects if kind in ("ob", "cob") else functions
                if name is not None:
                    table[ident] = name
                if kind == "ob":
                    current = objects.get(ident)
                elif kind == "fn" and current and current.endswith("/pelmar"):
                    hot.add(functions[ident])
    return hot


def code_sections(map_path):
    """(address, size, section, object) of every code input section in the map."""
    out = []
    with open(map_path, errors="replace") as f:
        lines = f.read().split("\n")
    start = next(i for i, l in enumerate(lines) if l.startswith("Linker script and memory map"))
    pending = None
    for line in lines[start:]:
        m = re.match(r"^ (\.text\S*)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(.*)$", line)
        if m:
            out.append((int(m.group(2), 16), int(m.group(3), 16), m.group(1), m.group(4)))
            pending = None
            continue
        m = re.match(r"^ (\.text\S*)$", line)
        if m:
            pending = m.group(1)
            continue
        if pending:
            m = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(.*)$", line)
            if m:
                out.append((int(m.group(1), 16), int(m.group(2), 16), pending, m.group(3)))
            pending = None
    out.sort()
    return out


def pattern(section, obj):
    if section != ".text":
        return f"*({section})"
    m = re.match(r"^(.*)\((.*)\)$", obj)
    if m:
        return f"*{m.group(1).split('/')[-1]}:{m.group(2)}(.text)"
    return f"*{obj.split('/')[-1]}(.text)"


def check(program, symbols):
    """0 when every symbol lies in the program's gathered code, else 1."""
    span = None
    out = subprocess.run(["readelf", "-SW", program], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        p = line.replace("[ ", "[").split()
        if len(p) > 5 and p[1] == ".text.pelmar_hot":
            span = (int(p[3], 16), int(p[3], 16) + int(p[5], 16))
    if span is None:
        print(f"{program} has no .text.pelmar_hot section", file=sys.stderr)
        return 1
    found = {}
    nm = subprocess.run(["nm", program], capture_output=True, text=True, check=True).stdout
    for line in nm.splitlines():
        p = line.split()
        if len(p) == 3 and p[2] in symbols:
            found[p[2]] = int(p[0], 16)
    bad = [s for s in symbols if s not in found or not span[0] <= found[s] < span[1]]
    for s in bad:
        print(f"{s} is not in the gathered code: regenerate the script (tools/hot_text.py)", file=sys.stderr)
    return 1 if bad else 0


def script(hot, symbols, sections, max_text):
    """The linker script for the profiled functions hot, given the program's
    (name, address) code symbols and the map's input sections."""
    count, address = collections.Counter(), {}
    for name, at in symbols:
        if name in hot:
            count[name] += 1
            address[name] = at
    starts = [s[0] for s in sections]
    chosen = {}
    for name, n in count.items():
        # A name several files define locally could be any of them.
        if n != 1:
            continue
        i = bisect.bisect_right(starts, address[name]) - 1
        if i >= 0 and starts[i] <= address[name] < starts[i] + sections[i][1]:
            chosen[starts[i]] = sections[i]

    lines, files = [], []
    for _, size, section, obj in sorted(chosen.values()):
        # Start-up, cold and exit code is already grouped by the default script.
        if section.startswith((".text.startup", ".text.unlikely", ".text.exit", ".text.hot")):
            continue
        if section == ".text" and size > max_text:
            continue
        lines.append("    " + pattern(section, obj))
        if section == ".text":
            files.append("    " + pattern(section, obj).replace("(.text)", "(.rodata .rodata.*)"))
    return (
        "/* Written by tools/hot_text.py: the code of a short run of pelmar, and the\n"
        "   constants and strings of the files it runs whole, placed together ahead\n"
        "   of the rest. Regenerate it as that script says. */\n"
        "SECTIONS\n{\n  .text.pelmar_hot :\n  {\n" + "\n".join(lines) + "\n  }\n}\nINSERT BEFORE .text;\n"
        "SECTIONS\n{\n  .rodata.pelmar_hot :\n  {\n" + "\n".join(files) + "\n  }\n}\nINSERT BEFORE .rodata;\n")


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--check":
        sys.exit(check(sys.argv[2], sys.argv[3:]))
    ap = argparse.ArgumentParser()
    ap.add_argument("--map", required=True)
    ap.add_argument("--program", required=True)
    ap.add_argument("--max-text", type=int, default=96 * 1024)
    ap.add_argument("profiles", nargs="+")
    a = ap.parse_args()

    symbols = []
    nm = subprocess.run(["nm", a.program], capture_output=True, text=True, check=True).stdout
    for line in nm.splitlines():
        p = line.split()
        if len(p) == 3 and p[1] in "tTwW":
            symbols.append((p[2], int(p[0], 16)))
    sys.stdout.write(script(profiled_functions(a.profiles), symbols, code_sections(a.map), a.max_text))


if __name__ == "__main__":
    main()
