/*
 * Allocates, copies and releases the heap records of a scene. The constructors share one template
 * that pairs a kind code with a separately allocated shape record, and object_free reads that code
 * back to choose the matching delete. scene_copy_objects flattens the table of pointers into one
 * array, and scene_free later releases both and leaves the module state empty for another build.
 */
#include "scene/scene.h"

#include <cstdlib>

std::vector<object *> scene_object_table;
texture grass_texture = {0, 0, nullptr};
texture mercator_texture = {0, 0, nullptr};

// The code in type must name the kind that Shape is: the shape is kept as a void pointer, and
// object_free casts it by that code alone.
template <typename Shape>
static object *object_new(object_type type, const material &m, const Shape &shape) {
    return new object{type, new Shape(shape), m};
}

object *object_new_plane(material m, vec3 point, vec3 normal) {
    return object_new(OBJECT_PLANE, m, plane{point, vec3_normalize(normal)});
}

object *object_new_triangle(material m, vec3 a, vec3 b, vec3 c) {
    return object_new(OBJECT_TRIANGLE, m, triangle{{a, b, c}});
}

object *object_new_quad(material m, vec3 a, vec3 b, vec3 c, vec3 d) {
    return object_new(OBJECT_QUAD, m, quad{{a, b, c, d}});
}

object *object_new_box(material m, vec3 centre, vec3 half_size) {
    return object_new(OBJECT_BOX, m, box{centre, half_size});
}

object *object_new_sphere(material m, vec3 centre, double radius) {
    return object_new(OBJECT_SPHERE, m, sphere{centre, radius});
}

// Takes over both operands, so neither may also stand in scene_object_table or in another CSG
// object: it would be deleted twice.
object *object_new_csg(material m, int32_t operation, object *left, object *right) {
    return object_new(OBJECT_CSG, m, csg{operation, left, right});
}

void object_free(object *o) {
    if (o == nullptr) {
        return;
    }
    // The shape pointer is typed by the kind code; an unknown code owns no known shape.
    switch (static_cast<uint32_t>(o->type)) {
        case OBJECT_PLANE:
            delete static_cast<plane *>(o->shape);
            break;
        case OBJECT_TRIANGLE:
            delete static_cast<triangle *>(o->shape);
            break;
        case OBJECT_QUAD:
            delete static_cast<quad *>(o->shape);
            break;
        case OBJECT_BOX:
            delete static_cast<box *>(o->shape);
            break;
        case OBJECT_SPHERE:
            delete static_cast<sphere *>(o->shape);
            break;
        case OBJECT_CSG: {
            csg *c = static_cast<csg *>(o->shape);
            // Operands are released whole, their own shapes and operands included.
            object_free(c->left);
            object_free(c->right);
            delete c;
            break;
        }
        default:
            break;
    }
    delete o;
}

object *scene_copy_objects() {
    object *objects = new object[scene_object_table.size()];
    for (size_t i = 0; i < scene_object_table.size(); i++) {
        // Copies the shape pointer, not the shape, so the array is usable only while the table's
        // objects live.
        objects[i] = *scene_object_table[i];
    }
    return objects;
}

void texture_free(texture *t) {
    // Null is valid for std::free, and the reset below makes a second release harmless.
    std::free(t->pixels);
    *t = {0, 0, nullptr};
}

void scene_free(scene *s) {
    delete s->camera;
    // The copies share their shape records with scene_object_table: release the block only.
    delete[] s->objects;
    delete[] s->lights;
    for (object *o : scene_object_table) {
        object_free(o);
    }
    // The pointers dangle by now; dropping them keeps a later build from copying or freeing them
    // again.
    scene_object_table.clear();
    texture_free(&grass_texture);
    texture_free(&mercator_texture);
}
