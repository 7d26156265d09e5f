# mg_package(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Declares the library of one package folder: every *.cpp in the folder except
# *_test.cpp, *_bench.cpp and *_fuzzer.cpp. The target is mg_<name> with the alias
# mossgate::<name>; include paths start at the repository root. Tests (*_test.cpp)
# become one GoogleTest executable, mg_<name>_tests, registered with CTest.
if(ReleaseBuild)
  set(MG_RELEASE_BUILD_TEXT "1")
else()
  set(MG_RELEASE_BUILD_TEXT "")
endif()

function(mg_package name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "DEPS;TEST_DEPS")
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources)
  set(test_sources)
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "_(bench|fuzzer)\\.cpp$")
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  set(target mg_${name})
  string(REPLACE "/" "_" target ${target})
  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
  set_property(GLOBAL APPEND PROPERTY MG_ALL_LIBS ${target})
  string(REPLACE "/" "::" alias ${name})
  add_library(mossgate::${alias} ALIAS ${target})

  if(MG_BUILD_TESTS AND test_sources)
    add_executable(${target}_tests ${test_sources})
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS})
    mg_gtest(${target}_tests LABEL ${target})
  endif()
endfunction()

# mg_gtest(<test executable> LABEL <label>)
#
# Links a GoogleTest program with the project's test main and registers its tests with
# CTest. Tests whose names end in "AsRoot" need an effective user id of 0 and carry the
# label "root" (scripts/test.sh runs those as root, the rest as an unprivileged user).
# The test main prints gtest's skip mark only for tests that skipped themselves, so a
# failed suite set-up counts as a failure, not as a skip.
function(mg_gtest exe)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "LABEL" "")
  target_link_libraries(${exe} PRIVATE mossgate::testsupport mg_test_main GTest::gmock GTest::gtest)
  set(props TIMEOUT 300 SKIP_RETURN_CODE 77)
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST TEST_FILTER "-*AsRoot"
                       PROPERTIES ${props} LABELS ${ARG_LABEL})
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST TEST_FILTER "*AsRoot"
                       PROPERTIES ${props} LABELS root)
endfunction()
