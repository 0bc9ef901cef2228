#include "shading/trace.h"

#include <algorithm>
#include <cmath>

#include "geometry/accel.h"
#include "geometry/intersect.h"
#include "math/maths.h"
#include "settings.h"
#include "shading/texture.h"

// The nearest hit: through the scene's search structure when it has one, else by the linear
// scan; both give the same record.
static int trace_search(const scene *s, const ray &r, hit *h) {
    if (s->accel != nullptr) {
        return scene_accel_intersect(s->accel, s->objects, r, h);
    }
    return scene_intersect(s->objects, s->object_count, r, h);
}

// Whether anything at all lies along a shadow ray. The structure's search may stop at its
// first hit; without the structure the whole nearest-hit scan runs, so every object is
// tested and writes its messages for every shadow ray. r is a shadow ray toward light i:
// its direction's preparation comes from the structure when it was attached to the scene.
static bool trace_blocked(const scene *s, const ray &r, uint32_t i) {
    if (s->accel != nullptr) {
        return scene_accel_occluded_light(s->accel, s->objects, r, i) != 0;
    }
    hit blocker = {};
    return scene_intersect(s->objects, s->object_count, r, &blocker) != 0;
}

// Lights shaded together, in phases over the group: first every light's shadow ray, diffuse
// factor and highlight cosine, then the powers (math_pow4), then the shadow searches, then the
// terms. The lights' square roots and powers overlap, the searches run while the powers'
// arithmetic finishes, and each shadow ray is long stored when its search copies it.
static constexpr uint32_t TRACE_LIGHT_GROUP = 4;

// Diffuse, highlight and shadow of every light at the hit, plus the ambient term. Every light
// contributes (surface x diffuse + highlight) x its shadow weight, summed in array order.
static vec3 trace_lighting(const scene *s, const hit &h, vec3 direction, vec3 surface) {
    const material &m = h.object->material;
    vec3 sum = vec3_make(0, 0, 0);
    for (uint32_t first = 0; first < s->light_count; first += TRACE_LIGHT_GROUP) {
        const uint32_t count = std::min(TRACE_LIGHT_GROUP, s->light_count - first);
        const light *lights = s->lights + first;
        ray shadow_rays[TRACE_LIGHT_GROUP];
        double diffuse[TRACE_LIGHT_GROUP];
        bool highlighted[TRACE_LIGHT_GROUP];
        bool powered[TRACE_LIGHT_GROUP];
        double cosine[TRACE_LIGHT_GROUP];
        for (uint32_t i = 0; i < count; i++) {
            const vec3 l = lights[i].direction;
            shadow_rays[i] = {vec3_nudge(h.point, l), l};
            const double d = vec3_dot(h.normal, l);
            diffuse[i] = d >= 0 ? d : 0;  // facing away, or not a number: 0
            // Blinn-Phong on the half vector, unclamped; a ray straight along the light leaves
            // the half vector undefined and gets no highlight.
            const vec3 halfway = vec3_sub(l, direction);
            highlighted[i] = halfway.x != 0 || halfway.y != 0 || halfway.z != 0;
            // pow(x, 0) is 1 for every x that arithmetic can give, a NaN included, so a
            // shininess of 0 needs neither the half vector's length nor the power.
            powered[i] = highlighted[i] && m.shininess != 0;
            cosine[i] = powered[i] ? vec3_dot(vec3_normalize(halfway), h.normal) : 0;
        }
        // The powers of the group at once; a lane without one takes 1 = pow(1, shininess).
        double power[TRACE_LIGHT_GROUP] = {1.0, 1.0, 1.0, 1.0};
        if (m.shininess != 0) {
            double base[TRACE_LIGHT_GROUP];
            double exponent[TRACE_LIGHT_GROUP];
            for (uint32_t i = 0; i < count; i++) {
                base[i] = powered[i] ? cosine[i] : 1.0;
                exponent[i] = m.shininess;
            }
            math_pow4(base, exponent, power, count);
        }
        // The shadow searches before the powers are used, so that they run while the powers'
        // arithmetic finishes.
        bool shadowed[TRACE_LIGHT_GROUP];
        for (uint32_t i = 0; i < count; i++) {
            // Any blocker at any distance, the shaded object and transparent ones included.
            shadowed[i] = trace_blocked(s, shadow_rays[i], first + i);
        }
        for (uint32_t i = 0; i < count; i++) {
            const vec3 highlight =
                highlighted[i] ? vec3_scale(m.specular, power[i]) : vec3_make(0, 0, 0);
            const vec3 term = vec3_add(vec3_scale(surface, diffuse[i]), highlight);
            const double shadow = shadowed[i] ? 1 - lights[i].intensity : 1.0;
            const double weight = shadow * lights[i].intensity;
            sum = vec3_add(sum, vec3_scale(term, weight));
        }
    }
    return vec3_add(vec3_scale(surface, s->ambient), sum);
}

