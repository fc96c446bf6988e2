// The version of peisim and the commit it was built from, stamped at build time
// (cmake/build_stamp.cmake writes their definitions into the build directory). Both
// appear in `peisim --version` and under the report's `peisim` key.
#pragma once

namespace sim {

// "0.1.0": the project version CMake is configured with.
const char* PeisimVersion();
// "3f2a9c1d0b4e": the abbreviated commit, with "-dirty" when tracked files differed
// from it at build time; "unknown" outside a git checkout.
const char* PeisimCommit();

}  // namespace sim
