/*
 * Checks the application's manifest record, the context built around it and the version parser.
 * The manifest is compared with a JSON file kept beside the tests, after the one value that
 * depends on the build has been put in. The context test then confirms that identity, assets,
 * permissions and icon arrive together in one object.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "window/manifest.h"

namespace parlaneo::desktop {
namespace {

using nlohmann::ordered_json;

TEST(Manifest, RecordMatchesItsJsonDump) {
  std::ifstream in(std::string(WINDOW_TEST_DIR) + "/manifest.json");
  ASSERT_TRUE(in) << "manifest.json missing";
  std::stringstream text;
  text << in.rdbuf();
  // An ordered_json keeps keys in the order of the file, so the comparison of the dumps below also
  // fails when two fields swap places.
  ordered_json expected = ordered_json::parse(text.str());
  // The updater key is a setting of the build.
  expected["plugins"]["updater"]["pubkey"] = PARLANEO_UPDATER_PUBKEY_FOR_TEST;
  const ordered_json actual = manifest_json(build_manifest());
  EXPECT_EQ(actual.dump(2), expected.dump(2));
}

TEST(Manifest, UpdaterSettingsHoldOnlyTheKey) {
  const AppManifest m = build_manifest();
  // The count is asserted before the lookup, so a second plugin with settings fails here.
  ASSERT_EQ(m.plugins.size(), 1u);
  const auto& updater = m.plugins.at("updater");
  ASSERT_TRUE(updater.is_object());
  EXPECT_EQ(updater.size(), 1u);
  EXPECT_EQ(updater.at("pubkey"), PARLANEO_UPDATER_PUBKEY_FOR_TEST);
}

TEST(AppContext, CarriesIdentityAuthorityAndIcon) {
  const AppContext context =
      build_app_context(std::make_unique<EmbeddedAssets>(web_asset_entries()));
  EXPECT_EQ(context.package.name, "Tessaro");
  EXPECT_EQ(context.package.version.major, 0u);
  EXPECT_EQ(context.package.version.minor, 4u);
  EXPECT_EQ(context.package.version.patch, 0u);
  EXPECT_TRUE(context.package.version.pre.empty());
  EXPECT_EQ(context.package.authors, "");
  EXPECT_EQ(context.package.description, "Parlaneo 桌面客户端");
  // The size counts bytes, not characters: nine for the ASCII name and its space, plus five
  // Chinese characters of three bytes each, gives 24.
  EXPECT_EQ(context.package.description.size(), 24u);
  EXPECT_EQ(context.package.package_name, "parlaneo-desktop");
  ASSERT_TRUE(context.assets);
  EXPECT_TRUE(context.assets->contains("/index.html"));
  ASSERT_TRUE(context.authority);
  EXPECT_EQ(context.authority->table().allowed.size(), 95u);
  EXPECT_EQ(context.authority->catalogue().size(), 12u);
  ASSERT_TRUE(context.default_window_icon);
  EXPECT_TRUE(context.default_window_icon->png.starts_with("\x89PNG"));
  EXPECT_FALSE(context.plugin_scripts.has_value());
}

TEST(SemVer, ParsesVersionsAndRefusesOthers) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t major, minor, patch;
    const char* pre;
  };
  // A pre-release tag lands in pre, while build metadata such as +b5 is accepted and kept out of
  // it. A missing part, a leading zero, a letter in a number or an empty tag after the hyphen
  // makes the parse fail. The numbers in the refused rows are never compared.
  const Case cases[] = {
      {"0.4.0", true, 0, 4, 0, ""},       {"1.22.333", true, 1, 22, 333, ""},
      {"1.0.0-rc.1", true, 1, 0, 0, "rc.1"}, {"1.0.0+b5", true, 1, 0, 0, ""},
      {"1.0", false, 0, 0, 0, ""},        {"01.0.0", false, 0, 0, 0, ""},
      {"1.0.x", false, 0, 0, 0, ""},      {"1.0.0-", false, 0, 0, 0, ""},
      {"", false, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    const auto v = parse_semver(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (!v) continue;
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre, c.pre) << c.text;
  }
}

}  // namespace
}  // namespace parlaneo::desktop
