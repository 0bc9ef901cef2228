// Expectations shared by the module tests: vector comparisons that report the caller's line,
// and the standard error stream of a piece of code.
#pragma once

#include <gtest/gtest.h>

#include <source_location>
#include <string>

#include "math/vec3.h"

// Every component equal (==, so -0 equals 0 and NaN equals nothing).
void expect_vec3_eq(vec3 got, vec3 want,
                    std::source_location at = std::source_location::current());

// Every component within four units in the last place, as EXPECT_DOUBLE_EQ.
void expect_vec3_double_eq(vec3 got, vec3 want,
                           std::source_location at = std::source_location::current());

// Every component within an absolute tolerance, as EXPECT_NEAR.
void expect_vec3_near(vec3 got, vec3 want, double tolerance,
                      std::source_location at = std::source_location::current());

// Everything f writes to the standard error stream while it runs.
template <typename F>
std::string stderr_of(F &&f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}
