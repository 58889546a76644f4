// The fuzz targets' one assertion: a broken property aborts, so libFuzzer keeps the input,
// whether or not the build defines NDEBUG.
#pragma once

#include <cstdlib>

inline void Check(bool condition) {
  if (!condition) std::abort();
}
