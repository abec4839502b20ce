# kx_add_library(name folder DEPS ...): one static library per folder, built from every
# .cpp/.cc in it, with the project root as include root ("core/image.h").
function(kx_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(NOT srcs)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# kx_add_tests(folder DEPS ...): one test binary per folder under tests/, every *_test.cc/.cpp
# in it; cases are registered with CTest as "folder/Suite.Case".
function(kx_add_tests folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cc
                                   ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  string(REPLACE "/" "_" tname "test_${folder}")
  add_executable(${tname} ${srcs})
  target_link_libraries(${tname} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  # A folder with vector kernels gets Highway's test support, so its equality tests can run
  # on every compiled target rather than only the best one.
  file(GLOB hwy_srcs ${PROJECT_SOURCE_DIR}/${folder}/*_hwy.cc)
  if(hwy_srcs)
    target_link_libraries(${tname} PRIVATE PkgConfig::HWY_TEST)
  endif()
  target_compile_definitions(${tname} PRIVATE KX_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests"
                                              KX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${tname} TEST_PREFIX "${folder}/" DISCOVERY_TIMEOUT 60
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
