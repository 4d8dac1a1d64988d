#!/usr/bin/env python3
"""Cases of tools/check_includes.py over small made-up source trees."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_includes  # noqa: E402


def package(folder, name, deps="", private="", test_deps=""):
    text = f"pelmar_package(\n  NAME {name}\n  SOURCES a.cpp\n  DEPS {deps}\n"
    if private:
        text += f"  PRIVATE_DEPS {private}\n"
    if test_deps:
        text += f"  TEST_DEPS {test_deps}\n"
    return {f"{folder}/CMakeLists.txt": text + ")\n"}


# A tree every case starts from: foundation, a seam, an implementation, the
# core, a family and the composition, each including what it may.
BASE = {
    **package("src/base", "base"),
    "src/base/base.h": "#pragma once\n",
    **package("src/agent", "agent", "base"),
    "src/agent/agent.h": '#include "base/base.h"\n',
    **package("src/assistant", "assistant", "base agent"),
    "src/assistant/a.cpp": '#include "agent/agent.h"\n',
    **package("src/server", "server", "base agent"),
    "src/server/core.h": '#include "server/family.h"\n',
    "src/server/family.h": '#include "agent/agent.h"\n',
    "src/server/views.cpp": '#include "server/core.h"\n',
    **package("src/server/project", "server_project", "server base"),
    "src/server/project/p.h": '#include "server/family.h"\n',
    **package("src/server/work", "server_work", "server server_project base"),
    "src/server/work/a.cpp": '#include "server/family.h"\n#include "server/project/p.h"\n',
    **package("src/server/tables", "server_tables", "server server_project base"),
    "src/server/tables/t.h": '#include "server/family.h"\n',
    **package("src/server/builtin", "server_builtin", "server server_work server_tables"),
    "src/server/builtin/a.cpp": '#include "server/work/w.h"\n#include "server/tables/t.h"\n',
    **package("src/http", "http", "base", private="Boost::headers"),
    "src/http/http.h": '#include "base/base.h"\n',
    "src/http/conn.cpp": "#include <boost/beast/http.hpp>\n#include <boost/asio/ip/tcp.hpp>\n",
    **package("src/app", "app", "server server_work server_builtin assistant http"),
    "src/app/a.cpp": '#include "assistant/x.h"\n#include "server/work/w.h"\n',
    **package("src/hoxel/llm", "hoxel_llm", "base", private="CURL::libcurl"),
    "src/hoxel/llm/a.cpp": "#include <curl/curl.h>\n",
    "bench/llm/CMakeLists.txt": "add_executable(llm_bench b.cpp)\ntarget_link_libraries(llm_bench PRIVATE hoxel_llm)\n",
    "bench/llm/b.cpp": '#include "hoxel/llm/llm.h"\n#include "base/base.h"\n',
}

CASES = [
    # (what, files changed or added over BASE, the fault expected; None for none)
    ("the tree as it stands", {}, None),
    ("the core including an implementation", {"src/server/a.cpp": '#include "assistant/x.h"\n'},
     "forbidden direction server (core) -> assistant (implementations)"),
    ("a family including an implementation", {"src/server/work/b.cpp": '#include "assistant/x.h"\n'},
     "forbidden direction server_work (families) -> assistant (implementations)"),
    ("a seam including another seam", {**package("src/tunnel", "tunnel", "base agent"),
                                       "src/tunnel/t.h": '#include "agent/agent.h"\n'},
     "forbidden direction tunnel (seams) -> agent (seams)"),
    ("the agent library including a seam", {**package("src/hoxel/llm", "hoxel_llm", "base agent", "CURL::libcurl"),
                                            "src/hoxel/llm/b.cpp": '#include "agent/agent.h"\n'},
     "forbidden direction hoxel_llm (agentlib) -> agent (seams)"),
    ("a seam including the agent library", {**package("src/agent", "agent", "base hoxel_llm"),
                                           "src/agent/b.cpp": '#include "hoxel/llm/llm.h"\n'},
     "forbidden direction agent (seams) -> hoxel_llm (agentlib)"),
    ("a package in no layer", {**package("src/newthing", "newthing", "base")},
     "package newthing (src/newthing/CMakeLists.txt) is in no layer"),
    ("an include not declared", {"src/server/b.cpp": '#include "hoxel/llm/llm.h"\n'},
     "undeclared edge server -> hoxel_llm"),
    ("a heavy header in a .cpp of a package not linking it", {"src/server/b.cpp": "#include <sqlite3.h>\n"},
     "heavy header <sqlite3.h> in src/server/b.cpp: server does not link PkgConfig::SQLITE3"),
    ("a heavy header in a header others include",
     {"src/hoxel/llm/llm.h": "#include <curl/curl.h>\n",
      **package("src/app", "app", "server server_work assistant hoxel_llm"),
      "src/app/b.cpp": '#include "hoxel/llm/llm.h"\n'},
     "heavy header <curl/curl.h> in src/hoxel/llm/llm.h, a header other packages include"),
    ("a heavy header in a header private to its package",
     {"src/hoxel/llm/wire.h": "#include <curl/curl.h>\n", "src/hoxel/llm/c.cpp": '#include "hoxel/llm/wire.h"\n'},
     None),
    ("the whole boost/json in a package without it", {"src/agent/b.cpp": "#include <boost/json.hpp>\n"},
     "heavy header <boost/json.hpp> in src/agent/b.cpp"),
    ("a part of boost/json", {"src/agent/b.cpp": "#include <boost/json/value.hpp>\n"}, None),
    ("a program including what it does not link", {"bench/llm/c.cpp": '#include "server/core.h"\n'},
     "undeclared edge llm -> server"),
    ("a cycle", {**package("src/base", "base", "agent")}, "cycle in the declared package graph"),
    # The families' floor.
    ("a family including another family", {"src/server/work/b.cpp": '#include "server/tables/t.h"\n',
                                           **package("src/server/work", "server_work",
                                                     "server server_project server_tables base")},
     "forbidden direction server_work (families) -> server_tables (families)"),
    ("a new family is a family too", {**package("src/server/tasks", "server_tasks", "server server_work"),
                                      "src/server/tasks/a.cpp": '#include "server/work/w.h"\n'},
     "forbidden direction server_tasks (families) -> server_work (families)"),
    ("a family including the core's records", {"src/server/work/b.cpp": '#include "server/core.h"\n'},
     'private header "server/core.h" in src/server/work/b.cpp'),
    ("a family's test including the core's records", {"src/server/work/b_test.cpp": '#include "server/core.h"\n'},
     'private header "server/core.h" in src/server/work/b_test.cpp'),
    ("the project's services including a family", {"src/server/project/q.cpp": '#include "server/work/w.h"\n',
                                                  **package("src/server/project", "server_project",
                                                            "server server_work base")},
     "forbidden direction server_project (project) -> server_work (families)"),
    ("the core including a family", {"src/server/b.cpp": '#include "server/work/w.h"\n',
                                     **package("src/server", "server", "base agent server_work")},
     "forbidden direction server (core) -> server_work (families)"),
    # This computer's projects: a store that the core and the families use.
    ("the core and a family using the projects store",
     {**package("src/projects", "projects", "base"), "src/projects/projects.h": '#include "base/base.h"\n',
      **package("src/server", "server", "base agent projects"), "src/server/b.cpp": '#include "projects/projects.h"\n',
      **package("src/server/work", "server_work", "server server_project base projects"),
      "src/server/work/b.cpp": '#include "projects/projects.h"\n'},
     None),
    ("the projects store including the core",
     {**package("src/projects", "projects", "base server"), "src/projects/a.cpp": '#include "server/family.h"\n'},
     "forbidden direction projects (stores) -> server (core)"),
    # Heavy headers: Beast and Asio.
    ("Asio in a header of another package", {"src/http/hijack.h": "#include <boost/asio/ip/tcp.hpp>\n",
                                             "src/app/b.cpp": '#include "http/hijack.h"\n'},
     "heavy header <boost/asio/ip/tcp.hpp> in src/http/hijack.h, a header other packages include"),
    ("Beast in a header of another package", {"src/http/ws.h": "#include <boost/beast/websocket.hpp>\n",
                                              "src/app/b.cpp": '#include "http/ws.h"\n'},
     "heavy header <boost/beast/websocket.hpp> in src/http/ws.h, a header other packages include"),
    ("Beast in a package not linking it", {"src/agent/b.cpp": "#include <boost/beast/core/detail/base64.hpp>\n"},
     "heavy header <boost/beast/core/detail/base64.hpp> in src/agent/b.cpp: agent does not link Boost::headers"),
    ("the whole of Asio in a package not linking it", {"src/agent/b.cpp": "#include <boost/asio.hpp>\n"},
     "heavy header <boost/asio.hpp> in src/agent/b.cpp"),
    ("SpiderMonkey's js/ headers in a package not linking it", {"src/agent/b.cpp": "#include <js/Array.h>\n"},
     "heavy header <js/Array.h> in src/agent/b.cpp"),
    # Declared edges.
    ("a DEPS edge against a direction", {**package("src/server", "server", "base agent assistant")},
     "forbidden direction server (core) -> assistant (implementations): src/server/CMakeLists.txt lists assistant "
     "in DEPS"),
    ("a TEST_DEPS edge against a direction",
     {**package("src/server/work", "server_work", "server server_project base", test_deps="hoxel_llm")},
     "forbidden direction server_work (families) -> hoxel_llm (agentlib): src/server/work/CMakeLists.txt lists "
     "hoxel_llm in TEST_DEPS"),
    ("a PRIVATE_DEPS edge against a direction",
     {**package("src/server/work", "server_work", "server server_project base", private="server_tables")},
     "forbidden direction server_work (families) -> server_tables (families)"),
    # Project headers in angle brackets.
    ("<assistant/assistant.h> in a core file", {"src/server/views.cpp": "#include <assistant/assistant.h>\n"},
     "project header in angle brackets: src/server/views.cpp includes <assistant/assistant.h>"),
]


class CheckIncludes(unittest.TestCase):
    def test_cases(self):
        for what, changes, expected in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as top:
                for rel, text in {**BASE, **changes}.items():
                    path = os.path.join(top, rel)
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(text)
                faults, _, _ = check_includes.check(top)
                if expected is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertTrue(any(expected in f for f in faults), "\n".join(faults) or "no fault")


if __name__ == "__main__":
    unittest.main()
