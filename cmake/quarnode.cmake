# Build helpers shared by every module.

set(QN_WARNINGS -Wall -Wextra)
if(QN_WERROR)
  list(APPEND QN_WARNINGS -Werror)
endif()
# clang checks the lock annotations (common/thread_annotations.h).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND QN_WARNINGS -Wthread-safety)
endif()

# ---- Build time ----
# QN_UNIT_CPU: every compile step logs the CPU seconds it took to
# unit_cpu.log in the build directory (scripts/unit-cpu.py), which
# scripts/build-report.sh then reports instead of the step times of
# .ninja_log, which grow with the load of a shared machine. Build without
# ccache (CCACHE_DISABLE=1) to measure.
option(QN_UNIT_CPU "Log the CPU seconds of every compile step (build-report.sh reads them)" OFF)
if(QN_UNIT_CPU)
  foreach(lang C CXX)
    if(NOT CMAKE_${lang}_COMPILER_LAUNCHER)
      set(CMAKE_${lang}_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env)
    endif()
    set(CMAKE_${lang}_COMPILER_LAUNCHER ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/unit-cpu.py
      ${PROJECT_BINARY_DIR}/unit_cpu.log ${CMAKE_${lang}_COMPILER_LAUNCHER})
  endforeach()
endif()
# Precompiled headers, two of them: the libraries' (the standard library and
# the heavy third-party headers most sources include, parsed once instead of
# once per source) and the test binaries' (the same and GoogleTest). A PCH is
# used only by sources whose macros agree with it: a macro it was made with
# must be defined alike, and a macro it was made without must not appear in
# its headers. -Winvalid-pch (an error under QN_WERROR) says so when a PCH is
# refused, instead of silently parsing everything again; it says nothing
# when a forced include precedes the PCH, which GCC then never looks at
# (build-report.sh lists such units). Its users must also share its
# optimisation and target flags: GCC 12 crashes on a PCH made at another
# level, so the targets over DPDK (-march) compile without one.
# scripts/check-standalone.sh builds with QN_PCH off, which shows includes a
# source lacks.
option(QN_PCH "Precompiled headers for the libraries and the test binaries" ON)
set(QN_PCH_HEADERS
  <algorithm> <array> <atomic> <cassert> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib> <cstring>
  <deque> <fstream> <functional> <future> <list> <map> <memory> <mutex> <optional> <set> <shared_mutex>
  <sstream> <string> <string_view> <thread> <unordered_map> <unordered_set> <utility> <vector>
  <fmt/format.h> <fmt/ostream.h>
  <absl/container/flat_hash_map.h> <absl/container/flat_hash_set.h> <absl/container/node_hash_map.h>
  <absl/container/node_hash_set.h>
  <google/protobuf/arena.h> <google/protobuf/extension_set.h> <google/protobuf/generated_message_bases.h>
  <google/protobuf/generated_message_reflection.h> <google/protobuf/generated_message_util.h>
  <google/protobuf/map_field_inl.h> <google/protobuf/message.h> <google/protobuf/repeated_field.h>
  <google/protobuf/service.h>)
set(QN_PCH_TEST_HEADERS ${QN_PCH_HEADERS} <gtest/gtest.h>)
# The server's and the master's wire schemas: generated headers of 23,000 and
# 50,000 lines that about 170 of the build's units include, each paying 0.8 s
# and 1.2 s to parse them. Targets that link either schema take a PCH that
# holds both besides the above (qn_use_pch): 10 % of the build's compile time.
set(QN_PCH_SCHEMAS slotmasterpb quarnode_proto_pb)
set(QN_PCH_SCHEMA_HEADERS [["slotmasterrpc.pb.h"]] [["slotserverrpc.pb.h"]])
if(QN_PCH)
  list(APPEND QN_WARNINGS -Winvalid-pch)
endif()

# Test sources compile with -O0 in optimised builds: a quarter less time
# than -O1 (itself a third less than -O2); the code under test (libraries,
# test helpers, benchmarks) keeps the build's own level, so the tests run
# about as fast.
set(QN_TEST_FLAGS "-O0" CACHE STRING "Extra flags of test sources in optimised builds")
set(QN_TEST_OPT)
foreach(flag IN LISTS QN_TEST_FLAGS)
  list(APPEND QN_TEST_OPT $<$<CONFIG:RelWithDebInfo,Release>:${flag}>)
endforeach()
# Tests over DPDK keep -O1: DPDK's always-inline ring copies, their element
# size not folded at -O0, read past their source for GCC 12's
# -Wstringop-overread.
set(QN_TEST_DPDK_OPT $<$<CONFIG:RelWithDebInfo,Release>:-O1>)

