#include "support/expect.h"

#include <cstdio>

// The failures carry the caller's file and line, so a table row's failure shows where it was
// checked rather than this file.
void expect_vec3_eq(vec3 got, vec3 want, test_location at) {
    const testing::ScopedTrace trace(at.file, at.line, "vec3");
    EXPECT_EQ(got.x, want.x);
    EXPECT_EQ(got.y, want.y);
    EXPECT_EQ(got.z, want.z);
}

void expect_vec3_double_eq(vec3 got, vec3 want, test_location at) {
    const testing::ScopedTrace trace(at.file, at.line, "vec3");
    EXPECT_DOUBLE_EQ(got.x, want.x);
    EXPECT_DOUBLE_EQ(got.y, want.y);
    EXPECT_DOUBLE_EQ(got.z, want.z);
}

void expect_vec3_near(vec3 got, vec3 want, double tolerance, test_location at) {
    const testing::ScopedTrace trace(at.file, at.line, "vec3");
    EXPECT_NEAR(got.x, want.x, tolerance);
    EXPECT_NEAR(got.y, want.y, tolerance);
    EXPECT_NEAR(got.z, want.z, tolerance);
}

bool row_skipped(const std::string &row, const char *reason) {
    if (reason == nullptr) {
        return false;
    }
    std::printf("[ ROW SKIP ] \"%s\": %s\n", row.c_str(), reason);
    return true;
}
