// Whether the only OpenGL the window's display offers is a software
// rasteriser (Mesa's llvmpipe or softpipe: Xvfb, a display forwarded over
// ssh, a machine without a graphics driver). WebKit's GPU paths then run on
// that rasteriser, where they are slow and have crashed the page's process.
#pragma once

#include <string_view>

typedef struct _GdkDisplay GdkDisplay;

namespace parlaneo::shell {

// The decision from its two sources: LIBGL_ALWAYS_SOFTWARE as Mesa reads it
// (null when unset; "1", "true" or "yes" ask for software), and the
// extensions of the display's EGL device (null when they could not be
// read), among which Mesa's software device names EGL_MESA_device_software.
bool software_gl_from(const char* always_software, const char* device_extensions);

// The decision for the display: the environment first, then one query of
// the display's EGL device (initialising EGL for the display, which WebKit
// does for the same display in any case). Unknown counts as hardware.
bool display_gl_is_software(GdkDisplay* display);

}  // namespace parlaneo::shell