# The sources of a PCH host: no code, only the PCH that other targets reuse.
# Its macros are those of the third-party libraries of the common
# foundation, which every user links, so the foundation itself uses the PCH.
function(qn_pch_host name)
  cmake_parse_arguments(ARG "" "" "HEADERS;LINK" ${ARGN})
  set(src ${PROJECT_BINARY_DIR}/gen/${name}.cc)
  file(WRITE ${src}.new "// The host of the precompiled header ${name}.\n")
  file(COPY_FILE ${src}.new ${src} ONLY_IF_DIFFERENT)
  add_library(${name} OBJECT ${src})
  target_compile_options(${name} PRIVATE ${QN_WARNINGS})
  target_link_libraries(${name} PRIVATE fmt::fmt absl::flat_hash_map absl::node_hash_map protobuf::libprotobuf
    Threads::Threads ${ARG_LINK})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
endfunction()

if(QN_PCH)
  qn_pch_host(qn_pch_lib HEADERS ${QN_PCH_HEADERS})
  qn_pch_host(qn_pch_lib_schema HEADERS ${QN_PCH_HEADERS} ${QN_PCH_SCHEMA_HEADERS} LINK ${QN_PCH_SCHEMAS})
  if(QN_BUILD_TESTS)
    qn_pch_host(qn_pch_test HEADERS ${QN_PCH_TEST_HEADERS} LINK GTest::gtest)
    target_compile_options(qn_pch_test PRIVATE ${QN_TEST_OPT})
    qn_pch_host(qn_pch_test_schema HEADERS ${QN_PCH_TEST_HEADERS} ${QN_PCH_SCHEMA_HEADERS}
      LINK GTest::gtest ${QN_PCH_SCHEMAS})
    target_compile_options(qn_pch_test_schema PRIVATE ${QN_TEST_OPT})
  endif()
endif()

# qn_links_schema(TARGET OUT)
# OUT is true when TARGET links one of QN_PCH_SCHEMAS, directly or through
# the libraries it links that are defined by now.
function(qn_links_schema target out)
  set(todo ${target})
  set(seen)
  while(todo)
    list(POP_FRONT todo t)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" t "${t}")
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    if(t IN_LIST QN_PCH_SCHEMAS)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    list(APPEND seen ${t})
    get_target_property(direct ${t} LINK_LIBRARIES)
    get_target_property(usage ${t} INTERFACE_LINK_LIBRARIES)
    foreach(dep IN LISTS direct usage)
      if(dep)
        list(APPEND todo ${dep})
      endif()
    endforeach()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# qn_use_pch(TARGET [TEST])
# TARGET compiles with the libraries' PCH, or with TEST the test binaries'.
# A target over DPDK compiles without one (its -march differs).
function(qn_use_pch target)
  cmake_parse_arguments(ARG "TEST" "" "" ${ARGN})
  if(NOT QN_PCH)
    return()
  endif()
  get_target_property(links ${target} LINK_LIBRARIES)
  if("PkgConfig::DPDK" IN_LIST links)
    return()
  endif()
  qn_links_schema(${target} schema)
  set(suffix)
  if(schema)
    set(suffix _schema)
  endif()
  if(ARG_TEST)
    target_precompile_headers(${target} REUSE_FROM qn_pch_test${suffix})
    target_link_libraries(${target} PRIVATE GTest::gtest)
  else()
    target_precompile_headers(${target} REUSE_FROM qn_pch_lib${suffix})
  endif()
endfunction()

# Every test binary: the shared test support (log capture), the test PCH,
# the test optimisation level and the test binaries' unity batches.
function(qn_test_binary name)
  target_link_libraries(${name} PRIVATE tolm_testing)
  target_compile_options(${name} PRIVATE ${QN_TEST_OPT})
  get_target_property(links ${name} LINK_LIBRARIES)
  if("PkgConfig::DPDK" IN_LIST links)
    target_compile_options(${name} PRIVATE ${QN_TEST_DPDK_OPT})
  endif()
  qn_unity(${name} TEST)
  qn_use_pch(${name} TEST)
endfunction()

# Unity builds: CMake compiles the sources of a target in batches of a fixed
# size, one translation unit a batch, so the headers, template instances and
# inline code they share are compiled once per batch instead of once per
# source. The size is one per kind of target: test sources are lighter and
# share more (GoogleTest, their fixtures) than library sources. Small
# batches keep a unit far from the long pole of a parallel build and a
# change rebuilding little (build-report.sh lists the slowest units). Each
# source still compiles on its own (scripts/check-standalone.sh, in
# .ci/run); a source that cannot share a batch is listed in
# cmake/unity_alone.txt. Inside a batch, QN_UNITY_ID names each source
# uniquely.
option(QN_UNITY "Unity builds of the libraries and test binaries" ON)
set(QN_UNITY_LIB_BATCH 3 CACHE STRING "Sources per unity batch of the libraries and programs")
set(QN_UNITY_TEST_BATCH 4 CACHE STRING "Sources per unity batch of the test binaries")

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/unity_alone.txt)
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/unity_alone.txt qn_unity_alone REGEX "^[^#]")
foreach(rel IN LISTS qn_unity_alone)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${rel})
    message(FATAL_ERROR "cmake/unity_alone.txt names ${rel}, which does not exist")
  endif()
