// The scene built into each program.
#pragma once

#include "scene/scene.h"

// Fills *out with the program's scene and the scene module's state (its object table and, in
// the textured programs, the two images). Returns 1 when the scene is ready. Returns 0 when
// an image could not be loaded: its FATAL line has been written and whatever was already
// built has been released, so the caller ends the run.
int scene_build(scene *out);
