#include "hub/client.hpp"

namespace vostrel_core::hub {

// 32 KiB/s (256 kbit/s) averaged over each minute: far below any link a
// dataset import is run over, and a 10 MiB JSON answer still ends within
// about six minutes. Weak, so that a test executable's own definition wins.
[[gnu::weak]] http::SpeedFloor hub_speed_floor() {
    return http::SpeedFloor{.bytes_per_second = 32 * 1024, .window_seconds = 60};
}

}  // namespace vostrel_core::hub
