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

# A package built in folders by concern, with includes in one direction (pkg/deskhost,
# pkg/deskagent): the package's CMakeLists.txt calls mg_layered_folder once per folder,
# lowest first, then mg_layers_check. A folder's own CMakeLists.txt calls
# mg_layered_library(). A folder may include and link only the folders listed as its
# LAYERS; the check fails the build, before anything of the package is compiled, when a
# file includes another folder of the package.
#
# mg_layered_folder(<package> <folder> [LAYERS <lower folders>...] [DEPS <targets>...]
#                   [TEST_DEPS <targets>...])
function(mg_layered_folder pkg folder)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "" "" "LAYERS;DEPS;TEST_DEPS")
  if(NOT TARGET mg_${pkg}_layers)
    add_custom_target(mg_${pkg}_layers)
  endif()
  set(deps mossgate::base ${ARG_DEPS})
  foreach(lower IN LISTS ARG_LAYERS)
    list(APPEND deps mossgate::${pkg}::${lower})
  endforeach()
  set(test_deps ${ARG_TEST_DEPS})
  set(mg_layer_pkg ${pkg})
  string(REPLACE ";" "," layers "${ARG_LAYERS}")
  set_property(GLOBAL APPEND PROPERTY MG_${pkg}_LAYER_TABLE "${folder}=${layers}")
  add_subdirectory(${folder})
  foreach(t IN ITEMS mg_${pkg}_${folder} mg_${pkg}_${folder}_tests)
    if(TARGET ${t})
      add_dependencies(${t} mg_${pkg}_layers)
    endif()
  endforeach()
endfunction()

macro(mg_layered_library)
  get_filename_component(mg_folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  mg_package(${mg_layer_pkg}/${mg_folder} DEPS ${deps} TEST_DEPS ${test_deps})
endmacro()

function(mg_layers_check pkg)
  get_property(table GLOBAL PROPERTY MG_${pkg}_LAYER_TABLE)
  string(REPLACE ";" "|" table "${table}")
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/layers.ok
    COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_CURRENT_SOURCE_DIR} "-DTABLE=${table}" -DPKG=${pkg}
            -DSTAMP=${CMAKE_CURRENT_BINARY_DIR}/layers.ok -P ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake ${files}
    COMMENT "Checking the layering of pkg/${pkg}"
    VERBATIM)
  add_custom_target(mg_${pkg}_layers_check DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/layers.ok)
  add_dependencies(mg_${pkg}_layers mg_${pkg}_layers_check)
endfunction()
