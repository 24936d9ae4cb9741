#pragma once

#include <window_shell/assets.hpp>

namespace ws {

// The web UI packaged into this executable by the build (generated code).
AssetRecord embedded_asset_record();

} // namespace ws
