// SPDX-License-Identifier: MIT
#pragma once
// The backend's messages as the tests expect them, taken from the message table: a test names
// a message by its id, never by its number.

#include <string>

#include "audio/messages.h"

namespace test_support {

// "function:number", as the text of message `id` begins.
inline std::string message_where(msg::id id) {
    const message_row &row = message_of(id);
    return std::string(row.function) + ":" + std::to_string(row.line);
}

// The whole text of message `id` made with `args`, as the backend logs it.
template <typename... Args>
std::string message_text(message_for<Args...> message, Args... args) {
    char text[1024];
    message_format(text, sizeof text, message.id, args...);
    return text;
}

}  // namespace test_support
