#pragma once
// The spring that carries the bar to a new place: how far along the way from
// where it was to where it goes it is, `t` seconds after the change, for a
// spring of the given response (seconds per oscillation) and damping
// fraction (below 1: a slight overshoot). 0 at the start, 1 when settled.
// Pure.

namespace stenor {

double springProgress(double t, double response, double damping);

}  // namespace stenor
