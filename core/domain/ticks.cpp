#include "core/domain/ticks.hpp"

#include <cmath>

namespace ambrel {

double steps_of(double count, double step) {
    const double per_unit = std::round(1.0 / step);
    if (per_unit >= 1 && std::fabs(1.0 / step - per_unit) < 1e-9 * per_unit) return count / per_unit;
    return count * step;
}

double limit_on_tick(double price, double tick, bool buy) {
    if (!std::isfinite(price) || !std::isfinite(tick) || tick <= 0) return price;
    const double steps = price / tick;
    const double nearest = std::round(steps);
    // Within a millionth of a tick is on it: 182.45 / 0.01 is 18244.999999999996.
    if (std::fabs(steps - nearest) < 1e-6) return steps_of(nearest, tick);
    return steps_of(buy ? std::floor(steps) : std::ceil(steps), tick);
}

}  // namespace ambrel
