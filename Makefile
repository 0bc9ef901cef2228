# Thin wrapper over the CMake presets (CMakePresets.json): `make render` renders the final
# picture to out.png, `make test` builds everything and runs the test suite. PRESET picks the
# build (release by default; CI uses ci). Run scripts/install-deps first on a new machine.
PRESET ?= release
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The preset's build folder: build/ for release, build/<preset> for the others.
BUILD = $(if $(filter release,$(PRESET)),build,build/$(PRESET))
PROGRAMS = raytrace_final raytrace_preview raytrace_mesh

.PHONY: all configure render test clean

all: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

configure:
	cmake --preset $(PRESET) $(CMAKE_FLAGS)

render: configure
	cmake --build --preset $(PRESET) -j $(JOBS) --target $(PROGRAMS)
	./$(BUILD)/raytrace_final out.png

test: all
	ctest --preset $(PRESET) -j $(JOBS)

clean:
	rm -rf $(BUILD)
