// The agent's configuration dialog, reached through the hooks the plug-in
// hands to every agent. No Qt in this header: the plug-in's host side
// includes it.
#pragma once

#include "../agent/ConfigurationUi.h"

namespace mailagent {

// configure: on the calling thread, using the host's QApplication or making
// one, reads the eight settings, shows the sheet "SMTP Mail Transport"
// modally and, on OK, writes all eight, releases the store, calls
// agent.Init() and returns 0. Cancel or any other close writes nothing and
// returns -1; so does a store that cannot be opened (nothing is shown, no
// log entry). Without a display, or when the host's Qt application cannot
// serve this thread, it returns -1 and logs one entry of severity 3.
//
// render: draws the sheet with the stored settings offscreen (no window is
// shown, no message box) and saves it as a PNG file; 0, or -1 when the store
// cannot be opened, no Qt application can be used, or the file cannot be
// written.
//
// Neither throws: an exception inside ends the hook with -1 (configure logs
// it).
ConfigurationUi MakeConfigurationUi();

}  // namespace mailagent
