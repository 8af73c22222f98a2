/*
 * Runs a table of inputs through software_gl_from, which takes an override text and a list of
 * device extensions, and compares its yes-or-no answer with the one each row expects. Rows where
 * the two inputs disagree pin down that either one alone is enough for a yes.
 */
#include "software_gl.h"

#include <gtest/gtest.h>

namespace parlaneo::shell {
namespace {

// Both texts may be null as well as empty, and the table tries the two apart.
struct SoftwareGlCase {
  const char* name;
  const char* always_software;
  const char* device_extensions;
  bool software;
};

TEST(SoftwareGl, DecidesFromTheEnvironmentAndTheDisplaysDevice) {
  const SoftwareGlCase cases[] = {
      {"nothing known", nullptr, nullptr, false},
      {"Mesa's software device", nullptr,
       "EGL_MESA_device_software EGL_EXT_device_drm_render_node", true},
      {"the software device named last", nullptr, "EGL_EXT_device_drm EGL_MESA_device_software",
       true},
      {"a graphics card", nullptr, "EGL_EXT_device_drm EGL_EXT_device_drm_render_node", false},
      {"no device extensions", nullptr, "", false},
      // Only the whole name counts.
      {"a longer name", nullptr, "EGL_MESA_device_software_x", false},
      {"a part of the name", nullptr, "EGL_MESA_device_soft", false},
      {"asked for by 1", "1", nullptr, true},
      {"asked for by true", "true", "EGL_EXT_device_drm", true},
      {"asked for by YES", "YES", nullptr, true},
      {"0 asks for nothing", "0", "EGL_EXT_device_drm", false},
      {"false asks for nothing", "false", nullptr, false},
      {"empty asks for nothing", "", nullptr, false},
      {"0, yet the device is software", "0", "EGL_MESA_device_software", true},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed name tells which row
  // failed.
  for (const auto& c : cases) {
    EXPECT_EQ(software_gl_from(c.always_software, c.device_extensions), c.software) << c.name;
  }
}

}  // namespace
}  // namespace parlaneo::shell
