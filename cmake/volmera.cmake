# Shared helpers for the subsystem targets.

# Flags every Volmera target gets. FMA contraction is off so that the
# samplers' numerics do not depend on the compiler's choice of instructions.
function(volmera_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -ffp-contract=off)
  if(VOLMERA_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# One subsystem library: every .cpp under src/ (recursively), public headers under include/.
function(volmera_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT srcs)
    # A subsystem without sources yet is a header-only interface target.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                      PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  volmera_target_options(${name})
  if(VOLMERA_SANITIZE)
    target_link_options(${name} PUBLIC -fsanitize=address,undefined)
  endif()
endfunction()

# Test code is compiled with light optimisation: the libraries it tests keep
# the build type's flags, and the test sources (heavy on templates) build about
# twice as fast as with -O3.
function(volmera_test_options target)
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()

# One test executable per tests/*_test.cpp file, so a test file only needs its
# own subsystem and its dependencies. Files under tests/support/ are shared
# helpers, compiled once into a support library that every test links.
function(volmera_add_tests lib)
  if(NOT VOLMERA_BUILD_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  set(test_includes ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/core/tests)
  set(support_lib "")
  if(support)
    set(support_lib ${lib}_test_support)
    add_library(${support_lib} STATIC ${support})
    target_include_directories(${support_lib} PRIVATE ${test_includes})
    target_link_libraries(${support_lib} PUBLIC ${lib} ${ARGN} GTest::gtest)
    volmera_target_options(${support_lib})
    volmera_test_options(${support_lib})
  endif()
  foreach(test_src ${tests})
    get_filename_component(test_name ${test_src} NAME_WE)
    set(target ${lib}_${test_name})
    add_executable(${target} ${test_src})
    target_include_directories(${target} PRIVATE ${test_includes})
    target_link_libraries(${target} PRIVATE ${support_lib} ${lib} ${ARGN} GTest::gtest GTest::gtest_main)
    target_compile_definitions(${target} PRIVATE VOLMERA_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
    volmera_target_options(${target})
    volmera_test_options(${target})
    add_test(NAME ${target} COMMAND ${target})
  endforeach()
endfunction()
