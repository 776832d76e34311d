// SPDX-License-Identifier: MIT
#pragma once
// The table of the backend's messages (messages.def), and the compile-time check that a call
// passes what a message's format asks for.
//
// A message is logged by its id: backend_log(msg::parent_dead) or
// backend_log(msg::underrun, length). Its text is "function:number " (from its row) followed by
// its format filled with the arguments. The id's parameter type is message_for<Args...>, whose
// constructor runs at compile time: it walks the row's format and stops the build when the
// arguments differ in number or type from its conversions, as -Wformat would for a literal
// format (a %d takes an int or unsigned int after promotion, a %ld a long, a %zu a size_t, a %s
// a character pointer, a %f a double or float...).

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <syslog.h>

#include <cstddef>
#include <type_traits>

namespace msg {
enum id : int {
#define VEXO_MESSAGE(name, level, function, line, format) name,
#include "messages.def"
#undef VEXO_MESSAGE
};
}  // namespace msg

struct message_row {
    const char *name;      // the id's name, for listings
    int priority;          // LOG_DAEMON and the level
    const char *function;  // the reporting function
    int line;              // its fixed number
    const char *format;    // the rest of the text, after "function:number "
};

inline constexpr message_row message_table[] = {
#define VEXO_MESSAGE(name, level, function, line, format) \
    {#name, LOG_DAEMON | (level), function, line, format},
#include "messages.def"
#undef VEXO_MESSAGE
};
inline constexpr size_t message_count = sizeof message_table / sizeof message_table[0];

inline constexpr const message_row &message_of(msg::id id) {
    return message_table[id];
}

// Formats message `id` with `args` (the arguments its format asks for) into `out`, which
// always ends with a NUL; returns the length the whole text has, as snprintf does. Allocates
// nothing: fit for the real-time loop.
int message_vformat(char *out, size_t size, msg::id id, va_list args);
// The same with the arguments given after the id. The C variadic functions take the id as an
// int: the last named parameter before "..." must be of a type that is not promoted.
int message_format(char *out, size_t size, int id, ...);

namespace message_check {

// What a conversion takes, and what an argument is, after the default promotions.
enum class kind : uint8_t { int_, long_, llong, size, intmax, ptrdiff, dbl, ldbl, cstr, ptr, none };

// Whether an argument of (decayed) type T fits a conversion taking `k`. Integers fit with either
// signedness, as -Wformat lets them.
template <typename T>
constexpr bool fits(kind k) {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_pointer_v<U>) {
        using P = std::remove_cv_t<std::remove_pointer_t<U>>;
        if (k == kind::cstr)
            return std::is_same_v<P, char>;
        return k == kind::ptr;
    } else if constexpr (std::is_floating_point_v<U>) {
        if (std::is_same_v<U, long double>)
            return k == kind::ldbl;
        return k == kind::dbl;
    } else if constexpr (std::is_integral_v<U>) {
        using P = decltype(+U{});  // the promoted type
        using S = std::make_signed_t<P>;
        switch (k) {
            case kind::int_:
                return std::is_same_v<S, int>;
            case kind::long_:
                return std::is_same_v<S, long>;
            case kind::llong:
                return std::is_same_v<S, long long>;
            case kind::size:
                return std::is_same_v<S, std::make_signed_t<size_t>>;
            case kind::intmax:
                return std::is_same_v<S, intmax_t>;
            case kind::ptrdiff:
                return std::is_same_v<S, std::make_signed_t<ptrdiff_t>>;
            default:
                return false;
        }
    } else {
        return false;
    }
}

// The conversion of `format` that starts after the '%' at `at`: what it takes, with `at` moved
// past it. A '*' width or precision takes an int first, given in `star_ints`.
constexpr kind conversion(const char *format, size_t &at, int &star_ints) {
    star_ints = 0;
    while (format[at] == '-' || format[at] == '+' || format[at] == ' ' || format[at] == '#' ||
           format[at] == '0')
        ++at;
    if (format[at] == '*') {
        ++star_ints;
        ++at;
    }
    while (format[at] >= '0' && format[at] <= '9')
        ++at;
    if (format[at] == '.') {
        ++at;
        if (format[at] == '*') {
            ++star_ints;
            ++at;
        }
        while (format[at] >= '0' && format[at] <= '9')
            ++at;
    }
    kind integer = kind::int_;
    bool long_double = false;
    switch (format[at]) {
        case 'h':
            ++at;
            if (format[at] == 'h')
                ++at;
            break;
        case 'l':
            ++at;
            integer = kind::long_;
            if (format[at] == 'l') {
                ++at;
                integer = kind::llong;
            }
            break;
        case 'z':
            ++at;
            integer = kind::size;
            break;
        case 'j':
            ++at;
            integer = kind::intmax;
            break;
        case 't':
            ++at;
            integer = kind::ptrdiff;
            break;
        case 'L':
            ++at;
            long_double = true;
            break;
        default:
            break;
    }
    const char c = format[at];
    if (c == '\0')
        return kind::none;
    ++at;
    switch (c) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            return long_double ? kind::none : integer;
        case 'c':
            return integer == kind::int_ && !long_double ? kind::int_ : kind::none;
        case 's':
            return integer == kind::int_ && !long_double ? kind::cstr : kind::none;
        case 'p':
            return kind::ptr;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            return long_double ? kind::ldbl : kind::dbl;
        default:
            return kind::none;  // %n and anything unknown are refused
    }
}

// Whether the arguments, in order, are what `format` converts.
template <typename... Args>
constexpr bool arguments_fit(const char *format) {
    constexpr size_t count = sizeof...(Args);
    // One checker per argument, by position.
    bool (*const checks[count + 1])(kind) = {&fits<Args>..., nullptr};
    size_t next = 0;
    for (size_t at = 0; format[at] != '\0';) {
        if (format[at++] != '%')
            continue;
        if (format[at] == '%') {
            ++at;
            continue;
        }
        int star_ints = 0;
        const kind k = conversion(format, at, star_ints);
        if (k == kind::none)
            return false;
        for (; star_ints > 0; --star_ints) {
            if (next == count || !checks[next++](kind::int_))
                return false;
        }
        if (next == count || !checks[next++](k))
            return false;
    }
    return next == count;
}

// Called only when a check fails: being no constant expression, it stops the build there.
void arguments_do_not_fit_the_format_of_the_message();

}  // namespace message_check

// A message id checked, at compile time, against the arguments that go with it.
template <typename... Args>
struct message_checked {
    msg::id id;
    consteval message_checked(msg::id message) : id(message) {
        if (!message_check::arguments_fit<Args...>(message_table[message].format))
            message_check::arguments_do_not_fit_the_format_of_the_message();
    }
};

// The id parameter of a function taking a message and its arguments: the arguments decide the
// types, the id is checked against them.
template <typename... Args>
using message_for = message_checked<std::type_identity_t<Args>...>;
