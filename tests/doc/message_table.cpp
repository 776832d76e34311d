// SPDX-License-Identifier: MIT
// Prints the backend's message table, one row a line, for the scripts that check documents
// and logs against it: id, level, "function:number" and format, separated by tabs. A control
// character of a format is printed as its C escape (a newline as \n), so that each row stays
// one line.
//
//   message_table

#include <stdio.h>
#include <syslog.h>

#include "audio/messages.h"

namespace {

const char *level_name(int priority) {
    switch (LOG_PRI(priority)) {
        case LOG_ERR:
            return "err";
        case LOG_WARNING:
            return "warning";
        case LOG_INFO:
            return "info";
        default:
            return "debug";
    }
}

}  // namespace

int main() {
    for (const message_row &row : message_table) {
        printf("%s\t%s\t%s:%d\t", row.name, level_name(row.priority), row.function, row.line);
        for (const char *c = row.format; *c != '\0'; ++c) {
            if (*c == '\n')
                fputs("\\n", stdout);
            else if (*c == '\t')
                fputs("\\t", stdout);
            else if (*c == '\\')
                fputs("\\\\", stdout);
            else
                putchar(*c);
        }
        putchar('\n');
    }
    return 0;
}
