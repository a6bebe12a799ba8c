#include "engine/http_session.h"

#include "engine/http_session_state.h"

namespace tl::installer {

HttpSession::HttpSession() : state_(std::make_unique<State>()) {}
HttpSession::~HttpSession() = default;
HttpSession::HttpSession(HttpSession&&) noexcept = default;
HttpSession& HttpSession::operator=(HttpSession&&) noexcept = default;

HttpSession::State& HttpSession::state() {
    return *state_;
}

HttpSession openHttpSession() {
    return HttpSession();
}

}  // namespace tl::installer
