# pelmar_package(NAME name [GLOB] [SOURCES ...] DEPS ... [PRIVATE_DEPS ...]
#                [TESTS ...] [TEST_DEPS ...] [TSAN])
# One static library per package (an interface library when it has no sources,
# for a package of headers only); one GoogleTest binary per package when TESTS
# are given. DEPS lists every package whose headers the package includes;
# PRIVATE_DEPS the libraries only its .cpp files use (heavy ones: curl,
# sqlite3, libpq, toml++, CLI11, the JavaScript engine), linked PRIVATE so
# their headers reach no package above; TEST_DEPS adds the packages only its
# tests include. tools/check_includes.py (ctest "include_graph") holds the
# includes to these lists and to the layers. GLOB gathers the folder's *.cpp
# as sources and its *_test.cpp as tests (for packages that several
# developers add files to at once). TSAN puts the package's tests into the
# ThreadSanitizer suites (ctest label "tsan", built by target tsan_suites).
function(pelmar_package)
  cmake_parse_arguments(P "GLOB;TSAN" "NAME" "SOURCES;DEPS;PRIVATE_DEPS;TESTS;TEST_DEPS" ${ARGN})
  if(P_GLOB)
    file(GLOB globbed CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    set(tests ${globbed})
    list(FILTER globbed EXCLUDE REGEX "_test\\.cpp$")
    list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
    list(APPEND P_SOURCES ${globbed})
    list(APPEND P_TESTS ${tests})
  endif()
  if(P_SOURCES)
    add_library(${P_NAME} STATIC ${P_SOURCES})
    target_include_directories(${P_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${P_NAME} PUBLIC ${P_DEPS} Threads::Threads)
    if(P_PRIVATE_DEPS)
      target_link_libraries(${P_NAME} PRIVATE ${P_PRIVATE_DEPS})
    endif()
  else()
    add_library(${P_NAME} INTERFACE)
    target_include_directories(${P_NAME} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${P_NAME} INTERFACE ${P_DEPS} Threads::Threads)
  endif()
  if(P_TESTS)
    add_executable(${P_NAME}_test ${P_TESTS})
    target_link_libraries(${P_NAME}_test PRIVATE ${P_NAME} ${P_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    # One ctest entry per package binary, so a fixture (a PostgreSQL server, a fake peer)
    # starts once per package rather than once per case.
    # From the build folder: with ccache's CCACHE_BASEDIR, __FILE__ is relative to it.
    add_test(NAME ${P_NAME} COMMAND ${P_NAME}_test --gtest_brief=1 WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    set_tests_properties(${P_NAME} PROPERTIES TIMEOUT 600)
    pelmar_own_data(${P_NAME})
    if(P_TSAN)
      set_property(TEST ${P_NAME} APPEND PROPERTY LABELS tsan)
      add_dependencies(tsan_suites ${P_NAME}_test)
    endif()
  endif()
endfunction()

# pelmar_own_data(test ...): each test entry gets a data folder of its own
# under the build folder (PELMAR_DIR), so that no test reads or changes the
# data of whoever runs the tests (the platform sign-in, say), and entries
# running side by side never see each other's files there. A test that needs
# another data folder sets its own.
function(pelmar_own_data)
  foreach(t IN LISTS ARGN)
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT_MODIFICATION
                 "PELMAR_DIR=set:${CMAKE_BINARY_DIR}/test-data/${t}")
  endforeach()
endfunction()

# pelmar_node_tests(test ...): tests that start Node.js programs (the protocol
# SDKs, MCP servers, npm and the programs it installs) run them with the Node of
# the build tree when tools/install-deps.sh put one there (the machine had no
# Node of at least 20), else with the machine's.
function(pelmar_node_tests)
  set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT_MODIFICATION
               "PATH=path_list_prepend:${CMAKE_SOURCE_DIR}/build/node/bin")
endfunction()
