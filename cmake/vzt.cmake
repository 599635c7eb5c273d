# vzt_library(NAME DEPS dep...): a static library of every .cpp in the calling
# folder (program entry points, *_main.cpp, are left out).  DEPS are the
# libraries whose headers it includes or whose functions it calls: what
# links it links them too.  Libraries that use each other in a cycle are
# repeated on the link line, the whole cycle three times: a member taken in
# only on the second pass (a scaler that a font routine of the first asked
# for) may still need one that came before it.
function(vzt_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  set_property(TARGET ${name} PROPERTY LINK_INTERFACE_MULTIPLICITY 3)
endfunction()

# vzt_tests(NAME DEPS dep... [ALONE filter...] [SEEDED]): one GoogleTest
# program of every .cpp in the calling folder, linked with the libraries it
# tests and those whose headers it includes (DEPS), registered with CTest.
#
# By default each case is a CTest test of its own (a process a case).  With
# VZT_TEST_SHARDS on, the cases run together in a few processes instead
# (shards of about VZT_TEST_SHARD_CASES cases, CTest tests
# NAME.shard<i>of<n>; a failing shard's output names the failing cases).
# Cases that cannot share a process are named by gtest filter patterns
# after ALONE: each stays a CTest test NAME.<Suite.Case> of its own.  A test
# that needs a fresh process only now and then can instead run itself again
# alone (tests/support/ownProcess.h).  The program is listed once it is
# built, so new cases and files need nothing here.  A case that runs for
# more than a quarter of a minute or so goes after ALONE too, so that no
# shard piles up slow cases: a shard then holds at most a minute or two of
# work on a busy machine, and its limit (VZT_TEST_SHARD_TIMEOUT) leaves it
# many times that before a hang is called one.
#
# A SEEDED program (one whose tasks meet: the server's, the network
# stacks') also runs whole under the kernel's seeded schedule,
# VZT_TEST_SEEDED_ROUNDS times (CTest tests NAME.seed<r>.shard<i>of<n>, or
# NAME.seed<r> without shards), each shard under seeds of its own: its n-th
# case under VZT_SCHEDULE_SEED=B+n with B = 100000 r + 1000 i + 1, which
# the log names before the case, so that a case added to the program is
# seeded without anyone listing it (its ALONE cases run unseeded only).
# Fixed seeds: a round repeats.
option(VZT_TEST_SHARDS "Run each test program's cases together in a few processes" ON)
set(VZT_TEST_SHARD_CASES 40 CACHE STRING "Test cases a CTest shard runs in one process")
set(VZT_TEST_SHARD_TIMEOUT 900 CACHE STRING "Seconds a CTest shard may run before it counts as hung")
# Two rounds of seeds on the optimised build; one on the sanitized, whose
# cases take several times as long.
if(VZT_SANITIZE)
  set(vztSeededRoundsDefault 1)
else()
  set(vztSeededRoundsDefault 2)
endif()
set(VZT_TEST_SEEDED_ROUNDS ${vztSeededRoundsDefault} CACHE STRING
  "Times a SEEDED test program runs whole under seeds of the kernel's seeded schedule")
# Every test source parses GoogleTest and the headers of what it tests, which
# costs more than most of the tests themselves: the sources of a program are
# compiled together, VZT_TEST_UNITY_BATCH at a time (0 compiles each alone).
# Each batch is a unit that includes its sources in their order, and the
# batches link in that order too, so the cases of a program register and run
# in the same order as when every source is a unit of its own (CMake's
# UNITY_BUILD links its batches last first).  A source marked
# SKIP_UNITY_BUILD_INCLUSION stays a unit of its own, in its place.
# Sources compiled together share one unit, and the unnamed namespace of one
# is the unnamed namespace of the next: a test source keeps its helpers, its
# fixtures and its using-directives in a namespace named after the file
# (fooTest for foo_test.cpp) around its unnamed one, so that no helper of one
# source hides, overloads or redefines another's.  A source included into a
# batch counts as a header to GCC's warning of a class of external linkage
# (a test) derived from one in an unnamed namespace (its fixture), which only
# matters to headers included by several units: not a test source.
set(VZT_TEST_UNITY_BATCH 8 CACHE STRING "Test sources compiled together as one unit (0: each alone)")

# vzt_test_units(OUT NAME source...): the units that compile the sources,
# batches written to NAME_batch<i>.cpp in the binary folder.
function(vzt_test_units out name)
  set(units)
  set(batch)
  set(index 0)
  foreach(src ${ARGN} "")
    set(alone ON)
    if(NOT src STREQUAL "")
      get_source_file_property(alone ${src} SKIP_UNITY_BUILD_INCLUSION)
    endif()
    if(NOT alone)
      list(APPEND batch ${src})
      list(LENGTH batch size)
    endif()
    if(batch AND (alone OR size EQUAL VZT_TEST_UNITY_BATCH))
      set(unit ${CMAKE_CURRENT_BINARY_DIR}/${name}_batch${index}.cpp)
      set(text "// Written by vzt_tests (cmake/vzt.cmake): test sources compiled as one unit.\n")
      foreach(b ${batch})
        string(APPEND text "#include \"${b}\"\n")
      endforeach()
      file(CONFIGURE OUTPUT ${unit} CONTENT "${text}" @ONLY)
      list(APPEND units ${unit})
      math(EXPR index "${index} + 1")
      set(batch)
    endif()
    if(alone AND NOT src STREQUAL "")
      list(APPEND units ${src})
    endif()
  endforeach()
  set(${out} ${units} PARENT_SCOPE)
endfunction()

# GCC's link-time optimisation inlines the standard library's string and
# vector copies into the test bodies and then reports their small-buffer
# branch as overflowing (std::string(a) + "b" and the like, GCC 12's
# -Wstringop-overflow family): warnings about the library's own code, seen
# only in the LTO build of the tests, not in any program.  The test programs
# of such a build are linked without those three warnings; the programs keep
# every warning.
function(vzt_test_link_options target)
  if(CMAKE_INTERPROCEDURAL_OPTIMIZATION AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_link_options(${target} PRIVATE -Wno-stringop-overflow -Wno-stringop-overread -Wno-free-nonheap-object)
  endif()
endfunction()

function(vzt_tests name)
  cmake_parse_arguments(ARG "SEEDED" "" "DEPS;ALONE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(VZT_TEST_UNITY_BATCH GREATER 0)
    vzt_test_units(srcs ${name} ${srcs})
  endif()
  set(rounds 0)
  if(ARG_SEEDED)
    set(rounds ${VZT_TEST_SEEDED_ROUNDS})
  endif()
  add_executable(${name} ${srcs})
  if(VZT_TEST_UNITY_BATCH GREATER 0)
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  # Interpreter tests boot from the built VM image: a test program built
  # alone must not run against an image older than the interpreter.
  add_dependencies(${name} vm_image)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  # The repository's folder, for tests that read its files (disk/, test data):
  # named here, not found through __FILE__, which a compiler cache may make
  # relative to the build folder.
  target_compile_definitions(${name} PRIVATE VZT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  vzt_test_link_options(${name})
  if(NOT VZT_TEST_SHARDS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
    if(rounds GREATER 0)
      set(rest)
      if(ARG_ALONE)
        list(JOIN ARG_ALONE ":" alone)
        set(rest "--gtest_filter=-${alone}")
      endif()
      foreach(r RANGE 1 ${rounds})
        math(EXPR seed "100000 * ${r} + 1")
        add_test(NAME ${name}.seed${r} COMMAND ${name} ${rest})
        set_tests_properties(${name}.seed${r} PROPERTIES ENVIRONMENT VZT_SCHEDULE_SEED=${seed})
      endforeach()
    endif()
    return()
  endif()
  list(JOIN ARG_ALONE ":" alone)
  set(tests_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_shards.cmake)
  add_custom_command(TARGET ${name} POST_BUILD
    BYPRODUCTS ${tests_file}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${name}> -DNAME=${name} "-DALONE=${alone}"
      -DPER=${VZT_TEST_SHARD_CASES} -DTIMEOUT=${VZT_TEST_SHARD_TIMEOUT} -DSEEDED=${rounds} -DOUT=${tests_file}
      -P ${CMAKE_SOURCE_DIR}/cmake/vztShards.cmake
    VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS \"${tests_file}\")\n"
    "  include(\"${tests_file}\")\n"
    "else()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# vzt_marked_jobs(MARKED REST FOLDER MARKER): the jobs FOLDER/*.ps by name
# (without .ps), sorted: those with a line that is MARKER in MARKED, the
# others in REST.  The hostile job tests give a job marked "% runs long"
# a CTest test of its own and share the others out among shards.
function(vzt_marked_jobs marked rest folder marker)
  file(GLOB jobs CONFIGURE_DEPENDS RELATIVE ${folder} ${folder}/*.ps)
  list(SORT jobs)
  set(in)
  set(out)
  foreach(job ${jobs})
    string(REGEX REPLACE "\\.ps$" "" name ${job})
    file(STRINGS ${folder}/${job} mark REGEX "^${marker}$")
    if(mark)
      list(APPEND in ${name})
    else()
      list(APPEND out ${name})
    endif()
  endforeach()
  set(${marked} ${in} PARENT_SCOPE)
  set(${rest} ${out} PARENT_SCOPE)
endfunction()

# vzt_shard_of(OUT LIST SHARDS SHARD): every SHARDS-th item of the list
# from the SHARD-th (0 to SHARDS - 1) on, joined by commas (a list that
# passes through a test's command line whole).
function(vzt_shard_of out items shards shard)
  set(picked)
  set(index 0)
  foreach(item ${items})
    math(EXPR of "${index} % ${shards}")
    if(of EQUAL shard)
      list(APPEND picked ${item})
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  list(JOIN picked "," joined)
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()
