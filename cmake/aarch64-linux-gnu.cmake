# Cross build for 64-bit Arm with Debian's cross compiler and the arm64 libraries installed
# through multiarch (liblodepng-dev:arm64, libdeflate-dev:arm64, libgtest-dev:arm64, ...).
# Programs and tests run under user-mode emulation: `qemu-aarch64 build/arm64/raytrace_final`.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Libraries and CMake package files come from the multiarch folders (/usr/lib/aarch64-linux-gnu);
# the shared headers in /usr/include serve both architectures. Programs such as cmake itself
# stay the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# gtest_discover_tests and ctest start the test executables through the emulator. The
# emulator's own library prefix stays unset: the arm64 loader finds the multiarch libc, which
# is what the libraries were built against.
find_program(RAYTRACE_QEMU_AARCH64 qemu-aarch64)
if(RAYTRACE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RAYTRACE_QEMU_AARCH64})
endif()
