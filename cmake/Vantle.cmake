# Helpers shared by every CMakeLists.txt of the tree.
#
# Libraries glob their sources, so a new file joins its library without an
# edit here: every *.cpp below the library's folder except *_test.cpp,
# *_fuzz.cpp and the sources of nested folders that have a CMakeLists.txt
# of their own.

# Adds every immediate sub-folder of DIR that has a CMakeLists.txt.
function(vantle_add_children dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir}
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# vantle_sources(OUT DIR): the library sources below DIR.
function(vantle_sources out dir)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(result "")
  foreach(f IN LISTS all)
    if(f MATCHES "_test\\.cpp$" OR f MATCHES "_fuzz\\.cpp$" OR f MATCHES "/main\\.cpp$")
      continue()
    endif()
    set(result ${result} ${f})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# vantle_library(NAME ROOT <include root> DIR <source folder> [LINK ...])
function(vantle_library name)
  cmake_parse_arguments(A "" "ROOT;DIR" "LINK;PRIVATE_LINK" ${ARGN})
  vantle_sources(srcs ${A_DIR})
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${A_ROOT})
    target_link_libraries(${name} PUBLIC ${A_LINK} PRIVATE ${A_PRIVATE_LINK})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${A_ROOT})
    target_link_libraries(${name} INTERFACE ${A_LINK})
  endif()
endfunction()

# vantle_tests(NAME DIR <folder> LINK <libs> [LABELS ...] [RESOURCE_LOCK <lock>]
#              [MATCHING <regex>])
# One test program for every *_test.cpp below DIR, its cases registered with
# CTest one by one. Tests run with a fresh temporary home (see tests/support).
# Every test is labelled unit; LABELS and RESOURCE_LOCK are added to every
# test, or with MATCHING only to the tests whose names match the regex. With
# MATCHING the other tests run without DISPLAY: only the tests that hold the
# lock may touch the one display, its focus and its clipboard.
function(vantle_tests name)
  if(NOT VANTLE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "DIR;RESOURCE_LOCK;MATCHING" "LINK;LABELS" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${A_DIR}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${name} ${tests})
  target_link_libraries(${name} PRIVATE ${A_LINK} vantle_test_support GTest::gmock GTest::gtest_main)
  set(environment OPENBLAS_NUM_THREADS=1 VANTLE_EXECUTOR_THREADS=1)
  set(labels unit ${A_LABELS})
  set(extra "LABELS \"${labels}\"")
  if(A_RESOURCE_LOCK)
    string(APPEND extra " RESOURCE_LOCK ${A_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS)
  # Discovery cuts list-valued PROPERTIES down to their first element, so the
  # labels and the environment are set by a script of our own that CTest
  # reads after the discovered tests.
  set(properties ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  string(CONCAT script
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS unit ENVIRONMENT \"${environment}\")\n")
  if(A_MATCHING)
    string(APPEND script
      "  foreach(test IN LISTS ${name}_TESTS)\n"
      "    if(test MATCHES [=[${A_MATCHING}]=])\n"
      "      set_tests_properties(\${test} PROPERTIES ${extra})\n"
      "    else()\n"
      "      set_tests_properties(\${test} PROPERTIES ENVIRONMENT \"${environment};DISPLAY=\")\n"
      "    endif()\n"
      "  endforeach()\n")
  elseif(A_LABELS OR A_RESOURCE_LOCK)
    string(APPEND script "  set_tests_properties(\${${name}_TESTS} PROPERTIES ${extra})\n")
  endif()
  string(APPEND script "endif()\n")
  file(WRITE ${properties} "${script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties})
endfunction()

# vantle_test_labels(NAME LABELS <labels> MATCHING <regex> [SERIAL])
# Labels the tests of the test program NAME whose names match the regex
# (besides unit), for a second group of tests that vantle_tests' own
# LABELS/MATCHING does not cover (a program with both x11 and audio tests).
# SERIAL runs each of them with no other test beside it: a sound server
# plays and records in real time, and a loaded machine makes it drop audio.
function(vantle_test_labels name)
  if(NOT VANTLE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "SERIAL" "MATCHING" "LABELS" ${ARGN})
  set(labels unit ${A_LABELS})
  set(serial "")
  if(A_SERIAL)
    set(serial " RUN_SERIAL TRUE")
  endif()
  set(properties ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels_${A_LABELS}.cmake)
  string(CONCAT script
    "if(${name}_TESTS)\n"
    "  foreach(test IN LISTS ${name}_TESTS)\n"
    "    if(test MATCHES [=[${A_MATCHING}]=])\n"
    "      set_tests_properties(\${test} PROPERTIES LABELS \"${labels}\"${serial})\n"
    "    endif()\n"
    "  endforeach()\n"
    "endif()\n")
  file(WRITE ${properties} "${script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties})
endfunction()

# vantle_fuzz(NAME SOURCE <files> [INCLUDE <folders>] LINK <libs> CORPUS <folder>)
# With VANTLE_FUZZ a libFuzzer target; otherwise a replay program that runs
# every file of the corpus through the same entry point under CTest. A fuzz
# target may list the few sources it needs instead of linking a whole
# library, which keeps the clang tree small.
#
# The clang tree builds every fuzz target with the target `fuzzers` and
# lists them, one "<name> TAB <program> TAB <corpus>" a line, in fuzz-targets.txt of
# the build folder; scripts/fuzz reads that list.
if(VANTLE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VANTLE_FUZZ needs clang and libFuzzer: configure with -DCMAKE_CXX_COMPILER=clang++ "
                        "(scripts/fuzz does)")
  endif()
  # Undefined behaviour must stop the run, or the fuzzer never sees it.
  add_compile_options(-fno-sanitize-recover=undefined)
  set(VANTLE_FUZZ_LIST ${CMAKE_BINARY_DIR}/fuzz-targets.txt)
  file(WRITE ${VANTLE_FUZZ_LIST} "")
  add_custom_target(fuzzers)
endif()

function(vantle_fuzz name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCE;INCLUDE;LINK" ${ARGN})
  if(VANTLE_FUZZ)
    add_executable(${name} ${A_SOURCE})
    target_include_directories(${name} PRIVATE ${A_INCLUDE})
    target_link_libraries(${name} PRIVATE ${A_LINK})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzzers ${name})
    file(APPEND ${VANTLE_FUZZ_LIST} "${name}\t${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name}\t${A_CORPUS}\n")
  elseif(VANTLE_BUILD_TESTS)
    add_executable(${name}_replay ${A_SOURCE} ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay_main.cpp)
    target_include_directories(${name}_replay PRIVATE ${A_INCLUDE})
    target_link_libraries(${name}_replay PRIVATE ${A_LINK})
    add_test(NAME ${name}_corpus COMMAND ${name}_replay ${A_CORPUS})
    set_tests_properties(${name}_corpus PROPERTIES LABELS "unit;fuzz")
  endif()
endfunction()
