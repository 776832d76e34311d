// SPDX-License-Identifier: MIT
#include "messages.h"

#include <stdio.h>

int message_vformat(char *out, size_t size, msg::id id, va_list args) {
    const message_row &row = message_of(id);
    const int prefix = snprintf(out, size, "%s:%d ", row.function, row.line);
    if (prefix < 0)
        return prefix;
    const size_t used = static_cast<size_t>(prefix) < size ? static_cast<size_t>(prefix) : size;
    // The rest goes where the prefix ends; a text too long for `out` is cut as one snprintf
    // of the whole would cut it.
    char spare[1];
    const int rest = used < size ? vsnprintf(out + used, size - used, row.format, args)
                                 : vsnprintf(spare, 0, row.format, args);
    return rest < 0 ? rest : prefix + rest;
}

int message_format(char *out, size_t size, int number, ...) {
    const auto id = static_cast<msg::id>(number);
    va_list args;
    va_start(args, number);
    const int n = message_vformat(out, size, id, args);
    va_end(args);
    return n;
}
