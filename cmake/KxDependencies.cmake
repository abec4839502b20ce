# The outside libraries under kx, as targets kx_deps::<name>: Highway (vector kernels) and the
# codec libraries of fileio (zlib, libpng, libjpeg, libtiff, giflib, exiv2).
#
# The build includes this file from the top-level CMakeLists.txt, so that every folder sees the
# targets. The installed package includes it too (kxConfig.cmake), for static libraries only:
# a static archive leaves these libraries to the final link of the consumer, so the names its
# exported link interface lists must exist there. No public header includes any of them.
#
# Sets KX_MISSING_DEPENDENCIES to the modules that were not found (empty when all were).

set(KX_MISSING_DEPENDENCIES "")
find_package(PkgConfig QUIET)
if(NOT PkgConfig_FOUND)
  list(APPEND KX_MISSING_DEPENDENCIES pkg-config)
endif()

# The split of one image's work over the cores (core) runs on std::thread.
if(NOT TARGET Threads::Threads)
  find_package(Threads QUIET)
  if(NOT Threads_FOUND)
    list(APPEND KX_MISSING_DEPENDENCIES threads)
  endif()
endif()

# giflib ships no pkg-config file.
set(_kx_dep_modules hwy=libhwy zlib=zlib png=libpng jpeg=libjpeg tiff=libtiff-4 exiv2=exiv2)
foreach(_kx_pair ${_kx_dep_modules})
  string(REPLACE "=" ";" _kx_pair "${_kx_pair}")
  list(GET _kx_pair 0 _kx_name)
  list(GET _kx_pair 1 _kx_module)
  if(TARGET kx_deps::${_kx_name} OR NOT PkgConfig_FOUND)
    continue()
  endif()
  pkg_check_modules(kx_dep_${_kx_name} QUIET IMPORTED_TARGET ${_kx_module})
  if(kx_dep_${_kx_name}_FOUND)
    add_library(kx_deps::${_kx_name} INTERFACE IMPORTED)
    set_target_properties(kx_deps::${_kx_name} PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::kx_dep_${_kx_name})
  else()
    list(APPEND KX_MISSING_DEPENDENCIES ${_kx_module})
  endif()
endforeach()

if(NOT TARGET kx_deps::gif)
  find_library(KX_GIF_LIBRARY gif)
  find_path(KX_GIF_INCLUDE_DIR gif_lib.h)
  if(KX_GIF_LIBRARY AND KX_GIF_INCLUDE_DIR)
    add_library(kx_deps::gif UNKNOWN IMPORTED)
    set_target_properties(kx_deps::gif PROPERTIES IMPORTED_LOCATION ${KX_GIF_LIBRARY}
                                                  INTERFACE_INCLUDE_DIRECTORIES ${KX_GIF_INCLUDE_DIR})
  else()
    list(APPEND KX_MISSING_DEPENDENCIES giflib)
  endif()
endif()

unset(_kx_dep_modules)
unset(_kx_pair)
unset(_kx_name)
unset(_kx_module)
