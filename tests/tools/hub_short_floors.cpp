// Test tool: the executable with a Hub speed floor of 1 KiB/s over each two
// seconds instead of the released one. This definition replaces the
// library's weak one, so that the end-to-end tests see a dripping server
// cut within seconds.
#include "hub/client.hpp"

namespace vostrel_core::hub {

http::SpeedFloor hub_speed_floor() { return http::SpeedFloor{.bytes_per_second = 1024, .window_seconds = 2}; }

}  // namespace vostrel_core::hub
