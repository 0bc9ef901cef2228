// The recursive tracer and the direction and blending operations it uses.
#pragma once

#include "scene/scene.h"

// The mirror direction of d about the normal n: d - 2 (n.d) n.
vec3 vec3_reflect(vec3 n, vec3 d);

// Refraction from a medium of index 1 into one of the given index, n facing the incoming ray.
// Sets *total_internal to 1 and returns (0, 0, 0) when no light passes, else sets it to 0.
vec3 vec3_refract(vec3 n, vec3 d, double index, int *total_internal);

// As vec3_refract, with the indices of the incoming and far sides given separately.
vec3 vec3_refract_between(vec3 n, vec3 d, double index_from, double index_to,
                          int *total_internal);

// a (1 - x) + b x; the weight is not clamped.
vec3 colour_mix(vec3 a, vec3 b, double x);

// The colour seen along r: the nearest surface lit by every light with hard shadows and a
// highlight, plus ambient; while depth > 0, one mirror and one refracted ray are blended in.
// Reads the scene only; allocates nothing; safe from every worker at once.
vec3 trace_ray(const scene *s, ray r, int depth);
