// mailhost's exit statuses.
#pragma once

namespace mailagent::host {

inline constexpr int kExitSuccess = 0;   // every message delivered, the command done
inline constexpr int kExitFailed = 1;    // a message failed, expired or still waited
inline constexpr int kExitUsage = 2;     // bad command line or value
inline constexpr int kExitNotReady = 3;  // mail switched off, or the store unreadable

}  // namespace mailagent::host