// The colour transmitted through the transparent object of h: in through the entry surface,
// out through whatever the inner ray meets next. Returns 0 on total internal reflection at
// the entry, with *colour untouched.
static int trace_transmitted(const scene *s, const hit &h, vec3 direction, int depth,
                             vec3 *colour) {
    int total_internal = 0;
    const vec3 inward =
        vec3_refract(h.normal, direction, h.object->material.refraction_index, &total_internal);
    if (total_internal) {
        return 0;
    }
    const ray inner = {vec3_nudge(h.point, inward), inward};
    hit exit = {};
    if (!trace_search(s, inner, &exit)) {
        *colour = s->background;
        return 1;
    }
    // The exit normal is turned to face the inner ray; the index is the exit object's own.
    const vec3 outward = vec3_refract(vec3_neg(exit.normal), inward,
                                      exit.object->material.refraction_index, &total_internal);
    if (total_internal) {
        *colour = trace_ray(s, inner, depth - 1);
    } else {
        *colour = trace_ray(s, {vec3_nudge(exit.point, outward), outward}, depth - 1);
    }
    return 1;
}

// The colour along r from its nearest hit h on: every step of trace_ray after the search.
static vec3 trace_hit(const scene *s, const ray &r, const hit &h, int depth) {
    const material &m = h.object->material;
    vec3 colour = trace_lighting(s, h, r.direction, object_colour(*h.object, h.point));
    if (depth == 0) {
        return colour;
    }
    if constexpr (TRACE_REFLECTION) {
        if (m.reflectivity != 0) {
            const vec3 mirrored = vec3_reflect(h.normal, r.direction);
            const vec3 reflected =
                trace_ray(s, {vec3_nudge(h.point, mirrored), mirrored}, depth - 1);
            colour = colour_mix(colour, reflected, m.reflectivity);
        }
    }
    if (m.transparency != 0) {
        vec3 transmitted;
        if (!trace_transmitted(s, h, r.direction, depth, &transmitted)) {
            return colour;
        }
        colour = colour_mix(colour, transmitted, m.transparency);
    }
    return colour;
}

vec3 trace_ray(const scene *s, ray r, int depth) {
    hit h = {};
    if (!trace_search(s, r, &h)) {
        return s->background;
    }
    return trace_hit(s, r, h, depth);
}

void trace_rays(const scene *s, std::span<const ray> rays, int depth, vec3 *colours) {
    if (s->accel == nullptr) {
        for (size_t i = 0; i < rays.size(); i++) {
            colours[i] = trace_ray(s, rays[i], depth);
        }
        return;
    }
    for (size_t first = 0; first < rays.size(); first += ACCEL_GROUP) {
        const uint32_t count =
            static_cast<uint32_t>(std::min<size_t>(ACCEL_GROUP, rays.size() - first));
        scene_accel_group g;
        scene_accel_intersect_group(s->accel, s->objects, &rays[first], count, &g);
        // Each ray's search finished right before its shading, so that the messages of both
        // come in trace_ray's order.
        for (uint32_t i = 0; i < count; i++) {
            const ray &r = rays[first + i];
            hit h = {};
            colours[first + i] = scene_accel_intersect_finish(s->accel, s->objects, g, i, r, &h)
                                     ? trace_hit(s, r, h, depth)
                                     : s->background;
        }
    }
}
