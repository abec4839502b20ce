// Built in this tree, headers may be spelled either way: the source tree's "core/image.h" and
// the installed form <kx/core/image.h> reach the same file, so mixing them compiles.
#include "core/image.h"
#include "features/edges/steerable.h"

#include <kx/core/image.h>
#include <kx/features/edges/steerable.h>
#include <kx/version.h>

int InTreeSpellingMajorVersion() { return KX_VERSION_MAJOR; }
