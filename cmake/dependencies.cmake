# Every dependency is a Debian 12 package installed by scripts/setup.sh.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS
  log log_setup thread context filesystem program_options json stacktrace_backtrace)
find_package(fmt 9 CONFIG REQUIRED)
find_package(absl CONFIG REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(RocksDB CONFIG REQUIRED)
find_package(libcuckoo CONFIG REQUIRED)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
# The server's allocator, with its heap profiler (the full library).
pkg_check_modules(TCMALLOC REQUIRED IMPORTED_TARGET libtcmalloc)
# The user-space stack: the packet framework, its configuration files and
# NUMA placement of its buffers.
pkg_check_modules(DPDK REQUIRED IMPORTED_TARGET libdpdk)
# DPDK's ring orders its slots on x86 with compiler barriers between plain
# loads and stores, which ThreadSanitizer cannot see; its other model (the
# same layout, acquire and release atomics) is what a TSan build inlines.
# Likewise its spinlock and atomics: inline assembly on x86, the compiler's
# atomic builtins (the same lock word) with RTE_FORCE_INTRINSICS.
if(QN_SANITIZE STREQUAL "thread")
  set_property(TARGET PkgConfig::DPDK APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS RTE_USE_C11_MEM_MODEL
    RTE_FORCE_INTRINSICS)
endif()
pkg_check_modules(LIBCONFIG REQUIRED IMPORTED_TARGET libconfig)
pkg_check_modules(NUMA REQUIRED IMPORTED_TARGET numa)
if(QN_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED)
endif()
if(QN_BUILD_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()
