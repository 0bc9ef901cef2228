// The records that describe a scene, their constructors and their release.
// Records are plain data; the renderer's workers read them concurrently and never write them.
#pragma once

#include <cstdint>
#include <vector>

#include "math/vec3.h"

// Kind code stored in object.type. Code 3 and codes from 7 up name no kind.
using object_type = int32_t;
constexpr object_type OBJECT_PLANE = 0;
constexpr object_type OBJECT_TRIANGLE = 1;
constexpr object_type OBJECT_QUAD = 2;
constexpr object_type OBJECT_BOX = 4;
constexpr object_type OBJECT_SPHERE = 5;
constexpr object_type OBJECT_CSG = 6;

// An RGBA image: width x height pixels from the top row down, red in the lowest byte.
// The record owns its pixel block, allocated with std::malloc (texture_load in
// shading/texture.h fills it from a PNG file; texture_free releases it).
struct texture {
    int32_t width;
    int32_t height;
    uint32_t *pixels;
};

// Releases the pixel block and empties the record; an empty record is left as it is.
void texture_free(texture *t);

struct material {
    const struct texture *texture;  // borrowed from the scene module; null for a plain surface
    vec3 colour;
    vec3 specular;
    double shininess;
    double reflectivity;      // 0: no mirror ray
    double refraction_index;  // read only when transparency is not 0
    double transparency;      // 0: opaque
};

struct plane {
    vec3 point;
    vec3 normal;  // unit length
};

struct triangle {
    vec3 vertices[3];  // their order fixes the face normal
};

struct quad {
    vec3 vertices[4];  // coplanar, in order around the edge
};

struct box {
    vec3 centre;
    vec3 half_size;  // axis-aligned: spans centre - half_size .. centre + half_size
};

struct sphere {
    vec3 centre;
    double radius;
};

struct object;

struct csg {
    int32_t operation;  // 0, 1 or 2; any other code is reported when intersected
    object *left;       // owned
    object *right;      // owned
};

struct object {
    object_type type;
    void *shape;  // the shape record of the kind that type names; owned
    struct material material;
};

// A directional light: no position, no fall-off.
struct light {
    double intensity;
    vec3 direction;  // unit length, from a lit surface toward the light
};

struct camera {
    vec3 position;
    vec3 look_at;
    double fov;       // vertical field of view in degrees
    uint32_t width;   // samples across
    uint32_t height;  // samples down
};

struct scene_accel;

struct scene {
    struct camera *camera;  // owned
    object *objects;        // owned as one block: copies of scene_object_table, in scene order
    uint32_t object_count;
    light *lights;  // owned as one block
    uint32_t light_count;
    double ambient;
    vec3 background;
    scene_accel *accel;  // optional search structure over objects, null for linear scans;
                         // attached after scene_build and detached before scene_free by
                         // scene_accel_attach / scene_accel_detach (geometry/accel.h)
};

// Constructors: the material is copied into the new object; nothing is validated.
// Allocation failure ends the run through the program's out-of-memory handler.
object *object_new_plane(material m, vec3 point, vec3 normal);  // stores the unit normal
object *object_new_triangle(material m, vec3 a, vec3 b, vec3 c);
object *object_new_quad(material m, vec3 a, vec3 b, vec3 c, vec3 d);
object *object_new_box(material m, vec3 centre, vec3 half_size);
object *object_new_sphere(material m, vec3 centre, double radius);
object *object_new_csg(material m, int32_t operation, object *left, object *right);

// Releases o, its shape record and, for a CSG object, both operands in full.
void object_free(object *o);

// The scene module's state for the one scene being built: the constructor-made records in
// scene order, and the two images of the textured scene (empty when not loaded).
extern std::vector<object *> scene_object_table;
extern texture grass_texture;
extern texture mercator_texture;

// Copies scene_object_table into one new contiguous array, as the scene's objects.
object *scene_copy_objects();

// Releases everything a built scene owns (not the record itself) and empties the module state.
// The search structure is not the scene's: detach it first (s->accel must be null).
void scene_free(scene *s);
