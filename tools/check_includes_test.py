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
# core, a family and the composition, each including what it may and what it
# declares.
BASE = {
    **package("src/base", "base"),
    "src/base/base.h": "#pragma once\n",
    **package("src/agent", "agent", "base"),
    "src/agent/agent.h": '#include "base/base.h"\n',
    **package("src/assistant", "assistant", "base agent"),
    "src/assistant/a.cpp": '#include "agent/agent.h"\n#include "base/base.h"\n',
    **package("src/server", "server", "base agent"),
    "src/server/core.h": '#include "server/family.h"\n',
    "src/server/family.h": '#include "agent/agent.h"\n',
    "src/server/views.cpp": '#include "server/core.h"\n#include "base/base.h"\n',
    **package("src/server/project", "server_project", "server base"),
    "src/server/project/p.h": '#include "server/family.h"\n#include "base/base.h"\n',
    **package("src/server/work", "server_work", "server server_project base"),
    "src/server/work/a.cpp": '#include "server/family.h"\n#include "server/project/p.h"\n#include "base/base.h"\n',
    **package("src/server/tables", "server_tables", "server server_project base"),
    "src/server/tables/t.h": '#include "server/family.h"\n#include "server/project/p.h"\n#include "base/base.h"\n',
    **package("src/server/builtin", "server_builtin", "server server_work server_tables"),
    "src/server/builtin/a.cpp": '#include "server/work/w.h"\n#include "server/tables/t.h"\n'
                                '#include "server/family.h"\n',
    **package("src/http", "http", "base", private="Boost::headers"),
    "src/http/http.h": '#include "base/base.h"\n',
    "src/http/conn.cpp": "#include <boost/beast/http.hpp>\n#include <boost/asio/ip/tcp.hpp>\n",
    **package("src/app", "app", "server server_work server_builtin assistant http"),
    "src/app/a.cpp": '#include "assistant/x.h"\n#include "server/work/w.h"\n#include "server/builtin/b.h"\n'
                     '#include "http/http.h"\n',
    "src/app/b.cpp": '#include "server/server.h"\n',
    **package("src/hoxel/llm", "hoxel_llm", "base", private="CURL::libcurl"),
    "src/hoxel/llm/a.cpp": '#include <curl/curl.h>\n#include "base/base.h"\n',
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
    ("a family including the template store",
     {**package("src/templates", "templates", "base"), "src/templates/templates.h": '#include "base/base.h"\n',
      **package("src/server/work", "server_work", "server server_project base templates"),
      "src/server/work/b.cpp": '#include "templates/templates.h"\n'},
     None),
    ("the template store including a family",
     {**package("src/templates", "templates", "base server_work"),
      "src/templates/a.cpp": '#include "server/work/w.h"\n'},
     "forbidden direction templates (stores) -> server_work (families)"),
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
    # The WebSocket transport: a transport package, its Beast in its own files.
    ("the WebSocket transport including a seam", {**package("src/ws", "ws", "base http agent"),
                                                   "src/ws/socket.cpp": '#include "agent/agent.h"\n'},
     "forbidden direction ws (transport) -> agent (seams)"),
    ("Beast's WebSocket in the WebSocket transport's header",
     {**package("src/ws", "ws", "base http", private="Boost::headers"),
      "src/ws/ws.h": "#include <boost/beast/websocket.hpp>\n",
      **package("src/app", "app", "server server_work server_builtin assistant http ws"),
      "src/app/b.cpp": '#include "ws/ws.h"\n'},
     "heavy header <boost/beast/websocket.hpp> in src/ws/ws.h, a header other packages include"),
    # The ACME client: a transport package over httpc, below the stores that keep certificates.
    ("the ACME client including a store", {**package("src/accounts", "accounts", "base"),
                                            "src/accounts/accounts.h": '#include "base/base.h"\n',
                                            **package("src/acme", "acme", "base accounts"),
                                            "src/acme/client.cpp": '#include "base/base.h"\n#include "accounts/accounts.h"\n'},
     "forbidden direction acme (transport) -> accounts (stores)"),
    # The domain manager: a store the core holds, reaching no family nor the core.
    ("the domain store including the core's face", {**package("src/domain", "domain", "base server"),
                                                     "src/domain/d.cpp": '#include "base/base.h"\n'
                                                                         '#include "server/family.h"\n'},
     "forbidden direction domain (stores) -> server (core)"),
    # The multiplexer: pure protocol in the transport layer; the tunnel over it an implementation of its seam.
    ("the multiplexer beside the WebSocket transport",
     {**package("src/ws", "ws", "base"), "src/ws/ws.h": '#include "base/base.h"\n',
      **package("src/yamux", "yamux", "ws"), "src/yamux/a.cpp": '#include "ws/ws.h"\n'},
     None),
    ("the multiplexer including a seam", {**package("src/yamux", "yamux", "base agent"),
                                          "src/yamux/a.cpp": '#include "agent/agent.h"\n'},
     "forbidden direction yamux (transport) -> agent (seams)"),
    ("the core including the tunnel's implementation",
     {**package("src/tunnel/ws", "tunnel_ws", "base agent"), "src/tunnel/ws/ws.h": '#include "agent/agent.h"\n',
      **package("src/server", "server", "base agent tunnel_ws"), "src/server/t.cpp": '#include "tunnel/ws/ws.h"\n'},
     "forbidden direction server (core) -> tunnel_ws (implementations)"),
    # Test support: the HTTP client to speak to the services it starts, no other transport.
    ("the test support on the HTTP client",
     {**package("src/httpc", "httpc", "base"), "src/httpc/client.h": '#include "base/base.h"\n',
      **package("src/testkit", "testkit", "httpc"), "src/testkit/a.cpp": '#include "httpc/client.h"\n'},
     None),
    ("the test support on the HTTP server",
     {**package("src/testkit", "testkit", "http"), "src/testkit/a.cpp": '#include "http/http.h"\n'},
     "forbidden direction testkit (testing) -> http (transport)"),
    # The command-line client: the HTTP client and the stores yes, the service no; the program wires it.
    ("the command-line client on the HTTP client and the stores",
     {**package("src/httpc", "httpc", "base"), "src/httpc/client.h": '#include "base/base.h"\n',
      **package("src/config", "config", "base"), "src/config/config.h": '#include "base/base.h"\n',
      **package("src/cli", "cli", "base httpc config"),
      "src/cli/a.cpp": '#include "httpc/client.h"\n#include "config/config.h"\n#include "base/base.h"\n',
      **package("src/cmd/pelmar", "cmd", "cli app"),
      "src/cmd/pelmar/a.cpp": '#include "cli/target.h"\n#include "app/app.h"\n'},
     None),
    ("the command-line client including the service", {**package("src/cli", "cli", "base server"),
                                                       "src/cli/a.cpp": '#include "server/family.h"\n'},
     "forbidden direction cli (client) -> server (core)"),
    ("the command-line client including a seam", {**package("src/cli", "cli", "base agent"),
                                                  "src/cli/a.cpp": '#include "agent/agent.h"\n'},
     "forbidden direction cli (client) -> agent (seams)"),
    # The desktop shell: the web-view seam yes, its WebKitGTK implementation and the service no; WebKitGTK's
    # headers only where it is linked.
    ("the desktop shell on the web-view seam",
     {**package("src/webview", "webview", "base"), "src/webview/webview.h": '#include "base/base.h"\n',
      **package("src/desktop", "desktop", "base webview http"),
      "src/desktop/a.cpp": '#include "base/base.h"\n#include "webview/webview.h"\n#include "http/http.h"\n'},
     None),
    ("the desktop shell including the web view's implementation",
     {**package("src/webview/gtk", "webview_gtk", "base", private="PkgConfig::WEBKITGTK"),
      **package("src/desktop", "desktop", "base webview_gtk"), "src/desktop/a.cpp": '#include "webview/gtk/gtk.h"\n'},
     "forbidden direction desktop (desktop) -> webview_gtk (implementations)"),
    ("the desktop shell including the service", {**package("src/desktop", "desktop", "base server"),
                                                 "src/desktop/a.cpp": '#include "server/family.h"\n'},
     "forbidden direction desktop (desktop) -> server (core)"),
    ("WebKitGTK in a header of the implementation that others include",
     {**package("src/webview/gtk", "webview_gtk", "base", private="PkgConfig::WEBKITGTK"),
      "src/webview/gtk/gtk.h": "#include <webkit2/webkit2.h>\n", "src/app/b.cpp": '#include "webview/gtk/gtk.h"\n'},
     "heavy header <webkit2/webkit2.h> in src/webview/gtk/gtk.h, a header other packages include"),
    ("GTK in a package not linking WebKitGTK", {"src/agent/b.cpp": "#include <gtk/gtk.h>\n#include <glib.h>\n"},
     "heavy header <gtk/gtk.h> in src/agent/b.cpp: agent does not link PkgConfig::WEBKITGTK"),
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
    # A store stands below the core.
    ("the account store including the core", {**package("src/accounts", "accounts", "base server"),
                                              "src/accounts/a.cpp": '#include "server/family.h"\n'},
     "forbidden direction accounts (stores) -> server (core)"),
    # The move bundle is a store: below the families that write and read it.
    ("the move bundle including the core", {**package("src/bundle", "bundle", "base server"),
                                            "src/bundle/b.cpp": '#include "server/family.h"\n'},
     "forbidden direction bundle (stores) -> server (core)"),
    # The node registry is a store: below the seams that use it.
    ("the node registry including the node seam", {**package("src/relay", "relay", "base"),
                                                  **package("src/nodes", "nodes", "base relay"),
                                                  "src/nodes/r.cpp": '#include "relay/hub.h"\n'},
     "forbidden direction nodes (stores) -> relay (seams)"),
    # The remote-access store: beside the platform client, below the tunnel seam and the core that use it.
    ("the remote-access store on the platform client",
     {**package("src/remoteaccess", "remoteaccess", "http lumbra"),
      "src/remoteaccess/r.cpp": '#include "http/http.h"\n#include "lumbra/client.h"\n'},
     None),
    ("the remote-access store including the tunnel seam",
     {**package("src/tunnel", "tunnel", "base"), **package("src/remoteaccess", "remoteaccess", "tunnel"),
      "src/remoteaccess/r.cpp": '#include "tunnel/client.h"\n'},
     "forbidden direction remoteaccess (stores) -> tunnel (seams)"),
    # The node hub and client over WebSocket are an implementation: families reach them through the seam.
    ("a family including the node hub over WebSocket",
     {**package("src/relay/ws", "relay_ws", "base"),
      "src/server/work/b.cpp": '#include "relay/ws/relay_ws.h"\n'},
     "forbidden direction server_work (families) -> relay_ws (implementations)"),
    # Project headers in angle brackets.
    ("<assistant/assistant.h> in a core file", {"src/server/views.cpp": "#include <assistant/assistant.h>\n"},
     "project header in angle brackets: src/server/views.cpp includes <assistant/assistant.h>"),
    # Include paths, resolved as the compiler does.
    ('"../work/w.h" in a family', {"src/server/tables/b.cpp": '#include "../work/w.h"\n', "src/server/work/w.h": ""},
     'include path with "." or "..": src/server/tables/b.cpp includes "../work/w.h"; write it as "server/work/w.h"'),
    ('"../work/w.h" in a family is the edge to that family',
     {"src/server/tables/b.cpp": '#include "../work/w.h"\n', "src/server/work/w.h": ""},
     "forbidden direction server_tables (families) -> server_work (families)"),
    ('"server/./core.h" in a family', {"src/server/work/b.cpp": '#include "server/./core.h"\n'},
     'include path with "." or "..": src/server/work/b.cpp includes "server/./core.h"; write it as "server/core.h"'),
    ('"server/./core.h" in a family is the core\'s records', {"src/server/work/b.cpp": '#include "server/./core.h"\n'},
     'private header "server/./core.h" in src/server/work/b.cpp'),
    ('"../memory.h" in a benchmark', {"bench/llm/c.cpp": '#include "../memory.h"\n', "bench/memory.h": ""},
     'include path with "." or "..": bench/llm/c.cpp includes "../memory.h"; write it as "bench/memory.h"'),
    ("an include found beside the including file first",
     {"src/server/b.cpp": '#include "work/w.h"\n', "src/server/work/w.h": ""},
     "forbidden direction server (core) -> server_work (families)"),
    # Unused edges.
    ("a DEPS entry no file includes", {**package("src/agent", "agent", "base http")},
     "unused edge agent -> http: src/agent/CMakeLists.txt lists http in DEPS, and no file of agent includes it"),
    ("a PRIVATE_DEPS entry no file includes", {**package("src/agent", "agent", "base", private="http")},
     "unused edge agent -> http: src/agent/CMakeLists.txt lists http in PRIVATE_DEPS"),
    ("a DEPS entry only tests include", {**package("src/agent", "agent", "base http"),
                                         "src/agent/agent_test.cpp": '#include "http/http.h"\n'},
     "unused edge agent -> http: src/agent/CMakeLists.txt lists http in DEPS, and only test files of agent "
     "include it: move it to TEST_DEPS"),
    ("a TEST_DEPS entry no test includes", {**package("src/agent", "agent", "base", test_deps="http")},
     "unused edge agent -> http: src/agent/CMakeLists.txt lists http in TEST_DEPS, and no test file of agent "
     "includes it"),
    ("a TEST_DEPS entry a test header of another package includes",
     {**package("src/server", "server", "base agent", test_deps="http"),
      "src/server/test_util.h": '#include "http/http.h"\n',
      **package("src/server/work", "server_work", "server server_project base", test_deps="http"),
      "src/server/work/a_test.cpp": '#include "server/test_util.h"\n'},
     None),
    ("a TEST_DEPS entry reached through a test header of another package and one of its own",
     {**package("src/server/project", "server_project", "server base", test_deps="http"),
      "src/server/project/table_fixture.h": '#include "server/project/test_rows.h"\n',
      "src/server/project/test_rows.h": '#include "http/http.h"\n',
      **package("src/server/work", "server_work", "server server_project base", test_deps="http"),
      "src/server/work/a_test.cpp": '#include "server/project/table_fixture.h"\n'},
     None),
    ("a DEPS entry a test header names that other packages' tests include",
     {**package("src/server", "server", "base agent http"),
      "src/server/test_util.h": '#include "http/http.h"\n',
      "src/server/work/a_test.cpp": '#include "server/test_util.h"\n'},
     None),
    ("a DEPS entry a test header names that only its own tests include",
     {**package("src/server", "server", "base agent http"),
      "src/server/test_util.h": '#include "http/http.h"\n',
      "src/server/a_test.cpp": '#include "server/test_util.h"\n'},
     "unused edge server -> http: src/server/CMakeLists.txt lists http in DEPS, and only test files of server "
     "include it: move it to TEST_DEPS"),
    ("an edge a link needs: lazylib's shims behind libpq's header",
     {**package("src/lazylib", "lazylib", "base"), "src/lazylib/open.cpp": '#include "base/base.h"\n',
      **package("src/testkit", "testkit", "base lazylib", private="lazylib::pq"),
      "src/testkit/pg.cpp": '#include <libpq-fe.h>\n#include "base/base.h"\n'},
     None),
    ("lazylib in DEPS without a library it stands for", {**package("src/lazylib", "lazylib", "base"),
                                                         "src/lazylib/open.cpp": '#include "base/base.h"\n',
                                                         **package("src/testkit", "testkit", "base lazylib"),
                                                         "src/testkit/pg.cpp": '#include "base/base.h"\n'},
     "unused edge testkit -> lazylib"),
    # Boost's serializer.
    ("boost::json::serialize in a product file",
     {"src/agent/b.cpp": "std::string f(const boost::json::value& v) { return boost::json::serialize(v); }\n"},
     "json::serialize in product code: src/agent/b.cpp:1"),
    ("json::serialize through an alias",
     {"src/agent/b.cpp": "namespace js = boost::json;\n\nauto s = js::serialize(v);\n"},
     "json::serialize in product code: src/agent/b.cpp:3"),
    ("bj::serialize in a header of a product file", {"src/agent/b.h": "inline auto s = bj::serialize(v);\n"},
     "json::serialize in product code: src/agent/b.h:1"),
    ("json::serialize in a test file", {"src/agent/b_test.cpp": "auto s = json::serialize(v);\n"}, None),
    ("json::serialize in a benchmark", {"bench/llm/c.cpp": "auto s = bj::serialize(v);\n"}, None),
    ("json::serialize in the test support",
     {**package("src/testkit", "testkit", "base"),
      "src/testkit/k.cpp": '#include "base/base.h"\nauto s = bj::serialize(v);\n'},
     None),
    ("json::serialize in a peer program of the tests",
     {**package("src/hoxel/mcp", "hoxel_mcp", "base"), "src/hoxel/mcp/m.cpp": '#include "base/base.h"\n',
      "src/hoxel/mcp/fake/fake_mcp.cpp": "auto s = bj::serialize(v);\n"},
     None),
    ("json::serialize named in a comment or a string, and serializer",
     {"src/agent/b.cpp": '// json::serialize writes 1.5E0\nauto s = "bj::serialize(v)";\n/* boost::json::serialize */\n'
                         "boost::json::serializer sr;\nint n = 60'000; auto c = 'x';\n"},
     None),
    # Step comments.
    ("a bare step comment", {"src/agent/b.cpp": "void f() {\n  // 2.\n  g();\n}\n"},
     "bare step comment: src/agent/b.cpp:2 is only '// 2.'"),
    ("a bare step comment of a range", {"src/agent/b_test.cpp": "  // 3-4.\n"},
     "bare step comment: src/agent/b_test.cpp:1 is only '// 3-4.'"),
    ("a step comment that says its intent", {"src/agent/b.cpp": "  // 2. Read the header.\n  // 10 items.\n"}, None),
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
