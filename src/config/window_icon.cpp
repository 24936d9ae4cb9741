#include "config/application_context.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vornelda::config {

ws::WindowIcon default_window_icon() {
    // A rounded tile in the brand's blue with a lighter inner mark, drawn at start rather
    // than shipped as a file.
    constexpr int size = 32;
    ws::WindowIcon icon{size, size, std::vector<std::uint8_t>(size * size * 4, 0)};
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const double cx = std::max(std::abs(x + 0.5 - 16.0) - 10.0, 0.0);
            const double cy = std::max(std::abs(y + 0.5 - 16.0) - 10.0, 0.0);
            const bool inside = std::hypot(cx, cy) <= 5.5;
            const bool mark = std::abs(x - y) <= 1 && x >= 9 && x <= 22;
            auto* pixel = &icon.rgba[static_cast<std::size_t>((y * size + x) * 4)];
            if (!inside) continue;
            pixel[0] = mark ? 0xE0 : 0x25;
            pixel[1] = mark ? 0xEC : 0x63;
            pixel[2] = mark ? 0xFF : 0xEB;
            pixel[3] = 0xFF;
        }
    }
    return icon;
}

} // namespace vornelda::config
