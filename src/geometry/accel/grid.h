// The search structure's grids (grid.cpp): made by scene_accel_direction_prepare_grid and
// scene_accel_prepare_origin, released here.
#pragma once

#include "geometry/accel/layout.h"

// Releases every grid of a (a->grids) and clears a->grids and a->from.
void accel_grids_free(scene_accel *a);