endforeach()

# qn_unity(TARGET [TEST])
function(qn_unity target)
  cmake_parse_arguments(ARG "TEST" "" "" ${ARGN})
  if(NOT QN_UNITY)
    return()
  endif()
  set(size ${QN_UNITY_LIB_BATCH})
  if(ARG_TEST)
    set(size ${QN_UNITY_TEST_BATCH})
  endif()
  # Source properties belong to the directory that declares the target.
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(src IN LISTS srcs)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${dir})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    if(rel IN_LIST qn_unity_alone)
      set_source_files_properties(${abs} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size}
    UNITY_BUILD_UNIQUE_ID QN_UNITY_ID)
endfunction()

# The linker: lld links the test binaries several times faster than the
# default; QN_LINKER names another (gold, bfd, mold) or none (empty).
set(QN_LINKER lld CACHE STRING "Linker passed to -fuse-ld (empty: the compiler's default)")
if(QN_LINKER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=${QN_LINKER} QN_HAVE_LINKER_${QN_LINKER})
  if(QN_HAVE_LINKER_${QN_LINKER})
    add_link_options(-fuse-ld=${QN_LINKER})
  else()
    message(STATUS "-fuse-ld=${QN_LINKER} does not work here: the default linker is used")
  endif()
endif()

# Sources of a module directory: every .cc below DIR except tests, benchmarks
# and the directories listed in EXCLUDE_DIRS (modules of their own).
function(qn_module_sources out dir)
  cmake_parse_arguments(ARG "" "" "EXCLUDE_DIRS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_(test|bench)\\.cc$")
  list(FILTER srcs EXCLUDE REGEX "/testing/")
  foreach(ex IN LISTS ARG_EXCLUDE_DIRS)
    list(FILTER srcs EXCLUDE REGEX "^${dir}/${ex}/")
  endforeach()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

