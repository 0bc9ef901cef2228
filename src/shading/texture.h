// Texture images and the colour of a surface at a point.
#pragma once

#include "scene/scene.h"

// Reads the PNG file at path (a regular file only, never past what its image can need: see
// image/png_read.h), decodes it into 8-bit RGBA and writes its INFO line. On failure it writes
// one FATAL line with the decoder's error code and returns a texture with null pixels.
// texture_free (scene/scene.h, beside the record) releases what it returns.
texture texture_load(const char *path);

// The colour of o's texture at (u, v), one image per unit, wrapping in both directions:
// bilinear with texture mapping on, the nearest texel without. o must have a texture.
vec3 texture_sample(const object &o, double u, double v);

// The surface colour of o at a point on it: the texture for textured planes (planar mapping)
// and spheres (spherical mapping) when texture mapping is on, else the plain colour.
vec3 object_colour(const object &o, vec3 point);
