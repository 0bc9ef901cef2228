// Expectations shared by the module tests: vector comparisons that report the caller's line,
// and the standard error stream of a piece of code.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "math/vec3.h"

// The caller's file and line, filled in at each call by the default argument. The builtins are
// what std::source_location is made of; clang 14 cannot compile libstdc++ 12's
// <source_location>, and both compilers have the builtins.
struct test_location {
    const char *file;
    int line;
};

// Every component equal (==, so -0 equals 0 and NaN equals nothing).
void expect_vec3_eq(vec3 got, vec3 want, test_location at = {__builtin_FILE(), __builtin_LINE()});

// Every component within four units in the last place, as EXPECT_DOUBLE_EQ.
void expect_vec3_double_eq(vec3 got, vec3 want,
                           test_location at = {__builtin_FILE(), __builtin_LINE()});

// Every component within an absolute tolerance, as EXPECT_NEAR.
void expect_vec3_near(vec3 got, vec3 want, double tolerance,
                      test_location at = {__builtin_FILE(), __builtin_LINE()});

// Rows of a table that apply on one platform only: the row's reason to be skipped elsewhere
// (null where it applies), for row_skipped, and its function, which is null where it could not
// compile.
#ifdef _WIN32
#define LINUX_ONLY "Linux only"
#define WINDOWS_ONLY nullptr
#define LINUX_FN(...) nullptr
#else
#define LINUX_ONLY nullptr
#define WINDOWS_ONLY "Windows only"
#define LINUX_FN(...) __VA_ARGS__
#endif

// True, with a line on the standard output naming the row and why, when reason is not null:
// the row is skipped on this platform.
bool row_skipped(const std::string &row, const char *reason);

// Whether program_start can limit a child's resources (program_limits): Linux only.
#ifdef _WIN32
constexpr bool PROGRAM_LIMITS_AVAILABLE = false;
#else
constexpr bool PROGRAM_LIMITS_AVAILABLE = true;
#endif

// Everything f writes to the standard error stream while it runs.
template <typename F>
std::string stderr_of(F &&f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}
