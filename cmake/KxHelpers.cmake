# Headers that stay beside their sources and are never installed: row kernels and the other
# vector-kernel machinery, and "_internal" helpers. kx_add_library takes further ones by name.
set(KX_INTERNAL_HEADER_PATTERNS "_rows\\.h$" "_internal\\.h$" "_kernels\\.h$")

# kx_add_library(name EXPORT_NAME n [DEPS ...] [PRIVATE_DEPS ...] [INTERNAL_HEADERS ...]):
# one library per folder, built from every .cpp/.cc in it, with the project root as include
# root in the build tree ("core/image.h") and <prefix>/include once installed
# (<kx/core/image.h>). DEPS are our own libraries a public header may use; PRIVATE_DEPS the
# outside libraries only the sources use. Known to users as kx::<EXPORT_NAME>; its public
# headers are installed under include/kx/<folder>.
function(kx_add_library name)
  cmake_parse_arguments(ARG "" "EXPORT_NAME" "DEPS;PRIVATE_DEPS;INTERNAL_HEADERS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(NOT srcs)
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
    set(private INTERFACE)
  else()
    if(KX_BUILD_SHARED)
      add_library(${name} SHARED ${srcs})
      # Installed, each library finds the kx libraries it needs beside itself, wherever the
      # prefix is.
      set_target_properties(${name} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
                                               INSTALL_RPATH "$ORIGIN")
    else()
      add_library(${name} STATIC ${srcs})
    endif()
    set(scope PUBLIC)
    set(private PRIVATE)
  endif()
  target_include_directories(${name} ${scope} $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
                                               $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated>
                                               $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  # Public headers use C++20 (std::span among others): a consumer whose default is an older
  # standard is raised to it.
  target_compile_features(${name} ${scope} cxx_std_20)
  target_link_libraries(${name} ${scope} ${ARG_DEPS})
  if(ARG_PRIVATE_DEPS)
    target_link_libraries(${name} ${private} ${ARG_PRIVATE_DEPS})
  endif()
  if(ARG_EXPORT_NAME)
    set_target_properties(${name} PROPERTIES EXPORT_NAME ${ARG_EXPORT_NAME})
    add_library(kx::${ARG_EXPORT_NAME} ALIAS ${name})
  endif()

  # Public headers, for the install step (cmake/KxInstall.cmake).
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(h ${headers})
    get_filename_component(hname ${h} NAME)
    set(internal OFF)
    foreach(pattern ${KX_INTERNAL_HEADER_PATTERNS})
      if(hname MATCHES "${pattern}")
        set(internal ON)
      endif()
    endforeach()
    if(hname IN_LIST ARG_INTERNAL_HEADERS)
      set(internal ON)
    endif()
    if(internal)
      set_property(GLOBAL APPEND PROPERTY KX_INTERNAL_HEADERS ${folder}/${hname})
    else()
      set_property(GLOBAL APPEND PROPERTY KX_PUBLIC_HEADERS ${folder}/${hname})
      # A project that builds kx inside its own (add_subdirectory) spells the include as an
      # installed one does, <kx/core/image.h>: a forwarding header leads to the source.
      file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/kx/${folder}/${hname}
           CONTENT "// Generated: the build tree's <kx/${folder}/${hname}>.\n#pragma once\n#include \"${folder}/${hname}\"\n"
           @ONLY)
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KX_LIBRARIES ${name})
endfunction()

# kx_add_tests(folder DEPS ...): one test binary per folder under tests/, every *_test.cc/.cpp
# in it, linked with the test support library (tests/support/); cases are registered with CTest
# as "folder/Suite.Case".
function(kx_add_tests folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cc
                                   ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  string(REPLACE "/" "_" tname "test_${folder}")
  add_executable(${tname} ${srcs})
  target_link_libraries(${tname} PRIVATE ${ARG_DEPS} kx_test_support GTest::gtest GTest::gtest_main)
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
