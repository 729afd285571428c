// SVG path data ("M10 4.5a5.5 5.5 0 1 0 0 11z") read into a vector path for
// the rasteriser of ops.h: the one reader of the drawn app icon and the
// interface icons.
#pragma once

#include "error.h"
#include "ops.h"

#include <string_view>

namespace brennik_core {

// Reads M, L, H, V, C, S, Q, T, A and Z, absolute and relative, with
// implicit repeats ("l1 2 3 4" is two lines, a move's further pairs are
// lines) and numbers that touch (".5.5", "1-2", arc flags "01"). Shorthand
// curves become full curves and arcs become cubic pieces; the path is in the
// data's own units. Fails on malformed data and on data that draw nothing.
base::Result<Path> read_path_data(std::string_view data);

} // namespace brennik_core
