#pragma once

#include "engine/http_session.h"
#include "platform/http.h"

namespace tl::installer {

// What a session owns: the transport with its connection cache.
struct HttpSession::State {
    State() = default;
    explicit State(HttpTransport& beside) : transport(beside) {}
    HttpTransport transport;
};

}  // namespace tl::installer
