// Whether the display's only GL is software (software_gl.h).
#include "software_gl.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace parlaneo::shell {

namespace {

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t space = list.find(' ');
    if (list.substr(0, space) == token) return true;
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return false;
}

// The EGL display of the toolkit's display, or EGL_NO_DISPLAY.
EGLDisplay egl_display_of(GdkDisplay* display) {
  auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (!get_platform_display) return EGL_NO_DISPLAY;
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) {
    return get_platform_display(EGL_PLATFORM_X11_KHR, gdk_x11_display_get_xdisplay(display),
                                nullptr);
  }
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    return get_platform_display(EGL_PLATFORM_WAYLAND_KHR,
                                gdk_wayland_display_get_wl_display(display), nullptr);
  }
#endif
  return EGL_NO_DISPLAY;
}

}  // namespace

bool software_gl_from(const char* always_software, const char* device_extensions) {
  if (always_software) {
    for (const char* yes : {"1", "true", "yes"}) {
      if (g_ascii_strcasecmp(always_software, yes) == 0) return true;
    }
  }
  return device_extensions && has_token(device_extensions, "EGL_MESA_device_software");
}

bool display_gl_is_software(GdkDisplay* display) {
  const char* always_software = g_getenv("LIBGL_ALWAYS_SOFTWARE");
  if (software_gl_from(always_software, nullptr)) return true;
  if (!display) return false;
  // Each of these is an extension of EGL's client library: absent, the
  // device cannot be asked.
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (!client || !has_token(client, "EGL_EXT_device_query")) return false;
  auto query_display_attrib = reinterpret_cast<PFNEGLQUERYDISPLAYATTRIBEXTPROC>(
      eglGetProcAddress("eglQueryDisplayAttribEXT"));
  auto query_device_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(
      eglGetProcAddress("eglQueryDeviceStringEXT"));
  if (!query_display_attrib || !query_device_string) return false;
  EGLDisplay egl = egl_display_of(display);
  if (egl == EGL_NO_DISPLAY || !eglInitialize(egl, nullptr, nullptr)) return false;
  // The display stays initialised: WebKit gets the same one for the same
  // native display and does not load the driver a second time.
  EGLAttrib device = 0;
  if (!query_display_attrib(egl, EGL_DEVICE_EXT, &device) || !device) return false;
  return software_gl_from(always_software,
                          query_device_string(reinterpret_cast<EGLDeviceEXT>(device),
                                              EGL_EXTENSIONS));
}

}  // namespace parlaneo::shell
