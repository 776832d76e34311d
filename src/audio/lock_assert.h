// SPDX-License-Identifier: MIT
#pragma once
// Lock-count checks that stay on in every build. A failed check stops the process exactly
// as a failed C assertion does (the C library prints "prog: file:line: function: Assertion
// `expr' failed." and aborts); the file, line and function are fixed texts so that the
// report is the same whatever the build.

#include <assert.h>

// assert.h declares the reporter only without NDEBUG; these checks stay on in every build.
extern "C" void __assert_fail(const char *assertion, const char *file, unsigned int line,
                              const char *function) noexcept __attribute__((__noreturn__));

// Run before a failed check reports, when set: a process writes out what it still holds (the
// backend its queued log messages) before the abort ends it.
inline void (*lock_assert_hook)() = nullptr;

[[noreturn]] inline void lock_assert_failed(const char *expr_text, const char *file_text,
                                            unsigned int line, const char *function_text) {
    if (lock_assert_hook != nullptr)
        lock_assert_hook();
    __assert_fail(expr_text, file_text, line, function_text);
}

#define VEXO_LOCK_ASSERT(cond, expr_text, file_text, line, function_text) \
    ((cond) ? static_cast<void>(0) : lock_assert_failed(expr_text, file_text, line, function_text))
