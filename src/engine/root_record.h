#pragma once

namespace tl::installer {

// Whether a check leaves its trace in the install root: the accepted release counter, the
// documents kept for the next conditional request and the signing trust it accepted. A check
// that only reads leaves none.
enum class RootRecord { accepted, nothing };

}  // namespace tl::installer
