#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tl::installer {

// Incremental SHA-256 with the CPU's SHA instructions where present. A failing library
// call throws "Windows hash operation failed: " followed by the library's error number.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    std::array<std::uint8_t, 32> finish();

  private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// Lower-case hexadecimal, high nibble first.
std::string toHex(const std::uint8_t* bytes, std::size_t size);

// SHA-256 of `bytes` in memory, in that hexadecimal form.
std::string sha256Hex(std::string_view bytes);

}  // namespace tl::installer
