// Texts of the LAN side that its peers and users are shown, shared by its units.
#pragma once

namespace parlaneo::lan::detail {

// Why a connection goes unserved when the process gives it no thread (its cap of
// dedicated threads reached, or none from the system): the sender's error, and the
// receiver's answer to the offer.
inline constexpr const char* kNoThread = "没有可用线程";

// Why an authenticated device's connection is refused, as its peer hears it.
inline constexpr const char* kDeviceBusy = "同一设备的直连过多";

}  // namespace parlaneo::lan::detail
