# Installation of the kx libraries as a package other projects find:
#   <prefix>/include/kx/<folder>/*.h    public headers (internal ones stay in the source tree)
#   <prefix>/include/kx/version.h       KX_VERSION_MAJOR/MINOR/PATCH, KX_VERSION_STRING
#   <libdir>/libkx_<folder>.a or .so    one library per folder
#   <libdir>/cmake/kx/                  find_package(kx CONFIG): targets kx::kx, kx::core, ...
#   <libdir>/pkgconfig/kx.pc            pkg-config --cflags --libs [--static] kx
# Included by the top-level CMakeLists.txt after every library folder.
include(CMakePackageConfigHelpers)

set(kx_install_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/kx)
set(kx_staging ${PROJECT_BINARY_DIR}/kx-install)

# Public headers, staged with their includes in the installed form (<kx/core/image.h>), so
# that consumers need nothing but <prefix>/include on their include path.
get_property(kx_public_headers GLOBAL PROPERTY KX_PUBLIC_HEADERS)
set(kx_staged_headers "")
foreach(h ${kx_public_headers})
  set(out ${kx_staging}/include/kx/${h})
  add_custom_command(OUTPUT ${out}
                     COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/${h} -DOUT=${out}
                             -P ${PROJECT_SOURCE_DIR}/cmake/KxStageHeader.cmake
                     DEPENDS ${PROJECT_SOURCE_DIR}/${h} ${PROJECT_SOURCE_DIR}/cmake/KxStageHeader.cmake
                     VERBATIM)
  list(APPEND kx_staged_headers ${out})
  get_filename_component(dir ${h} DIRECTORY)
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kx/${dir})
endforeach()
add_custom_target(kx_install_headers ALL DEPENDS ${kx_staged_headers})
install(FILES ${PROJECT_BINARY_DIR}/generated/kx/version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kx)

get_property(kx_libraries GLOBAL PROPERTY KX_LIBRARIES)
install(TARGETS ${kx_libraries} kx EXPORT kxTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT kxTargets NAMESPACE kx:: DESTINATION ${kx_install_cmakedir})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kxConfig.cmake.in ${kx_staging}/kxConfig.cmake
                              INSTALL_DESTINATION ${kx_install_cmakedir})
# 0.x releases keep the same rule: a request for 0.9 accepts any 0.y with y >= 9.
write_basic_package_version_file(${kx_staging}/kxConfigVersion.cmake VERSION ${PROJECT_VERSION}
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${kx_staging}/kxConfig.cmake ${kx_staging}/kxConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/KxDependencies.cmake
        DESTINATION ${kx_install_cmakedir})

# pkg-config: the libraries in link order (each after every library that uses it); the prefix
# is found from the .pc file's own place, so an install with --prefix or DESTDIR stays right.
set(KX_PC_LIBS "")
foreach(lib ${kx_libraries})
  get_target_property(type ${lib} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    set(KX_PC_LIBS "-l${lib} ${KX_PC_LIBS}")
  endif()
endforeach()
string(STRIP "${KX_PC_LIBS}" KX_PC_LIBS)
file(RELATIVE_PATH KX_PC_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" KX_PC_PREFIX "${KX_PC_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/kx.pc.in ${kx_staging}/kx.pc @ONLY)
install(FILES ${kx_staging}/kx.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
