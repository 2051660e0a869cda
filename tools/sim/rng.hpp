#pragma once

#include <cstdint>
#include <string>

namespace ambrel::sim {

// A small seeded generator (xoshiro256**, state filled by splitmix64). The standard library's
// distributions differ between implementations, so every draw the engine makes goes through
// this class: the same seed gives the same market on every build.
class Rng {
public:
    explicit Rng(std::uint64_t seed);

    std::uint64_t next();
    double uniform();                                            // [0, 1)
    double normal();                                             // standard normal
    std::int64_t uniform_int(std::int64_t lo, std::int64_t hi);  // [lo, hi]
    bool chance(double probability);
    std::string uuid();  // random version-4 UUID, lower-case hyphenated text
    std::string hex(std::size_t bytes);

private:
    std::uint64_t m_state[4];
};

}  // namespace ambrel::sim
