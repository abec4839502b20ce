# cmake -DIN=<source header> -DOUT=<staged header> -P KxStageHeader.cmake
#
# Copies a public header for installation. In the source tree the headers include each other
# from the project root ("core/result.h"); installed they sit under include/kx/, so those
# includes become <kx/core/result.h>. Only include lines change; the file is rewritten only
# when its content changes.
file(READ "${IN}" text)
string(REGEX REPLACE "#include \"((core|numerics|imageproc|fileio|features)/[^\"]+)\""
                     "#include <kx/\\1>" text "${text}")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    file(TOUCH_NOCREATE "${OUT}")
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
