#pragma once
// Lock-count checks that stay on in every build. A failed check stops the process exactly
// as a failed C assertion does (the C library prints "prog: file:line: function: Assertion
// `expr' failed." and aborts); the file, line and function are fixed texts so that the
// report is the same whatever the build.

#include <assert.h>

// assert.h declares the reporter only without NDEBUG; these checks stay on in every build.
extern "C" void __assert_fail(const char *assertion, const char *file, unsigned int line,
                              const char *function) noexcept __attribute__((__noreturn__));

#define VEXO_LOCK_ASSERT(cond, expr_text, file_text, line, function_text) \
    ((cond) ? static_cast<void>(0) : __assert_fail(expr_text, file_text, line, function_text))
