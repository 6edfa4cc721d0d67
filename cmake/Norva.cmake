# Helpers shared by every module's CMakeLists.txt.

function(norva_add_subdirectory_if_present dir)
  if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endfunction()

# norva_add_test_pch()
# With NORVA_PCH (the CI sanitizer build; ccache-based local builds leave it
# off) every test executable uses one precompiled header of GoogleTest, gmock
# and the common standard headers, made once by the small program
# norva_test_pch, instead of parsing them again in each test file. The
# program is an executable so that the header is made with the test
# executables' own code-generation flags; test targets may add definitions of
# their own (clang accepts macros the header did not see).
function(norva_add_test_pch)
  if(NOT NORVA_PCH OR TARGET norva_test_pch)
    return()
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/norva_test_pch.cpp CONTENT "int main() { return 0; }\n")
  add_executable(norva_test_pch ${CMAKE_BINARY_DIR}/norva_test_pch.cpp)
  target_link_libraries(norva_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  # Some test files get -pthread from the packages they use (GTK); the
  # header and its users must agree on it, so all have it.
  target_compile_options(norva_test_pch PRIVATE -pthread)
  target_precompile_headers(norva_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h>
    <cstdint> <functional> <map> <memory> <string> <string_view> <vector>)
endfunction()

# norva_add_gtest(<name> [TIMEOUT <s>] [COST <n>] [SHARDS <n>] SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable per module, registered with CTest as one test.
# Every test executable links norva_test_support (platform/testing/temp_dir.h).
# SHARDS <n> registers it as n tests instead, <name>.1 to <name>.<n>, each
# running every n-th of its tests (GoogleTest's sharding) under the same
# time-out: an executable too long for half its time-out on two busy
# processors is split so, and its shards may run at once.
function(norva_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT;COST;SHARDS" "SOURCES;LIBS" ${ARGN})
  # Under NORVA_UNITY its files are compiled as one unity file too, so the
  # files of one test executable keep their file-local names apart (a
  # namespace named after the file where two would meet).
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} norva_test_support GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(TARGET norva_test_pch)
    target_precompile_headers(${name} REUSE_FROM norva_test_pch)
    target_compile_options(${name} PRIVATE -pthread)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  # CTest starts the costliest tests first. A fresh clone has no timings of
  # earlier runs, so the tests that drive the real service (the longest ones)
  # say so themselves rather than start last and run on alone at the end.
  if(NOT ARG_COST)
    if(name MATCHES "_service_tests$")
      set(ARG_COST 50)
    else()
      set(ARG_COST 1)
    endif()
  endif()
  set(environment "ASAN_OPTIONS=detect_leaks=1:halt_on_error=1;UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
  if(NOT ARG_SHARDS OR ARG_SHARDS LESS 2)
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} COST ${ARG_COST} ENVIRONMENT "${environment}")
    return()
  endif()
  foreach(shard RANGE 1 ${ARG_SHARDS})
    math(EXPR index "${shard} - 1")
    add_test(NAME ${name}.${shard} COMMAND ${name} --gtest_color=no)
    set_tests_properties(${name}.${shard} PROPERTIES TIMEOUT ${ARG_TIMEOUT} COST ${ARG_COST}
      ENVIRONMENT "${environment};GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${index}")
  endforeach()
endfunction()

# norva_add_fuzzer(<name> SOURCES <files...> LIBS <targets...>)
# Built only with -DNORVA_FUZZERS=ON (clang; the same build holds the tests);
# scripts/fuzz.sh runs each for a bounded time.
function(norva_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT NORVA_FUZZERS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY NORVA_FUZZ_TARGETS ${name})
endfunction()

# norva_instrument_for_fuzzing(<fuzz targets...>)
# The fuzz targets share the sanitizer build with the tests. The coverage
# instrumentation that guides the fuzzer (-fsanitize=fuzzer-no-link; in the
# tests the sanitizer runtime answers its hooks) goes into the fuzz targets and
# every library they link, directly or not, and nowhere else: it adds about
# 40% to a compile. Called once every target exists.
function(norva_instrument_for_fuzzing)
  set(pending ${ARGN})
  set(done "")
  while(pending)
    list(POP_FRONT pending target)
    if(NOT TARGET ${target} OR target IN_LIST done)
      continue()
    endif()
    list(APPEND done ${target})
    get_target_property(imported ${target} IMPORTED)
    get_target_property(type ${target} TYPE)
    if(imported OR type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    set_property(TARGET ${target} APPEND PROPERTY COMPILE_OPTIONS -fsanitize=fuzzer-no-link)
    get_target_property(links ${target} LINK_LIBRARIES)
    if(links)
      # $<LINK_ONLY:x> and the like name their target after the colon.
      string(REGEX REPLACE "\\$<[A-Z_]+:([^>]*)>" "\\1" links "${links}")
      list(APPEND pending ${links})
    endif()
  endwhile()
endfunction()

# norva_add_benchmark(<name> SOURCES <files...> LIBS <targets...>)
function(norva_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT NORVA_BENCH OR NORVA_SANITIZE)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# norva_write_target_graph(<file>)
# Writes every target of the project, one a line: name, folder (relative to the
# repository), the targets it links (LINK_LIBRARIES and INTERFACE_LINK_LIBRARIES)
# and its sources, tab-separated, lists separated by ';'. scripts/check_layers.py
# reads it.
function(norva_write_target_graph file)
  set(lines "")
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "UTILITY")
        continue()
      endif()
      set(links "")
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(links ${target} LINK_LIBRARIES)
      endif()
      get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
      get_target_property(sources ${target} SOURCES)
      file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${dir})
      foreach(list_var links interface sources)
        if(NOT ${list_var})
          set(${list_var} "")
        endif()
      endforeach()
      string(APPEND lines "${target}\t${folder}\t${links};${interface}\t${sources}\n")
    endforeach()
  endwhile()
  file(WRITE ${file} "${lines}")
endfunction()

# norva_unity_skip(<list file>)
# With NORVA_UNITY, the sources named in the list file (one a line, relative
# to the repository; '#' starts a comment) are compiled alone rather than in
# their target's unity files: each defines a file-local name (a constant, a
# logging helper) that another file of its target defines as well. Called
# once every target exists.
function(norva_unity_skip list_file)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  if(NOT NORVA_UNITY)
    return()
  endif()
  set(dirs ${CMAKE_SOURCE_DIR})
  set(all_dirs "")
  while(dirs)
    list(POP_FRONT dirs dir)
    list(APPEND all_dirs ${dir})
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
  endwhile()
  file(STRINGS ${list_file} lines)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${line})
      message(WARNING "${list_file}: no such source: ${line}")
      continue()
    endif()
    set_source_files_properties(${CMAKE_SOURCE_DIR}/${line} DIRECTORY ${all_dirs}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()
