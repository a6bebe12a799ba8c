#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "engine/http_session.h"
#include "platform/native_text.h"

namespace tl::installer {

// Fetches `url` with a plain GET into `destination`, which is only opened once a 200 has
// arrived. HTTPS to any host, plain HTTP only to 127.0.0.1.
void downloadFile(HttpSession& session, const NativeString& url,
                  const std::filesystem::path& destination);

// The pause before the next attempt after the `retries`-th busy answer (0-based), from the
// backoff or from a Retry-After of one to three digits; at most 60 s.
std::chrono::milliseconds busyRetryWait(unsigned retries, std::string_view retryAfter);

}  // namespace tl::installer
