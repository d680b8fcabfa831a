// The checks of the Windows test programs: each counts, a failure prints what failed, and the
// program ends with "NAME: N passed, N failed".
#pragma once

#include <cstdio>

namespace dk::wintest {

inline int g_passed = 0;
inline int g_failed = 0;

inline void check(bool ok, const char* what, unsigned long long detail = 0) {
    if (ok) {
        ++g_passed;
        return;
    }
    ++g_failed;
    std::printf("FAILED: %s (%llu, 0x%llx)\n", what, detail, detail);
    std::fflush(stdout);
}

inline int summary(const char* program) {
    std::printf("%s: %d passed, %d failed\n", program, g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}

}  // namespace dk::wintest
