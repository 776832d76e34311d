// SPDX-License-Identifier: MIT
#include "support/text.h"

#include <stdio.h>

namespace test_support {

// Reads a file as raw bytes in 4096-byte chunks until fread returns 0, and counts matches in text
// by repeated find.
std::string read_text(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return {};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

size_t count_of(const std::string &text, const std::string &needle) {
    // An empty needle matches without moving the search on, so the loop would never end.
    if (needle.empty())
        return 0;
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

}  // namespace test_support
