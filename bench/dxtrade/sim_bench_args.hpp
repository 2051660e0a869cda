#pragma once

#include <cstdio>
#include <string>

namespace ambrel::bench {

// The simulator benchmarks take the dxsim binary and a scenario before Google Benchmark's own
// flags. Takes them off the command line; false (after a usage line) when they are missing.
inline bool take_sim_args(int& argc, char**& argv, std::string& dxsim, std::string& scenario) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: unshare -Ur %s DXSIM SCENARIO [benchmark flags]\n", argv[0]);
        return false;
    }
    dxsim = argv[1];
    scenario = argv[2];
    // The program name stays first for Google Benchmark.
    argv[2] = argv[0];
    argc -= 2;
    argv += 2;
    return true;
}

}  // namespace ambrel::bench
