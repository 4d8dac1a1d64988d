#!/usr/bin/env python3
"""Holds the package graph to what the packages declare, and to the directions allowed.

Packages. Every folder under src/ with a CMakeLists.txt calling
pelmar_package(NAME n ...) is package n (src/hoxel/llm is hoxel_llm,
src/server/work is server_work). A package's files are the sources and headers
in its folder and in its subfolders that are not packages of their own.
Programs: a folder under src/ or bench/ whose CMakeLists.txt makes executables
(add_executable) but no package; its files belong to the program, and what it
may use is what its target_link_libraries name, with everything they depend on.
The executables a package folder makes (a probe, a fake server) are read the
same way for their own source files.

Checks, one line per fault:
1. Included = declared. Each `#include "<folder>/..."` naming a package's folder
   (the longest one that matches) is an edge; it must be the package itself or
   be listed in its DEPS or PRIVATE_DEPS (test files, also TEST_DEPS: files
   named *_test.cpp, test_*.h, *fixture*.h, or under testdata/). A program's
   edge must be within its libraries and their dependencies.
2. Directions. Every package stands in one layer of LAYERS; a package may
   include only the layers its layer's row allows (a test file, also the test
   support layer), and its own layer except in the layers of APART (a seam
   never includes another seam, a handler family never another family). A
   package in no layer is a fault: adding a package is one line of LAYERS.
   Programs may include any layer. The DEPS, PRIVATE_DEPS and TEST_DEPS that
   a CMakeLists.txt declares are held to the same directions, so that a link
   edge cannot bring in what no include may.
   A header of PRIVATE_HEADERS is included only by its own package (the
   core's records: handler families use the core's face).
   A project header named in angle brackets (<assistant/assistant.h>) is a
   fault: every target sees all of src/, so only the quoted form is checked.
3. Heavy headers. A header of HEAVY (Beast/Asio, curl, sqlite3, libpq, toml++,
   CLI11, SpiderMonkey, the whole <boost/json.hpp>) may be included only by a
   package or program that links that library itself (DEPS, PRIVATE_DEPS or
   target_link_libraries of its own, TEST_DEPS for test files); from a header
   file only when that header is private to its package, that is, no file of
   another package includes it (test files and benchmarks aside).
4. The DEPS edges between packages form no cycle.
5. Include paths. A quoted include is resolved as the compiler does: against
   the including file's folder first, then from src/; the edge is that of the
   file it resolves to. A path with a "." or ".." element is a fault: includes
   are written from src/ (a benchmark's own helpers from the top folder).
6. No unused edge. A package in DEPS or PRIVATE_DEPS is included by a file of
   the package that is not a test file, or by a test header of it that other
   packages' tests include (the header reaches them with its package's DEPS
   only); one only its own tests include belongs in TEST_DEPS. A package in
   TEST_DEPS is included by a test file, directly or through a test header of
   another package (whose own TEST_DEPS do not reach this package's tests).
   LINK_ONLY names the few edges a link needs although no include names them.
7. Product code writes JSON through base::json::Write: boost::json::serialize
   (through any alias of boost::json) is a fault outside test files,
   benchmarks, the test support layer and the peers of TEST_PROGRAMS.
8. No bare step comment: a line that is only "// 1." or "// 2-3." says
   nothing; a step comment says the step's intent.

Usage: check_includes.py [source root]   (default: the folder above tools/)
Exit status 0 when everything holds, 1 with one line per fault when not.
"""

import os
import re
import sys

