/*
 * Produces a repeatable stream of random words and shapes it into doubles, integers, hex text and
 * UUIDs. Every draw goes through next(), which advances the shared m_state, so adding, removing or
 * reordering calls changes all later values for a seed.
 */
#include "tools/sim/rng.hpp"

#include <cmath>
#include <numbers>

namespace ambrel::sim {

namespace {

std::uint64_t splitmix64(std::uint64_t& x) {
    // Advances the caller's x, so the constructor gets a different word on each call.
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// k must be 1 to 63; a shift by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

Rng::Rng(std::uint64_t seed) {
    for (auto& s : m_state) s = splitmix64(seed);
}

std::uint64_t Rng::next() {
    const std::uint64_t result = rotl(m_state[1] * 5, 7) * 9;
    const std::uint64_t t = m_state[1] << 17;
    m_state[2] ^= m_state[0];
    m_state[3] ^= m_state[1];
    m_state[1] ^= m_state[2];
    m_state[0] ^= m_state[3];
    m_state[2] ^= t;
    m_state[3] = rotl(m_state[3], 45);
    return result;
}

// Keeps the top 53 bits, as many as a double holds exactly, so the result stays below 1.
double Rng::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

// Uses two draws per call and keeps no spare value.
double Rng::normal() {
    // Box-Muller; the first uniform is moved off zero so the logarithm stays finite.
    const double u1 = 1.0 - uniform();
    const double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

std::int64_t Rng::uniform_int(std::int64_t lo, std::int64_t hi) {
    // An empty or single-value range consumes no draw.
    if (hi <= lo) return lo;
    // Both ends count: 5 to 7 gives a span of 3 and offsets 0 to 2.
    const auto span = static_cast<std::uint64_t>(hi - lo) + 1;
    return lo + static_cast<std::int64_t>(next() % span);
}

bool Rng::chance(double probability) { return uniform() < probability; }

std::string Rng::hex(std::size_t bytes) {
    std::string out;
    out.reserve(bytes * 2);
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        // One word serves eight bytes, lowest first; 12 bytes take two words and drop the rest.
        if (i % 8 == 0) word = next();
        const auto byte = static_cast<unsigned>(word & 0xff);
        word >>= 8;
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xf]);
    }
    return out;
}

std::string Rng::uuid() {
    std::string h = hex(16);
    h[12] = '4';                     // version 4
    // 8 plus 0 to 3 gives 8, 9, a or b.
    h[16] = kHex[8 + (next() % 4)];  // variant 10xx
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace ambrel::sim
