// The recursive tracer.
#pragma once

#include <span>

#include "scene/scene.h"

// The colour seen along r: the nearest surface lit by every light with hard shadows and a
// highlight, plus ambient; while depth > 0, one mirror and one refracted ray are blended in.
// Reads the scene only; allocates nothing; safe from every worker at once.
vec3 trace_ray(const scene *s, ray r, int depth);

// trace_ray for each of rays in turn into colours[i]: the same colours bit for bit and the same
// messages in the same order. The objects in the search structure's tree are searched for a
// few neighbouring rays together (scene_accel_intersect_group), which writes nothing; the rest
// of each ray's search, which may write, comes right before its shading
// (scene_accel_intersect_finish). Reads the scene only; allocates nothing.
void trace_rays(const scene *s, std::span<const ray> rays, int depth, vec3 *colours);
