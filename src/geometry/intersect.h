// Distances from a ray to every kind of object, the nearest hit and surface normals.
// A distance is measured in units of the ray's direction from its origin; exactly -1 is a miss
// and no other negative value is returned. Everything here is reentrant and allocation-free.
#pragma once

#include "scene/scene.h"

constexpr double INTERSECT_MISS = -1.0;

double object_intersect_plane(vec3 normal, vec3 point, ray r);
double object_intersect_sphere(const sphere &s, ray r);  // r's direction must be unit length
double object_intersect_box(const box &b, ray r);
double object_intersect_triangle(const triangle &tri, ray r);
double object_intersect_quad(const quad &q, ray r);

// 1 when point, lying in the polygon's plane, is inside the polygon of count vertices, else 0.
// A count above 4 is reported and only the first four vertices are used.
int object_intersect_poly(const vec3 *vertices, int count, vec3 point);

// (V0 - V1) x (V0 - V2): faces the side from which V0, V1, V2 run counter-clockwise.
vec3 polygon_normal(const vec3 *vertices);

// The combination of two operands under code 0, 1 or 2; any other code writes an ERROR line
// at every test and gives the left operand's distance.
double object_intersect_csg(const csg &c, ray r);

// Distance to any object by its kind; codes naming no kind miss silently.
double object_intersect(const object &o, ray r);

// Nearest of count objects along r by a linear scan: the first in the array wins a tie.
// Fills *h and returns 1 on a hit; returns 0 and leaves *h untouched on a miss.
int scene_intersect(const object *objects, uint32_t count, ray r, hit *h);

// The object's own outward (or winding-given) normal at a point on it.
vec3 object_normal(const object &o, vec3 point);
