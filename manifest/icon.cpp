#include <array>
#include <cstddef>
#include <cstdint>

#include "manifest/launcher_manifest.hpp"

namespace manifest {

namespace {

constexpr std::size_t kIconSide = 32;
constexpr std::size_t kIconBytes = kIconSide * kIconSide * 4;

// A rounded tile in the launcher's accent colour with a lighter diamond,
// computed at compile time so the pixels live in read-only data.
constexpr std::array<std::uint8_t, kIconBytes> make_icon() {
    std::array<std::uint8_t, kIconBytes> pixels{};
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            int dx = x * 2 - 31, dy = y * 2 - 31;  // doubled offsets from the centre
            int ax = dx < 0 ? -dx : dx, ay = dy < 0 ? -dy : dy;
            bool diamond = ax + ay <= 30;
            bool inner = ax + ay <= 14;
            std::uint8_t r = 22, g = 28, b = 44;  // background
            if (diamond) r = 88, g = 112, b = 230;
            if (inner) r = 236, g = 240, b = 255;
            auto* p = &pixels[std::size_t(y * 32 + x) * 4];
            p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
        }
    }
    return pixels;
}

constexpr auto kIcon = make_icon();

}  // namespace

shell::Icon default_window_icon() { return shell::Icon{kIcon, 32, 32}; }

}  // namespace manifest
