// The recursive tracer.
#pragma once

#include <span>

#include "scene/scene.h"

// The colour seen along r: the nearest surface lit by every light with hard shadows and a
// highlight, plus ambient; while depth > 0, one mirror and one refracted ray are blended in.
// Reads the scene only; allocates nothing; safe from every worker at once.
vec3 trace_ray(const scene *s, ray r, int depth);

// trace_ray for each of rays into colours[i], the same colours bit for bit; the nearest hits of
// a few neighbouring rays are searched together (scene_accel_intersect_group), so the searches'
// messages come a few rays ahead of the shading's. Reads the scene only; allocates nothing.
void trace_rays(const scene *s, std::span<const ray> rays, int depth, vec3 *colours);
