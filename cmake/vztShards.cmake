# Run after a test program is built (cmake -P): lists its cases and writes
# the CTest file that registers them, as vzt_tests in vzt.cmake describes.
#   PROGRAM  the test program        NAME   its CTest name
#   ALONE    gtest filter of the cases that need a process each ("" none)
#   PER      cases a shard           OUT    the CTest file to write
#   TIMEOUT  seconds a shard may run ("": CTest's default)
#   SEEDED   rounds of the shards under the kernel's seeded schedule (0 none)
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 120)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${listing}")
endif()

set(alone_tests)
if(ALONE)
  execute_process(COMMAND "${PROGRAM}" --gtest_list_tests "--gtest_filter=${ALONE}"
    OUTPUT_VARIABLE alone_listing RESULT_VARIABLE status TIMEOUT 120)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status})")
  endif()
  # "Suite.\n  Case\n" lines, comments after '#' (parameters) left out.
  string(REPLACE ";" "\\;" alone_listing "${alone_listing}")
  string(REPLACE "\n" ";" alone_lines "${alone_listing}")
  set(suite "")
  foreach(line ${alone_lines})
    string(REGEX REPLACE " *#.*" "" line "${line}")
    if(line MATCHES "^  ([^ ]+)")
      list(APPEND alone_tests "${suite}${CMAKE_MATCH_1}")
    elseif(line MATCHES "^([^ ]+)")
      set(suite "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endif()

string(REGEX MATCHALL "\n  [^\n]+" cases "\n${listing}")
list(LENGTH cases count)
list(LENGTH alone_tests alone_count)
math(EXPR shared "${count} - ${alone_count}")

set(text "# Written by cmake/vztShards.cmake from ${PROGRAM} --gtest_list_tests\n")
if(shared GREATER 0)
  math(EXPR shards "(${shared} + ${PER} - 1) / ${PER}")
  math(EXPR last "${shards} - 1")
  set(filter "")
  if(ALONE)
    set(filter "--gtest_filter=-${ALONE}")
  endif()
  set(limit "")
  if(TIMEOUT)
    set(limit " TIMEOUT ${TIMEOUT}")
  endif()
  foreach(i RANGE ${last})
    math(EXPR n "${i} + 1")
    set(test "${NAME}.shard${n}of${shards}")
    string(APPEND text "add_test([==[${test}]==] [==[${PROGRAM}]==] ${filter})\n"
      "set_tests_properties([==[${test}]==] PROPERTIES ENVIRONMENT "
      "[==[GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}]==]${limit})\n")
  endforeach()
  # The same shards under seeds of the kernel's seeded schedule, the seeds
  # of each shard and round its own (vzt.cmake tells which).
  if(SEEDED GREATER 0)
    foreach(r RANGE 1 ${SEEDED})
      foreach(i RANGE ${last})
        math(EXPR n "${i} + 1")
        math(EXPR seed "100000 * ${r} + 1000 * ${i} + 1")
        set(test "${NAME}.seed${r}.shard${n}of${shards}")
        string(APPEND text "add_test([==[${test}]==] [==[${PROGRAM}]==] ${filter})\n"
          "set_tests_properties([==[${test}]==] PROPERTIES ENVIRONMENT "
          "[==[GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i};VZT_SCHEDULE_SEED=${seed}]==]${limit})\n")
      endforeach()
    endforeach()
  endif()
endif()
foreach(t ${alone_tests})
  string(APPEND text "add_test([==[${NAME}.${t}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${t}]==])\n")
endforeach()
file(WRITE "${OUT}" "${text}")
