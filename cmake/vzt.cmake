# vzt_library(NAME DEPS dep...): a static library of every .cpp in the calling
# folder (program entry points, *_main.cpp, are left out).
function(vzt_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY VZT_LIBRARIES ${name})
endfunction()

# vzt_link_all(TARGET): links every library made so far as one linker group.
# The libraries use each other in cycles (interpreter, host, services,
# server, devices), which the order of their declared dependencies cannot
# always resolve; inside a group the linker rescans them until all resolve.
function(vzt_link_all target)
  get_property(libs GLOBAL PROPERTY VZT_LIBRARIES)
  target_link_libraries(${target} PRIVATE -Wl,--start-group ${libs} -Wl,--end-group)
endfunction()

# vzt_tests(NAME DEPS dep...): one GoogleTest program of every .cpp in the
# calling folder, registered with CTest.
function(vzt_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  vzt_link_all(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()