# --- The layers ------------------------------------------------------------------
#
# Layer name -> (what its packages may include: layers, or single packages of
# another layer; its packages). A package may always include its own layer,
# except a seam another seam. Packages named here that do not exist (yet) are
# fine: others are being built on other branches.
LAYERS = {
    # Vocabulary and operating-system helpers every layer uses.
    "foundation": (
        {"foundation"},
        {"base", "i18n", "platform", "version", "brand", "records", "cond", "plugin", "agenttool", "localcmd",
         "lazylib"},
    ),
    # HTTP server and client, their guards, and protocols framed on them.
    "transport": ({"foundation", "transport"}, {"http", "httpc", "auth", "chunkup", "mcpserver", "cdp",
                                                "ws",  # WebSocket connections, client and server side
                                                "acme",    # certificates from an ACME authority
                                                "yamux"}),  # the stream multiplexer over a byte stream
    # Configuration, stores and settings of the service.
    "stores": (
        {"foundation", "transport", "stores"},
        {"config", "lumbra", "localdb", "workfs", "wsgit", "webui", "jsondir", "tasks", "schedules", "media", "refs",
         "assets",
         "bundle",  # the move bundle: pax writer and reader, manifest, table rows, entry rules
         "accounts",  # accounts, invites, sign-in sessions, access tokens, the command-line secret
         "nodes",  # the node registry: node tokens, the default node, profile bindings
         "inbox",  # inbox files, webhook sources, the event store, notifications
         "projects",  # this computer's projects: the project folders, ids and rows
         "remoteaccess",  # remote devices, the remote guard's decisions, the projects' remote addresses
         "templates",  # project templates: catalogs, git templates, what a platform host offers
         "sitesync_site",  # the site sync engine's site API client
         "sitesync_workspace",  # the site sync engine: state, plans, pull, push
         "sitesync",  # the site sync engine's facade
         "domain"},  # the custom domain: domain.json, certificates, renewal
    ),
    # The agent library: base, platform, httpc and the library's own lower packages.
    "agentlib": ({"agentlib", "base", "platform", "httpc"}, {"hoxel_*"}),
    # Service seams: interface, null object and fake; foundation-level only.
    "seams": (
        {"foundation", "transport", "stores"},
        {"agent", "localsite", "mcphub", "browser", "connect", "extbridge", "relay", "tunnel", "localfn", "webview"},
    ),
    # Real implementations of seams; only the program's composition uses them.
    "implementations": (
        {"foundation", "transport", "stores", "agentlib", "seams", "implementations"},
        {
            "assistant", "assistant_chats", "assistant_prompt", "assistant_models", "assistant_usage",
            "assistant_complete", "assistant_testengine", "assistant_skills", "assistant_node", "assistant_fnmodels",
            "localfn_*", "localsite_compile", "localsite_siteconf", "localsite_render", "localsite_sourcemap",
            "mcphub_hub", "browser_chrome", "extbridge_ws",
            "connect_store",
            "webview_gtk",
            "relay_ws",  # the node hub and client over WebSocket connections
            "tunnel_ws",  # the remote-access tunnel over a WebSocket and yamux
        },
    ),
    # The service core: it receives its services, it never builds them.
    "core": ({"foundation", "transport", "stores", "seams"}, {"server"}),
    # The open project's services that every handler family stands on.
    "project": ({"foundation", "transport", "stores", "seams", "core"}, {"server_project"}),
    # The program's list of handler families: the one package that includes them.
    "builtin": ({"foundation", "transport", "stores", "seams", "core", "project", "families"}, {"server_builtin"}),
    # Handler families: one floor, above the core's face and the project's
    # services; never another family. (After project and builtin: the first
    # row that names a package is its layer.)
    "families": ({"foundation", "transport", "stores", "seams", "core", "project"}, {"server_*"}),
    # The command-line client: requests to a running service, never the service itself.
    "client": ({"foundation", "transport", "stores"}, {"cli"}),
    # The program's composition: it builds the implementations and starts the service.
    "composition": (
        {"foundation", "transport", "stores", "agentlib", "seams", "implementations", "core", "project", "families",
         "builtin", "client", "composition"},
        {"app", "cmd"},
    ),
    # The desktop shell: it stands on the web-view seam, never on the service.
    "desktop": ({"foundation", "transport", "webview"}, {"desktop"}),
    # Test support: only test files include it. It speaks to the services it
    # starts through the browser's protocol and the HTTP client.
    "testing": ({"foundation", "cdp", "httpc"}, {"testkit"}),
}
TEST_LAYER = "testing"

