// The sanitizers' run-time options, linked into every program and test of the sanitizer builds
// (the asan and tsan presets), so that ctest, CI and a developer's own runs use the same ones.
// Each runtime reads its function at start-up; the matching *_OPTIONS environment variable,
// when set, is read after it and overrides single options.
//
// halt_on_error: the first report ends the program with a non-zero status.
// allocator_may_return_null: an allocation too large for the machine fails as it does with the
//   ordinary allocator, so the tests can see how the programs handle it.
// detect_stack_use_after_return, strict_string_checks: the stricter checks, affordable at -O1.
#define SANITIZER_OPTIONS_EXPORT extern "C" __attribute__((visibility("default"), used))

SANITIZER_OPTIONS_EXPORT const char *__asan_default_options() {
    return "detect_leaks=1:halt_on_error=1:allocator_may_return_null=1:strict_string_checks=1:"
           "detect_stack_use_after_return=1";
}

SANITIZER_OPTIONS_EXPORT const char *__ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1";
}

SANITIZER_OPTIONS_EXPORT const char *__tsan_default_options() {
    return "halt_on_error=1:allocator_may_return_null=1:second_deadlock_stack=1";
}
