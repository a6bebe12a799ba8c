/*
 * Joins a failure's fixed text and its detail into one message.
 */
#include "vocabulary/message_detail.h"

namespace tl::installer {

std::string withDetail(std::string_view fixed, std::string_view detail) {
    std::string message(fixed);
    // Returning here keeps a dangling ": " or an empty "()" out of the message.
    if (detail.empty())
        return message;
    if (message.ends_with('.')) {
        message += " (";
        message += detail;
        message += ")";
        return message;
    }
    message += ": ";
    message += detail;
    return message;
}

}  // namespace tl::installer
