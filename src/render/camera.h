// Pinhole camera: the primary ray through the centre of a sample cell.
#pragma once

#include "scene/scene.h"

// The ray from the eye through sample (x, y) of the camera's width x height grid, x from the
// left edge and y from the top. The frame is derived from the record on every call, with the
// world's up fixed at (0, 1, 0). The direction has unit length.
ray camera_ray(const camera *c, uint32_t x, uint32_t y);