function(qn_module_files out dir suffix)
  cmake_parse_arguments(ARG "" "" "EXCLUDE_DIRS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*${suffix})
  foreach(ex IN LISTS ARG_EXCLUDE_DIRS)
    list(FILTER srcs EXCLUDE REGEX "^${dir}/${ex}/")
  endforeach()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# qn_library(NAME DIR dir [NO_PCH] [EXCLUDE_DIRS d...] [DEPS t...] [PRIVATE_DEPS t...])
# One static library per module, built from every non-test source below DIR,
# with the libraries' PCH (qn_use_pch) unless NO_PCH.
function(qn_library name)
  cmake_parse_arguments(ARG "NO_PCH" "DIR" "EXCLUDE_DIRS;DEPS;PRIVATE_DEPS" ${ARGN})
  qn_module_sources(srcs ${ARG_DIR} EXCLUDE_DIRS ${ARG_EXCLUDE_DIRS})
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_compile_options(${name} PRIVATE ${QN_WARNINGS})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/src/include)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    if(NOT ARG_NO_PCH)
      qn_use_pch(${name})
    endif()
    qn_unity(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/src/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# The main() of the server's layer test binaries (see the file for why).
if(QN_BUILD_TESTS AND NOT TARGET qn_test_main)
  add_library(qn_test_main OBJECT ${PROJECT_SOURCE_DIR}/src/kv/quarnode/testing/main/test_main.cc)
  target_compile_options(qn_test_main PRIVATE ${QN_WARNINGS})
  target_link_libraries(qn_test_main PRIVATE GTest::gtest tolm_common)
endif()

# The main() of the benchmark programs: the log level, info unless asked.
# A static library: a program with a main() of its own keeps it.
if(QN_BUILD_BENCH AND NOT TARGET qn_bench_main)
  add_library(qn_bench_main STATIC ${PROJECT_SOURCE_DIR}/src/common/testing/bench_main.cc)
  target_compile_options(qn_bench_main PRIVATE ${QN_WARNINGS})
  target_link_libraries(qn_bench_main PRIVATE benchmark::benchmark tolm_common)
endif()

# Compile cases of the lock check (clang's -Wthread-safety): FILE must compile
# cleanly as <PREFIX>_correct_use_compiles, and with -DCASE_<case> fail with the
# error named beside the case, as lock_contract_rejects_<case>. Each entry of
# CASES is "<case>|<error>". Only clang runs the check.
function(qn_lock_contract_tests)
  cmake_parse_arguments(ARG "" "PREFIX;FILE" "CASES" ${ARGN})
  if(NOT QN_BUILD_TESTS OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  set(check ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -Wall -Wextra -Wthread-safety -Werror
    -I${PROJECT_SOURCE_DIR}/src ${ARG_FILE})
  add_test(NAME ${ARG_PREFIX}_correct_use_compiles COMMAND ${check})
  foreach(case_and_error IN LISTS ARG_CASES)
    string(REPLACE "|" ";" parts "${case_and_error}")
    list(GET parts 0 case)
    list(GET parts 1 error)
    add_test(NAME lock_contract_rejects_${case} COMMAND ${check} -DCASE_${case})
    set_tests_properties(lock_contract_rejects_${case} PROPERTIES PASS_REGULAR_EXPRESSION "error: ${error}")
  endforeach()
endfunction()

# qn_module_tests(NAME DIR dir [EXCLUDE_DIRS d...] [DEPS t...])
# One GoogleTest binary per module from every *_test.cc below DIR, plus the
# in-process fakes in DIR/testing; ctest runs the whole binary once (a module
# with process-wide state resets it between cases in its testing/ code).
function(qn_module_tests name)
  if(NOT QN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DIR" "EXCLUDE_DIRS;DEPS" ${ARGN})
  qn_module_files(tests ${ARG_DIR} _test.cc EXCLUDE_DIRS ${ARG_EXCLUDE_DIRS})
  file(GLOB_RECURSE fakes CONFIGURE_DEPENDS ${ARG_DIR}/testing/*.cc)
  list(FILTER fakes EXCLUDE REGEX "_test\\.cc$")
  # The common test support is a library of its own (tolm_testing).
  list(FILTER fakes EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/src/common/testing/")
  if(NOT tests)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY QN_CLAIMED_TESTS ${tests})
  add_executable(${name} ${tests} ${fakes})
  target_compile_options(${name} PRIVATE ${QN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  qn_test_binary(${name})
  qn_add_gtest(${name})
endfunction()

# A case that runs a whole server stack (a quarnode with its busy-polling I/O
# workers beside a load) takes one of the "stacks" resource, of which
# scripts/test.sh offers one per core (the resource file it hands ctest; a
# plain ctest run has no such limit), so a small machine runs at most one
# stack per core and fills the rest with the light cases. It counts as
# QN_STACK_JOBS of ctest's parallel jobs: with more than one, it waited
# behind the light cases, which took every job as soon as it came free.
# ctest starts the cases of highest COST first; the times it keeps of
# earlier runs count only for a case with no COST of its own, so these fix
# the order on every build: without them the whole stacks, the longest
# cases, started in the order they are declared, the last one minutes after
# the light cases had ended. A whole binary run at once weighs more than a
# case of its own (QN_BINARY_COST). (Ordered by their two-CPU seconds
# instead, a clean two-CPU run took as long: the stacks' own CPU sets it.)
set(QN_STACK_JOBS 1 CACHE STRING "ctest jobs (PROCESSORS) of a whole-stack case")
set(QN_STACK_RESOURCE RESOURCE_GROUPS stacks:1 COST 60)
set(QN_BINARY_COST COST 10)
set(QN_STACK_PROPERTIES PROCESSORS ${QN_STACK_JOBS} ${QN_STACK_RESOURCE})

# Runs a GoogleTest binary under ctest, the whole binary once. STACK: the
# binary runs a whole stack (QN_STACK_PROPERTIES).
function(qn_add_gtest name)
  cmake_parse_arguments(ARG "STACK" "" "" ${ARGN})
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  math(EXPR timeout "900 * ${QN_TEST_TIME_SCALE}")
  set(extra ${QN_BINARY_COST})
  if(ARG_STACK)
    set(extra ${QN_STACK_PROPERTIES})
  endif()
  # The cases' own waits stretch as a case of its own would.
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} ${extra}
    ENVIRONMENT QN_TEST_WAIT_SCALE=${QN_TEST_TIME_SCALE})
endfunction()

# qn_module_bench(NAME DIR dir [MAIN file] [EXCLUDE_DIRS d...] [DEPS t...])
# One Google Benchmark program per module from every *_bench.cc below DIR, with
# the libraries' PCH and unity batches;
# its main() is qn_bench_main's (which sets and prints the log level), or the
# one MAIN names.
function(qn_module_bench name)
  if(NOT QN_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DIR;MAIN" "EXCLUDE_DIRS;DEPS" ${ARGN})
  qn_module_files(benches ${ARG_DIR} _bench.cc EXCLUDE_DIRS ${ARG_EXCLUDE_DIRS})
  if(NOT benches)
    return()
  endif()
  add_executable(${name} ${benches} ${ARG_MAIN})
  target_compile_options(${name} PRIVATE ${QN_WARNINGS})
  qn_use_pch(${name})
  qn_unity(${name})
  if(ARG_MAIN)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  else()
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} qn_bench_main benchmark::benchmark)
  endif()
endfunction()

# qn_proto_library(NAME PROTO_DIR dir PROTOS a.proto... [ROOTS r...]
#                  [IMPORT_DIRS d...] [DEPS t...] [SPLIT a.proto=N...])
# Generates C++ with protoc alone (generic services need no gRPC plugin) and
# builds it as an OBJECT library, so service-only files keep their
# descriptors registered.
# ROOTS are the import roots that name the files (default: src/). Schemas whose
# imports name bare files list their own directories here, so that every file
# has one name; its code is generated at gen/<name relative to its root>.
# SPLIT compiles the generated source of a.proto as N units
# (gen/<stem>.pb-1.cc ... -N.cc, cmake/split_pb_cc.py): a large schema's
# source is otherwise the slowest unit of the build.
function(qn_proto_library name)
  cmake_parse_arguments(ARG "" "PROTO_DIR" "ROOTS;IMPORT_DIRS;PROTOS;DEPS;SPLIT" ${ARGN})
  set(gen ${PROJECT_BINARY_DIR}/gen)
  file(MAKE_DIRECTORY ${gen})
  if(ARG_ROOTS)
    set(roots ${ARG_ROOTS})
  else()
    set(roots ${PROJECT_SOURCE_DIR}/src)
  endif()
  set(import_args)
  foreach(d IN LISTS roots ARG_IMPORT_DIRS)
    list(APPEND import_args -I ${d})
  endforeach()
  set(outs)
  set(abs_protos)
  set(srcs)
  set(split_commands)
  foreach(p IN LISTS ARG_PROTOS)
    get_filename_component(abs ${ARG_PROTO_DIR}/${p} ABSOLUTE)
    set(rel "")
    foreach(r IN LISTS roots)
      file(RELATIVE_PATH cand ${r} ${abs})
      if(NOT cand MATCHES "^\\.\\./")
        set(rel ${cand})
        break()
      endif()
    endforeach()
    if(rel STREQUAL "")
      message(FATAL_ERROR "${abs} lies under none of the roots of ${name}")
    endif()
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    list(APPEND outs ${gen}/${stem}.pb.cc ${gen}/${stem}.pb.h)
    list(APPEND abs_protos ${abs})
    set(parts 1)
    foreach(s IN LISTS ARG_SPLIT)
      if(s MATCHES "^(.+)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL p)
        set(parts ${CMAKE_MATCH_2})
      endif()
    endforeach()
    if(parts GREATER 1)
      set(pieces)
      foreach(k RANGE 1 ${parts})
        list(APPEND pieces ${gen}/${stem}.pb-${k}.cc)
      endforeach()
      list(APPEND outs ${pieces})
      list(APPEND srcs ${pieces})
      list(APPEND split_commands
        COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/split_pb_cc.py ${gen}/${stem}.pb.cc ${pieces})
    else()
      list(APPEND srcs ${gen}/${stem}.pb.cc)
    endif()
  endforeach()
  foreach(s IN LISTS ARG_SPLIT)
    string(REGEX REPLACE "=.*" "" p "${s}")
    if(NOT p IN_LIST ARG_PROTOS)
      message(FATAL_ERROR "${name}: SPLIT names ${p}, which is not one of its PROTOS")
    endif()
  endforeach()
  add_custom_command(
    OUTPUT ${outs}
    COMMAND protobuf::protoc --cpp_out=${gen} ${import_args} ${abs_protos}
    ${split_commands}
    DEPENDS ${abs_protos} protobuf::protoc ${PROJECT_SOURCE_DIR}/cmake/split_pb_cc.py
    COMMENT "protoc ${name}")
  add_library(${name} OBJECT ${srcs})
  target_include_directories(${name} PUBLIC ${gen})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf ${ARG_DEPS})
endfunction()

# ---- The tree in layers ----
# The layer table is the calls of qn_layer, lowest first: the modules' rows
# in src/CMakeLists.txt, the server's libraries in src/kv/quarnode's, the
# tools' rows in tools/CMakeLists.txt. Every source under src/ and tools/
# belongs to a row, and the build checks every source's includes against
# the table (cmake/check_layers.py).

# qn_layer(NAME PATHS p... [DEPS layer...] [LINK t...] [TEST_DEPS layer...] [DECLARED | PROGRAM])
# A library made of the folders and files PATHS (relative to the current
# source directory; a file "x" is named without its extension and stands for
# x.h, x.cc and x_test.cc; a folder holds what lies below it that no longer
# path claims). DEPS are the layers it sits on, declared before it, so the
# table has no cycle; a source may include headers of its own layer and of
# the layers below it only. LINK are other libraries it needs; those of them
# that are layers declared before it count as layers it sits on. TEST_DEPS:
# the layers its tests may include besides (those their binaries link).
# DECLARED enters a library built elsewhere (or a folder of programs) into
# the table; PROGRAM builds an executable of that name instead of a library.
function(qn_layer name)
  cmake_parse_arguments(ARG "DECLARED;PROGRAM" "" "PATHS;DEPS;LINK;TEST_DEPS" ${ARGN})
  get_property(known GLOBAL PROPERTY QN_LAYERS)
  if(name IN_LIST known)
    message(FATAL_ERROR "layer ${name} is declared twice")
  endif()
  foreach(d IN LISTS ARG_DEPS)
    if(NOT d IN_LIST known)
      message(FATAL_ERROR "layer ${name} depends on ${d}, which is not declared before it")
    endif()
  endforeach()
  set(sits_on ${ARG_DEPS})
  foreach(l IN LISTS ARG_LINK)
    if(l IN_LIST known)
      list(APPEND sits_on ${l})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES sits_on)
  set_property(GLOBAL APPEND PROPERTY QN_LAYERS ${name})
  set_property(GLOBAL PROPERTY QN_LAYER_${name}_PATHS ${ARG_PATHS})
  set_property(GLOBAL PROPERTY QN_LAYER_${name}_DEPS ${sits_on})
  set_property(GLOBAL APPEND PROPERTY QN_LAYER_${name}_TEST_DEPS ${ARG_TEST_DEPS})
  set_property(GLOBAL PROPERTY QN_LAYER_${name}_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(p IN LISTS ARG_PATHS)
    if(NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${p})
      set_property(GLOBAL APPEND PROPERTY QN_LAYER_FILE_STEMS ${CMAKE_CURRENT_SOURCE_DIR}/${p})
    endif()
  endforeach()
  if(ARG_DECLARED)
    return()
  endif()
  qn_layer_files(srcs ${name} ".cc")
  list(FILTER srcs EXCLUDE REGEX "_(test|bench)\\.cc$")
  if(ARG_PROGRAM)
    add_executable(${name} ${srcs})
    target_compile_options(${name} PRIVATE ${QN_WARNINGS})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} ${ARG_LINK})
    qn_use_pch(${name})
  elseif(srcs)
    add_library(${name} STATIC ${srcs})
    target_compile_options(${name} PRIVATE ${QN_WARNINGS})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/src/include)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} ${ARG_LINK})
    qn_use_pch(${name})
    qn_unity(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/src/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} ${ARG_LINK})
  endif()
endfunction()

# qn_layer_reserve(PATHS p...)
# Single files or folders (named as in qn_layer's PATHS) that a layer
# declared later builds, inside the folder of a layer declared earlier: the
# earlier layer leaves them out.
function(qn_layer_reserve)
  cmake_parse_arguments(ARG "" "" "PATHS" ${ARGN})
  foreach(p IN LISTS ARG_PATHS)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${p})
      set_property(GLOBAL APPEND PROPERTY QN_LAYER_RESERVED_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/${p})
    else()
      set_property(GLOBAL APPEND PROPERTY QN_LAYER_FILE_STEMS ${CMAKE_CURRENT_SOURCE_DIR}/${p})
    endif()
  endforeach()
endfunction()

# The files of a layer ending in SUFFIX: everything below its folders but
# the single files and the folders reserved for other layers, and its own
# single files (an entry that is no folder, "x", stands for x.h, x.cc and
# x_test.cc), less the test helpers.
function(qn_layer_files out name suffix)
  get_property(paths GLOBAL PROPERTY QN_LAYER_${name}_PATHS)
  get_property(dir GLOBAL PROPERTY QN_LAYER_${name}_DIR)
  get_property(stems GLOBAL PROPERTY QN_LAYER_FILE_STEMS)
  get_property(reserved_dirs GLOBAL PROPERTY QN_LAYER_RESERVED_DIRS)
  set(files)
  foreach(p IN LISTS paths)
    if(IS_DIRECTORY ${dir}/${p})
      set(others ${reserved_dirs})
      list(REMOVE_ITEM others ${dir}/${p})
      file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/${p}/*${suffix})
      foreach(f IN LISTS found)
        string(REGEX REPLACE "(_test|_bench)?\\.[a-z]+$" "" stem ${f})
        set(keep ON)
        if(stem IN_LIST stems)
          set(keep OFF)
        endif()
        foreach(r IN LISTS others)
          string(FIND "${f}" "${r}/" at)
          if(at EQUAL 0)
            set(keep OFF)
          endif()
        endforeach()
        if(keep)
          list(APPEND files ${f})
        endif()
      endforeach()
    elseif(EXISTS ${dir}/${p}${suffix})
      list(APPEND files ${dir}/${p}${suffix})
    endif()
  endforeach()
  list(FILTER files EXCLUDE REGEX "/testing/")
  list(REMOVE_DUPLICATES files)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# qn_test_helper(NAME [DIR d] [TEST] [LINK t...])
# One shared test helper, testing/NAME.cc (or DIR/testing/NAME.cc for a
# module's own helpers), built once as an object library that test binaries
# name in their HELPERS. TEST: a fixture only test binaries link, compiled as
# their sources are (the test PCH and optimisation level).
function(qn_test_helper name)
  if(NOT QN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "TEST" "DIR" "LINK" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_DIR)
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR})
  endif()
  add_library(qn_testing_${name} OBJECT ${dir}/testing/${name}.cc)
  target_compile_options(qn_testing_${name} PRIVATE ${QN_WARNINGS})
  target_link_libraries(qn_testing_${name} PUBLIC ${ARG_LINK})
  if(ARG_TEST)
    target_compile_options(qn_testing_${name} PRIVATE ${QN_TEST_OPT})
    target_link_libraries(qn_testing_${name} PUBLIC GTest::gtest)
    qn_use_pch(qn_testing_${name} TEST)
    return()
  endif()
  # Benchmarks run over some helpers: they keep the libraries' level and PCH
  # (those with GoogleTest's macros parse their headers themselves).
  if(NOT "GTest::gtest" IN_LIST ARG_LINK)
    qn_use_pch(qn_testing_${name})
  endif()
endfunction()

# qn_layer_tests(NAME LAYERS layer... [HELPERS h...] [LINK t...])
# One GoogleTest binary from the *_test.cc files of the layers, linked with
# their libraries and the test helpers named (the in-process fakes among
# them), run whole as for qn_module_tests.
function(qn_layer_tests name)
  if(NOT QN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LAYERS;HELPERS;LINK" ${ARGN})
  set(tests)
  foreach(l IN LISTS ARG_LAYERS)
    qn_layer_files(found ${l} "_test.cc")
    list(APPEND tests ${found})
  endforeach()
  if(NOT tests)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY QN_CLAIMED_TESTS ${tests})
  # The tests of one layer may include what their binary links.
  foreach(l IN LISTS ARG_LAYERS)
    set(others ${ARG_LAYERS})
    list(REMOVE_ITEM others ${l})
    set_property(GLOBAL APPEND PROPERTY QN_LAYER_${l}_TEST_DEPS ${others})
  endforeach()
  set(helpers)
  foreach(h IN LISTS ARG_HELPERS)
    list(APPEND helpers qn_testing_${h})
  endforeach()
  add_executable(${name} ${tests})
  target_compile_options(${name} PRIVATE ${QN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${helpers} ${ARG_LAYERS} ${ARG_LINK} GTest::gtest qn_test_main)
  qn_test_binary(${name})
  qn_add_gtest(${name})
endfunction()

# Fails the configuration when a *_test.cc below DIR is in no test binary.
function(qn_check_tests_claimed dir)
  if(NOT QN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "EXCLUDE_DIRS" ${ARGN})
  qn_module_files(all ${dir} _test.cc EXCLUDE_DIRS ${ARG_EXCLUDE_DIRS})
  get_property(claimed GLOBAL PROPERTY QN_CLAIMED_TESTS)
  foreach(t IN LISTS all)
    if(NOT t IN_LIST claimed)
      message(FATAL_ERROR "${t} is in no test binary: put its folder into a layer that has tests")
    endif()
  endforeach()
endfunction()

# Writes the layer table for the include check and runs the check over
# src/ and tools/ below ROOT (the source root) as part of ALL: a source
# outside every layer, or including a header of a layer it does not sit on,
# or under src/ including one under tools/, fails the build. QnLayerCheck
# tests the check itself. After the last qn_layer and qn_layer_tests.
# TEST_HELPERS names the layer that tests may include besides their own;
# ACYCLIC_FOLDERS the trees (relative to ROOT) whose folders are layers too:
# no folder's code includes one whose code includes its own.
function(qn_layer_check root)
  cmake_parse_arguments(ARG "" "TEST_HELPERS" "ACYCLIC_FOLDERS" ${ARGN})
  string(REPLACE ";" "," acyclic "${ARG_ACYCLIC_FOLDERS}")
  get_property(layers GLOBAL PROPERTY QN_LAYERS)
  set(table "# layer|paths|deps|what its tests also include, lowest first; folders end in /.\n")
  string(APPEND table "# Written by CMake from the qn_layer and qn_layer_tests calls.\n")
  foreach(l IN LISTS layers)
    get_property(entries GLOBAL PROPERTY QN_LAYER_${l}_PATHS)
    get_property(dir GLOBAL PROPERTY QN_LAYER_${l}_DIR)
    get_property(deps GLOBAL PROPERTY QN_LAYER_${l}_DEPS)
    set(paths)
    foreach(p IN LISTS entries)
      file(RELATIVE_PATH p ${root} ${dir}/${p})
      if(IS_DIRECTORY ${root}/${p})
        string(APPEND p "/")
      endif()
      list(APPEND paths ${p})
    endforeach()
    string(REPLACE ";" "," paths "${paths}")
    get_property(test_deps GLOBAL PROPERTY QN_LAYER_${l}_TEST_DEPS)
    string(REPLACE ";" "," deps "${deps}")
    string(REPLACE ";" "," test_deps "${test_deps}")
    string(APPEND table "${l}|${paths}|${deps}|${test_deps}\n")
  endforeach()
  set(table_file ${PROJECT_BINARY_DIR}/qn_layers.txt)
  file(WRITE ${table_file}.new "${table}")
  file(COPY_FILE ${table_file}.new ${table_file} ONLY_IF_DIFFERENT)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${root}/src/*.h ${root}/src/*.cc ${root}/src/*.def ${root}/tools/*.h
    ${root}/tools/*.cc ${root}/tools/*.def)
  set(script ${PROJECT_SOURCE_DIR}/cmake/check_layers.py)
  # The files still calling the scheduler's process-wide getter.
  set(getters ${PROJECT_SOURCE_DIR}/cmake/scheduler_getter_allowlist.txt)
  # The files still calling the settings' process-wide getters.
  set(settings_getters ${PROJECT_SOURCE_DIR}/cmake/settings_getter_allowlist.txt)
  # The files still calling the server object's process-wide getter.
  set(server_getters ${PROJECT_SOURCE_DIR}/cmake/server_getter_allowlist.txt)
  # The files still calling the timer's and the executors' process-wide getters.
  set(threads_getters ${PROJECT_SOURCE_DIR}/cmake/threads_getter_allowlist.txt)
  set(stamp ${PROJECT_BINARY_DIR}/qn_layers.checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${Python3_EXECUTABLE} ${script} --table ${table_file} --root ${root} --test-helpers ${ARG_TEST_HELPERS}
      "--acyclic-folders=${acyclic}" --getter-allowlist ${getters} --settings-allowlist ${settings_getters}
      --server-allowlist ${server_getters} --threads-allowlist ${threads_getters}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${script} ${table_file} ${getters} ${settings_getters} ${server_getters} ${threads_getters} ${sources}
    COMMENT "Checking the includes of src/ and tools/ against the layers"
    VERBATIM)
  add_custom_target(qn_layer_check ALL DEPENDS ${stamp})
  # The same sources hold only the checked lock types (cmake/check_locks.py).
  set(lock_script ${PROJECT_SOURCE_DIR}/cmake/check_locks.py)
  set(lock_stamp ${PROJECT_BINARY_DIR}/qn_locks.checked)
  add_custom_command(
    OUTPUT ${lock_stamp}
    COMMAND ${Python3_EXECUTABLE} ${lock_script} --root ${root}
    COMMAND ${CMAKE_COMMAND} -E touch ${lock_stamp}
    DEPENDS ${lock_script} ${script} ${sources}
    COMMENT "Checking that src/ and tools/ hold only checked locks"
    VERBATIM)
  add_custom_target(qn_lock_check ALL DEPENDS ${lock_stamp})
  # And no function over 150 lines, tables aside (cmake/check_function_length.py).
  set(length_script ${PROJECT_SOURCE_DIR}/cmake/check_function_length.py)
  set(length_stamp ${PROJECT_BINARY_DIR}/qn_function_length.checked)
  add_custom_command(
    OUTPUT ${length_stamp}
    COMMAND ${Python3_EXECUTABLE} ${length_script} --root ${root}
    COMMAND ${CMAKE_COMMAND} -E touch ${length_stamp}
    DEPENDS ${length_script} ${sources}
    COMMENT "Checking that no function of src/ and tools/ is over 150 lines"
    VERBATIM)
  add_custom_target(qn_function_length_check ALL DEPENDS ${length_stamp})
  if(QN_BUILD_TESTS)
    add_test(NAME QnLayerCheck
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/check_layers_test.py
              --table ${table_file} --root ${root} --test-helpers ${ARG_TEST_HELPERS}
              "--acyclic-folders=${acyclic}" --getter-allowlist ${getters} --settings-allowlist ${settings_getters}
              --server-allowlist ${server_getters} --threads-allowlist ${threads_getters})
    set_tests_properties(QnLayerCheck PROPERTIES TIMEOUT 60)
    add_test(NAME QnLockCheck
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/check_locks_test.py --root ${root})
    set_tests_properties(QnLockCheck PROPERTIES TIMEOUT 60)
    add_test(NAME QnFunctionLengthCheck
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/check_function_length_test.py --root ${root})
    set_tests_properties(QnFunctionLengthCheck PROPERTIES TIMEOUT 60)
  endif()
endfunction()
