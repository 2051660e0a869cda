#pragma once

// Prices and quantities on a platform's grid (a price tick, a quantity increment), without the
// binary noise of floating-point products.

#include <optional>

namespace ambrel {

// `count` steps of `step`: with a step of 0.1, three steps are 3 / 10 (0.3), where 3 × 0.1 is
// 0.30000000000000004.
double steps_of(double count, double step);

// `price` on the tick when there is a usable one (to the nearest step), else without the
// binary noise of a sum: what goes on the wire is what the footer shows.
double on_tick(double price, std::optional<double> tick);

// A limit price on the tick, never a worse one than asked for: a buy limit goes down to the
// tick below, a sell limit up to the tick above; a price already on the tick stays. A tick
// that is not a positive finite number leaves the price as it is.
double limit_on_tick(double price, double tick, bool buy);

}  // namespace ambrel
