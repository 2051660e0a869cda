#include "core/domain/ticks.hpp"

#include <cmath>

namespace ambrel {

double steps_of(double count, double step) {
    const double per_unit = std::round(1.0 / step);
    if (per_unit >= 1 && std::fabs(1.0 / step - per_unit) < 1e-9 * per_unit) return count / per_unit;
    return count * step;
}

namespace {

bool usable_tick(double tick) { return std::isfinite(tick) && tick > 0; }

}  // namespace

double on_tick(double price, std::optional<double> tick) {
    if (!std::isfinite(price)) return price;
    if (tick && usable_tick(*tick)) return steps_of(std::round(price / *tick), *tick);
    // Without a tick only the binary noise of the sum goes: 182.35 + 0.1 is 182.45, not
    // 182.45000000000002.
    constexpr double kNoise = 1e8;
    return std::round(price * kNoise) / kNoise;
}

double limit_on_tick(double price, double tick, bool buy) {
    if (!std::isfinite(price) || !usable_tick(tick)) return price;
    const double steps = price / tick;
    const double nearest = std::round(steps);
    // Within a millionth of a tick is on it: 182.45 / 0.01 is 18244.999999999996.
    if (std::fabs(steps - nearest) < 1e-6) return steps_of(nearest, tick);
    return steps_of(buy ? std::floor(steps) : std::ceil(steps), tick);
}

}  // namespace ambrel
