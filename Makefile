# Thin wrapper over CMake: `make render` renders the final picture to out.png, `make test`
# builds everything and runs the test suite. Run scripts/install-deps first on a new machine.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PROGRAMS = raytrace_final raytrace_preview raytrace_mesh

.PHONY: all configure render test clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

render: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAMS)
	./$(BUILD)/raytrace_final out.png

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
