/*
 * Keeps the transport out of the session's public header by holding it in State behind a pointer.
 */
#include "engine/http_session.h"

#include "engine/http_session_state.h"

#include <utility>

namespace tl::installer {

HttpSession::HttpSession() : state_(std::make_unique<State>()) {}
HttpSession::HttpSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, because unique_ptr needs the whole type to delete it.
HttpSession::~HttpSession() = default;
HttpSession::HttpSession(HttpSession&&) noexcept = default;
HttpSession& HttpSession::operator=(HttpSession&&) noexcept = default;

// A moved-from session has no State, so it must not be asked for one.
HttpSession::State& HttpSession::state() {
    return *state_;
}

bool HttpSession::multiplexes() const {
    return state_->transport.multiplexes();
}

HttpSession openHttpSession() {
    return HttpSession();
}

HttpSession openHttpSessionBeside(HttpSession& other) {
    return HttpSession(std::make_unique<HttpSession::State>(other.state().transport));
}

}  // namespace tl::installer
