// The recursive tracer.
#pragma once

#include "scene/scene.h"

// The colour seen along r: the nearest surface lit by every light with hard shadows and a
// highlight, plus ambient; while depth > 0, one mirror and one refracted ray are blended in.
// Reads the scene only; allocates nothing; safe from every worker at once.
vec3 trace_ray(const scene *s, ray r, int depth);