# Layers whose packages may not include one another: a seam another seam, a
# family another family.
APART = {"seams", "families"}

# Headers private to their package although others could name them: the
# core's records. Handler families use the core's face (server/family.h).
PRIVATE_HEADERS = {"server/core.h": ("server", "server/family.h")}

# Package -> packages of a higher layer its tests may use as a peer (a client
# of the agent library talking to a server framed below it).
TEST_PEERS = {"mcpserver": {"hoxel_mcp"}}

# Header (a prefix of the name in <...>) -> the CMake libraries that own it.
HEAVY = [
    ("boost/beast/", {"Boost::headers"}),
    ("boost/beast.hpp", {"Boost::headers"}),
    ("boost/asio/", {"Boost::headers"}),
    ("boost/asio.hpp", {"Boost::headers"}),
    ("curl/", {"CURL::libcurl", "lazylib::curl"}),
    ("sqlite3.h", {"PkgConfig::SQLITE3"}),
    ("libpq-fe.h", {"PkgConfig::LIBPQ", "lazylib::pq"}),
    ("postgresql/", {"PkgConfig::LIBPQ", "lazylib::pq"}),
    ("toml++/", {"PkgConfig::TOMLPP", "tomlplusplus::headers"}),
    ("CLI/", {"CLI11::CLI11"}),
    ("jsapi.h", {"PkgConfig::MOZJS"}),
    ("js/", {"PkgConfig::MOZJS"}),
    ("boost/json.hpp", {"Boost::json"}),  # the whole library; its parts (boost/json/value.hpp) are light
    # WebKitGTK and the GTK, GLib and libsoup headers it pulls in.
    ("webkit2/", {"PkgConfig::WEBKITGTK"}),
    ("webkit/", {"PkgConfig::WEBKITGTK"}),
    ("jsc/", {"PkgConfig::WEBKITGTK"}),
    ("gtk/", {"PkgConfig::WEBKITGTK"}),
    ("gdk/", {"PkgConfig::WEBKITGTK"}),
    ("gdk-pixbuf/", {"PkgConfig::WEBKITGTK"}),
    ("glib.h", {"PkgConfig::WEBKITGTK"}),
    ("glib/", {"PkgConfig::WEBKITGTK"}),
    ("glib-object.h", {"PkgConfig::WEBKITGTK"}),
    ("gobject/", {"PkgConfig::WEBKITGTK"}),
    ("gio/", {"PkgConfig::WEBKITGTK"}),
    ("libsoup/", {"PkgConfig::WEBKITGTK"}),
]

# Package -> the libraries whose functions it defines for others: a package
# that lists one of them calls into this package without including any header
# of it (lazylib's shims stand for libcurl's, libpq's, libarchive's and ICU's
# own functions, named through those libraries' headers).
LINK_ONLY = {"lazylib": {"lazylib::curl", "lazylib::pq", "lazylib::archive", "lazylib::icu"}}

