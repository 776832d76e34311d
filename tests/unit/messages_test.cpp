// SPDX-License-Identifier: MIT
// The message table: each row names one message, the check that compiles a call only with the
// arguments its format converts, and the text made from a row.

#include "audio/messages.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <set>
#include <string>
#include <utility>

namespace {

using message_check::arguments_fit;

// A function and number identify one message: no two rows share them, nor an id's name.
TEST(MessageTable, EachRowIsOneMessage) {
    std::set<std::pair<std::string, int>> places;
    std::set<std::string> names;
    for (const message_row &row : message_table) {
        EXPECT_TRUE(places.insert({row.function, row.line}).second)
            << row.function << ":" << row.line << " is used twice";
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        EXPECT_EQ(row.priority & ~LOG_PRIMASK, LOG_DAEMON) << row.name;
        const int level = LOG_PRI(row.priority);
        EXPECT_TRUE(level == LOG_ERR || level == LOG_WARNING || level == LOG_INFO ||
                    level == LOG_DEBUG)
            << row.name;
        EXPECT_GT(row.line, 0) << row.name;
        EXPECT_NE(row.format[0], '\0') << row.name;
    }
    EXPECT_EQ(&message_of(msg::parent_dead) - message_table, msg::parent_dead);
}

// The check accepts what -Wformat accepts for a literal format, and refuses the rest: a wrong
// count, a wrong type or size, a conversion it does not know.
TEST(MessageCheck, ArgumentsAgainstTheFormat) {
    static_assert(arguments_fit<>("no conversion, 100%% sure"));
    static_assert(arguments_fit<int, unsigned, char, short, bool>("%d %u %x %c %d"));
    static_assert(arguments_fit<long, unsigned long>("%ld %lu"));
    static_assert(arguments_fit<long long>("%lld"));
    static_assert(arguments_fit<size_t, ptrdiff_t, intmax_t>("%zu %td %jd"));
    static_assert(arguments_fit<double, float>("%.3f %g"));
    static_assert(arguments_fit<const char *, char *>("%s %.40s"));
    static_assert(arguments_fit<int, const char *>("%*s"));
    static_assert(arguments_fit<const void *, int *>("%p %p"));
    static_assert(arguments_fit<unsigned>("%03o"));

    static_assert(!arguments_fit<>("%d"));          // too few
    static_assert(!arguments_fit<int, int>("%d"));  // too many
    static_assert(!arguments_fit<int>("%ld"));      // a size the argument lacks
    static_assert(!arguments_fit<long long>("%ld"));
    static_assert(!arguments_fit<double>("%d"));  // a float for an integer
    static_assert(!arguments_fit<int>("%f"));
    static_assert(!arguments_fit<int>("%s"));            // an integer for a string
    static_assert(!arguments_fit<const int *>("%s"));    // not characters
    static_assert(!arguments_fit<const char *>("%*s"));  // the width's int missing
    static_assert(!arguments_fit<int *>("%n"));          // refused outright
    static_assert(!arguments_fit<int>("%y"));            // unknown
    static_assert(!arguments_fit<int>("trailing %"));
    static_assert(!arguments_fit<long double>("%f"));
    static_assert(arguments_fit<long double>("%Lf"));

    // Every row's own format against the arguments the backend gives it, for a few rows.
    static_assert(arguments_fit<double>(message_table[msg::underrun].format));
    static_assert(arguments_fit<long>(message_table[msg::late].format));
    static_assert(!arguments_fit<int>(message_table[msg::late].format));
    static_assert(arguments_fit<>(message_table[msg::parent_dead].format));
}

// The text is the row's "function:number " and its format filled in, cut where one snprintf
// of the whole would cut it, whatever the size of the buffer.
TEST(MessageText, PrefixFromTheRowCutAsOneFormat) {
    char whole[256];
    const int full =
        snprintf(whole, sizeof whole, "%s:%d Sample rate %u out of range, staying at %u Hz",
                 "audio_thread_execute", message_of(msg::rate_refused).line, 900000u, 48000u);
    for (size_t size : {size_t{0}, size_t{1}, size_t{5}, size_t{20}, size_t{21}, size_t{22},
                        size_t{40}, sizeof whole}) {
        char out[256];
        memset(out, 'x', sizeof out);
        char expected[256];
        memset(expected, 'x', sizeof expected);
        if (size > 0)
            snprintf(expected, size, "%s", whole);
        EXPECT_EQ(message_format(out, size, msg::rate_refused, 900000u, 48000u), full) << size;
        EXPECT_EQ(memcmp(out, expected, sizeof out), 0) << "size " << size << ": " << out;
    }
}

}  // namespace
