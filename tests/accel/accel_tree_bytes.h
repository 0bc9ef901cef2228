// A structure's tree as bytes, for the tests that compare two builds.
#pragma once

#include <cstdint>
#include <string>

#include "geometry/accel.h"
#include "geometry/accel/layout.h"

// What the searches read of a structure, as bytes: its nodes, its leaves' units, and each
// prepared record's object and kind.
static inline std::string accel_tree_bytes(const scene_accel *a) {
    std::string bytes(reinterpret_cast<const char *>(a->nodes),
                      a->node_count * sizeof(scene_accel_node));
    bytes.append(reinterpret_cast<const char *>(a->units),
                 a->unit_count * sizeof(scene_accel_unit));
    for (uint32_t i = 0; i < a->prim_count; i++) {
        bytes.append(reinterpret_cast<const char *>(&a->prims[i].index), sizeof(uint32_t));
        bytes.append(reinterpret_cast<const char *>(&a->prims[i].type), sizeof(object_type));
    }
    return bytes;
}