# Folders of programs built only for the tests (the scripted peers they
# start): their code is test code.
TEST_PROGRAMS = {"src/hoxel/fakechild", "src/hoxel/mcp/fake"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SYSTEM_INCLUDE = re.compile(r"^\s*#\s*include\s+<([^>]+)>", re.M)
PACKAGE = re.compile(r"pelmar_package\s*\((.*?)\)", re.S)
EXECUTABLE = re.compile(r"add_executable\s*\(\s*([^\s)]+)(.*?)\)", re.S)
LINK = re.compile(r"target_link_libraries\s*\(\s*([^\s)]+)(.*?)\)", re.S)
BOOST_JSON_ALIAS = re.compile(r"\bnamespace\s+(\w+)\s*=\s*(?:::)?boost::json\s*;")
BARE_STEP = re.compile(r"^[ \t]*// [0-9]+(-[0-9]+)?\.[ \t]*$", re.M)
# Comments and literals, so that what they hold is not read as code.
NOT_CODE = re.compile(
    r'(?:u8|u|U|L)?R"([^()\\\s]{0,16})\([\s\S]*?\)\1"'  # raw string
    r"|//[^\n]*"  # line comment
    r"|/\*[\s\S]*?\*/"  # block comment
    r'|"(?:\\.|[^"\\\n])*"'  # string
    r"|(?<![0-9A-Za-z_])'(?:\\.|[^'\\\n]){1,8}'"  # character (not a digit separator)
)
KEYWORDS = {"NAME", "GLOB", "SOURCES", "DEPS", "PRIVATE_DEPS", "TESTS", "TEST_DEPS", "TSAN"}
LINK_WORDS = {"PRIVATE", "PUBLIC", "INTERFACE"}
CODE = (".h", ".hpp", ".cpp", ".cc")
HEADERS = (".h", ".hpp")


class Unit:
    """A package or a program: its name, folder, dependencies and files."""

    def __init__(self, name, folder, cmake, deps, test_deps=(), libs=(), program=False, private_deps=()):
        self.name = name
        self.folder = folder  # relative to the top, with '/'
        self.cmake = cmake
        self.deps = set(deps)  # DEPS and PRIVATE_DEPS (packages and libraries)
        self.private_deps = set(private_deps)  # PRIVATE_DEPS alone
        self.test_deps = set(test_deps)
        self.libs = set(libs)  # libraries linked outside pelmar_package (target_link_libraries)
        self.program = program
        self.exe_files = {}  # file (relative to the top) -> libraries of the executable it is built into


def words_of(call):
    return call.replace("\n", " ").split()


def read_cmake(path):
    with open(path, encoding="utf-8") as f:
        return re.sub(r"#[^\n]*", "", f.read())


def parse_units(top):
    """Packages by folder and programs by folder (both relative to top)."""
    pkgs, progs = {}, {}
    for root in ("src", "bench"):
        for dirpath, _, files in os.walk(os.path.join(top, root)):
            if "CMakeLists.txt" not in files:
                continue
            path = os.path.join(dirpath, "CMakeLists.txt")
            folder = os.path.relpath(dirpath, top).replace(os.sep, "/")
            text = read_cmake(path)
            links = {}
            for target, rest in LINK.findall(text):
                links.setdefault(target, set()).update(w for w in words_of(rest) if w not in LINK_WORDS)
            exes = {}
            for target, rest in EXECUTABLE.findall(text):
                exes[target] = [w for w in words_of(rest) if not w.startswith("$") and w.endswith(CODE)]
            unit = None
            for call in PACKAGE.findall(text):
                lists, key = {}, None
                for w in words_of(call):
                    if w in KEYWORDS:
                        key = w
                        lists.setdefault(key, [])
                    elif key:
                        lists[key].append(w)
                if lists.get("NAME"):
                    name = lists["NAME"][0]
                    unit = Unit(name, folder, path, lists.get("DEPS", []) + lists.get("PRIVATE_DEPS", []),
                                lists.get("TEST_DEPS", []), links.get(name, ()),
                                private_deps=lists.get("PRIVATE_DEPS", []))
                    pkgs[folder] = unit
            if unit is None and exes:
                libs = set()
                for target in exes:
                    libs |= links.get(target, set())
                unit = Unit(os.path.basename(folder) if root == "bench" else folder, folder, path, libs, program=True)
                progs[folder] = unit
            if unit is not None:
                for target, srcs in exes.items():
                    for s in srcs:
                        unit.exe_files[folder + "/" + s] = links.get(target, set())
    return pkgs, progs


def is_test_file(rel):
    base = os.path.basename(rel)
    return (
        base.endswith("_test.cpp")
        or base.startswith("test_")
        or "fixture" in base
        or "/testdata/" in "/" + rel
    )


def unit_files(top, folder, folders):
    """The code files of the unit in `folder` (relative to top), leaving out subunits."""
    for dirpath, dirs, files in os.walk(os.path.join(top, folder)):
        rel = os.path.relpath(dirpath, top).replace(os.sep, "/")
        dirs[:] = sorted(d for d in dirs if (rel + "/" + d) not in folders)
        for f in sorted(files):
            if f.endswith(CODE):
                yield rel + "/" + f


def owner(include, folders):
    """The package folder (relative to src) an include names (longest matching folder), or None."""
    parts = include.split("/")
    for n in range(len(parts) - 1, 0, -1):
        cand = "/".join(parts[:n])
        if cand in folders:
            return cand
    return None


def resolve(top, rel, inc):
    """The file (relative to top) a quoted include in rel names: as the compiler looks, the including
    file's folder first, then src/."""
    here = os.path.normpath(os.path.join(os.path.dirname(rel), inc)).replace(os.sep, "/")
    if os.path.isfile(os.path.join(top, here)):
        return here
    return os.path.normpath(os.path.join("src", inc)).replace(os.sep, "/")


def quoted_includes(top, rel, text):
    """(as written, the file relative to src or None outside src, the file relative to top) per quoted
    include of rel."""
    out = []
    for inc in INCLUDE.findall(text):
        path = resolve(top, rel, inc)
        out.append((inc, path[len("src/"):] if path.startswith("src/") else None, path))
    return out


def code_of(text):
    """text with its comments and literals blanked (line feeds kept)."""
    return NOT_CODE.sub(lambda m: "\n" * m.group(0).count("\n"), text)


def serialize_calls(text):
    """The line numbers where text calls Boost's serializer, through boost::json or an alias of it."""
    code = code_of(text)
    aliases = {"boost::json", "json", "bj"} | set(BOOST_JSON_ALIAS.findall(code))
    names = "|".join(re.escape(a) for a in sorted(aliases))
    call = re.compile(r"(?<![\w:])(?:::)?(?:" + names + r")::serialize\b")
    return [code.count("\n", 0, m.start()) + 1 for m in call.finditer(code)]


def layer_of(name):
    for layer, (_, members) in LAYERS.items():
        for m in members:
            if m == name or (m.endswith("*") and name.startswith(m[:-1])):
                return layer
    return None


def find_cycle(graph):
    """One cycle of the graph as a list of names, or None."""
    state = {}
    stack = []

    def visit(n):
        state[n] = 1
        stack.append(n)
        for m in sorted(graph.get(n, ())):
            if state.get(m) == 1:
                return stack[stack.index(m):] + [m]
            if m not in state:
                c = visit(m)
                if c:
                    return c
        stack.pop()
        state[n] = 2
        return None

    for n in sorted(graph):
        if n not in state:
            c = visit(n)
            if c:
                return c
    return None


def closure(names, graph):
    """names with everything they depend on in graph."""
    seen, todo = set(), list(names)
    while todo:
        n = todo.pop()
        if n in seen:
            continue
        seen.add(n)
        todo.extend(graph.get(n, ()))
    return seen


def allowed_for(name, test):
    """The layers (and single packages) a package's files may include."""
    layer = layer_of(name)
    if layer is None:
        return set()
    allowed = set(LAYERS[layer][0]) | {layer}
    if layer in APART:
        allowed.discard(layer)
    if test:
        allowed.add(TEST_LAYER)
        allowed |= TEST_PEERS.get(name, set())
    return allowed


def heavy_owners(header):
    for prefix, libs in HEAVY:
        if header == prefix or (prefix.endswith("/") and header.startswith(prefix)):
            return libs
    return None


def check(top):
    pkgs, progs = parse_units(top)
    by_src = {f[len("src/"):]: u for f, u in pkgs.items()}  # package folder relative to src
    folders = set(by_src)
    all_folders = set(pkgs) | set(progs)
    names = {u.name: u for u in pkgs.values()}
    faults = []

    for u in sorted(pkgs.values(), key=lambda u: u.name):
        if layer_of(u.name) is None:
            faults.append(
                f"package {u.name} ({os.path.relpath(u.cmake, top)}) is in no layer: add it to one row of "
                f"LAYERS in tools/check_includes.py"
            )

    # A header of a package that another package's (non-test) file includes.
    shared = set()
    files = {}
    includes = {}
    for u in list(pkgs.values()) + list(progs.values()):
        for rel in unit_files(top, u.folder, all_folders):
            with open(os.path.join(top, rel), encoding="utf-8", errors="replace") as f:
                files[rel] = (u, f.read())
            includes[rel] = quoted_includes(top, rel, files[rel][1])
    for rel, (u, text) in files.items():
        if is_test_file(rel) or rel.startswith("bench/"):
            continue
        for _, name, path in includes[rel]:
            target = owner(name, folders) if name else None
            if target is not None and by_src[target] is not u:
                shared.add(path)

    # The packages each file includes.
    def packages_of(rel):
        out = set()
        for _, name, _ in includes.get(rel, ()):
            target = owner(name, folders) if name else None
            if target is not None:
                out.add(by_src[target].name)
        return out

    # A test header of another package reaches a test with that package's DEPS
    # only (its TEST_DEPS are linked into its own tests alone): what it
    # includes, and what the test headers it includes include, is used by the
    # test, which lists it in TEST_DEPS, and by the header's package, whose
    # DEPS may carry it.
    used, used_by_tests = {}, {}

    def through_test_headers(rel, unit, seen):
        for _, _, path in includes.get(rel, ()):
            if path in files and path not in seen and is_test_file(path) and files[path][0] is not unit:
                seen.add(path)
                held = packages_of(path)
                used_by_tests.setdefault(unit.name, set()).update(held)
                used.setdefault(files[path][0].name, set()).update(held)
                through_test_headers(path, unit, seen)

    for rel, (u, _) in files.items():
        if is_test_file(rel):
            used_by_tests.setdefault(u.name, set()).update(packages_of(rel))
            through_test_headers(rel, u, {rel})
        else:
            used.setdefault(u.name, set()).update(packages_of(rel))

    graph = {u.name: {d for d in u.deps if d in names and d != u.name} for u in pkgs.values()}
    for rel, (u, text) in sorted(files.items()):
        test = is_test_file(rel)
        where = "DEPS or TEST_DEPS" if test else "DEPS"
        cmake = os.path.relpath(u.cmake, top)
        layer = None if u.program else layer_of(u.name)
        allowed = allowed_for(u.name, test)
        reach = closure(u.deps | u.libs, graph) if u.program else None
        for inc, name, path in includes[rel]:
            # Include paths.
            if any(e in (".", "..") for e in inc.split("/")):
                faults.append(
                    f'include path with "." or "..": {rel} includes "{inc}"; write it as "{name or path}"'
                )
            target = owner(name, folders) if name else None
            if target is None:
                continue
            t = by_src[target]
            if t is u:
                continue
            # Included = declared.
            if u.program:
                if t.name not in reach:
                    faults.append(
                        f'undeclared edge {u.name} -> {t.name}: {rel} includes "{inc}", and {cmake} links '
                        f"nothing that depends on {t.name}"
                    )
            elif not (t.name in u.deps or (test and t.name in u.test_deps)):
                faults.append(
                    f'undeclared edge {u.name} -> {t.name}: {rel} includes "{inc}", and {cmake} does not list '
                    f"{t.name} in {where}"
                )
            # Directions.
            tl = layer_of(t.name)
            if layer and tl and tl not in allowed and t.name not in allowed:
                faults.append(
                    f'forbidden direction {u.name} ({layer}) -> {t.name} ({tl}): {rel} includes "{inc}"; '
                    f"{layer} may include {', '.join(sorted(allowed))}"
                )
            # Private headers.
            if name in PRIVATE_HEADERS and PRIVATE_HEADERS[name][0] != u.name:
                faults.append(
                    f'private header "{inc}" in {rel}: it is private to {t.name}; other packages use '
                    f"{PRIVATE_HEADERS[name][1]}"
                )
        # Heavy headers, and project headers in angle brackets.
        own = u.deps | u.libs | u.exe_files.get(rel, set()) | (u.test_deps if test else set())
        for inc in SYSTEM_INCLUDE.findall(text):
            if owner(inc, folders) is not None:
                faults.append(
                    f'project header in angle brackets: {rel} includes <{inc}>; write #include "{inc}" so that '
                    f"its edge is checked"
                )
                continue
            libs = heavy_owners(inc)
            if libs is None:
                continue
            if not (own & libs):
                faults.append(
                    f"heavy header <{inc}> in {rel}: {u.name} does not link {' or '.join(sorted(libs))} itself "
                    f"(PRIVATE_DEPS in {cmake})"
                )
            elif rel.endswith(HEADERS) and rel in shared:
                faults.append(
                    f"heavy header <{inc}> in {rel}, a header other packages include: move it into a .cpp file "
                    f"or a header private to {u.name}"
                )

    # Declared edges keep the directions too.
    for u in sorted(pkgs.values(), key=lambda u: u.name):
        layer = layer_of(u.name)
        if layer is None:
            continue
        cmake = os.path.relpath(u.cmake, top)
        for key, deps, test in (("DEPS", u.deps, False), ("TEST_DEPS", u.test_deps, True)):
            allowed = allowed_for(u.name, test)
            for d in sorted(deps):
                t = names.get(d)
                if t is None or t is u:
                    continue
                tl = layer_of(t.name)
                if tl and tl not in allowed and t.name not in allowed:
                    faults.append(
                        f"forbidden direction {u.name} ({layer}) -> {t.name} ({tl}): {cmake} lists {t.name} in "
                        f"{key}; {layer} may use {', '.join(sorted(allowed))}"
                    )

    # No unused edge.
    for u in sorted(pkgs.values(), key=lambda u: u.name):
        cmake = os.path.relpath(u.cmake, top)
        mine, tests = used.get(u.name, set()), used_by_tests.get(u.name, set())
        for d in sorted(u.deps):
            if d not in names or d == u.name or d in mine or u.deps & LINK_ONLY.get(d, set()):
                continue
            key = "PRIVATE_DEPS" if d in u.private_deps else "DEPS"
            if d in tests:
                faults.append(
                    f"unused edge {u.name} -> {d}: {cmake} lists {d} in {key}, and only test files of {u.name} "
                    f"include it: move it to TEST_DEPS"
                )
            else:
                faults.append(
                    f"unused edge {u.name} -> {d}: {cmake} lists {d} in {key}, and no file of {u.name} includes it"
                )
        for d in sorted(u.test_deps):
            if d in names and d != u.name and d not in tests and d not in mine:
                faults.append(
                    f"unused edge {u.name} -> {d}: {cmake} lists {d} in TEST_DEPS, and no test file of {u.name} "
                    f"includes it"
                )

    # Product code writes JSON through base::json::Write; no bare step comment.
    for rel, (u, text) in sorted(files.items()):
        product = not (
            is_test_file(rel)
            or rel.startswith("bench/")
            or (not u.program and layer_of(u.name) == TEST_LAYER)
            or any(rel.startswith(p + "/") for p in TEST_PROGRAMS)
        )
        if product:
            for line in serialize_calls(text):
                faults.append(
                    f"json::serialize in product code: {rel}:{line} writes JSON with Boost's serializer, which "
                    f"writes 1.5 as 1.5E0; write it with base::json::Write"
                )
        for m in BARE_STEP.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            faults.append(
                f"bare step comment: {rel}:{line} is only {m.group(0).strip()!r}; say the step's intent in a few "
                f"words, or leave the comment out"
            )

    # No cycle.
    cycle = find_cycle(graph)
    if cycle:
        faults.append("cycle in the declared package graph: " + " -> ".join(cycle))
    return faults, len(pkgs), len(progs)


def main():
    top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    faults, npkgs, nprogs = check(top)
    for f in faults:
        print(f)
    if not faults:
        print(
            f"package graph holds: {npkgs} packages and {nprogs} program folders; includes match their declared "
            f"dependencies and allowed directions, heavy headers stay in their packages, no cycle"
        )
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
