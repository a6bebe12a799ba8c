#pragma once

#include <string>
#include <string_view>

namespace tl::installer {

// The MD5 of `bytes` in lower-case hexadecimal: what S3-compatible storage reports as the
// ETag of an object uploaded in one piece. Never used to trust content.
std::string md5Hex(std::string_view bytes);

}  // namespace tl::installer
