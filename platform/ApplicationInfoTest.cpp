/*
 * Pins the exact text ApplicationInfo builds for the User-Agent header and the DeviceInfo values
 * that go into it. Hand-made structs keep the shape tests independent of the machine, while the
 * last test reads the real device and so checks just what should hold anywhere. The defaults test
 * reads the process-wide current(), so it needs that nothing in the same process has called
 * setCurrent before it.
 */
#include "platform/ApplicationInfo.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using Text = std::optional<std::string>;

TEST(ApplicationInfoTest, VersionTextFollowsTheShortAndBuildVersions) {
    struct Case {
        Text shortVersion, buildVersion;
        std::string expected;
    };
    const Case cases[] = {
        {"1.0", "42", "1.0 rv:42"},
        {"1.0", "1.0", "1.0"},
        {"1.0", std::nullopt, "1.0"},
        {std::nullopt, "42", "42"},
        {std::nullopt, std::nullopt, "(null)"},
    };
    for (const Case& c : cases) {
        // The braces fill the fields in declaration order: displayName, name, shortVersion,
        // buildVersion.
        const ApplicationInfo info{std::nullopt, "app", c.shortVersion, c.buildVersion};
        EXPECT_EQ(info.versionText(), c.expected) << c.expected;
    }
}

TEST(ApplicationInfoTest, UserAgentHasTheFixedShapeAndNeedsAName) {
    const DeviceInfo device{"Standard PC (Q35 + ICH9, 2009)", "Debian GNU/Linux", "12", "de_DE"};
    const ApplicationInfo cli{std::nullopt, "kestrel", "0.1.0", std::nullopt};
    EXPECT_EQ(cli.userAgent(device), "kestrel 0.1.0 (Standard PC (Q35 + ICH9, 2009); Debian GNU/Linux 12; de_DE)");
    const ApplicationInfo desktop{"Kestrel", "kestrel", "0.1.0", "7"};
    EXPECT_EQ(desktop.userAgent(device), "Kestrel 0.1.0 rv:7 (Standard PC (Q35 + ICH9, 2009); Debian GNU/Linux 12; de_DE)");
    // A version alone makes no header, whether the names are absent or, as in the next check,
    // present but empty.
    EXPECT_EQ(ApplicationInfo({std::nullopt, std::nullopt, "0.1.0", std::nullopt}).userAgent(device), std::nullopt);
    EXPECT_EQ(ApplicationInfo({"", "", "0.1.0", std::nullopt}).userAgent(device), std::nullopt);
}

TEST(ApplicationInfoTest, TheCommandLineDefaultsToKestrelAndTheProjectVersion) {
    const ApplicationInfo info = ApplicationInfo::current();
    EXPECT_EQ(info.shownName(), "kestrel");
    EXPECT_EQ(info.versionText(), "0.1.0");
}

TEST(DeviceInfoTest, LocaleIdentifierIsLanguageAndRegionOnly) {
    // Encoding and modifier are cut off, the C and POSIX names and an empty one become
    // en_US_POSIX, and line breaks are dropped.
    const std::pair<const char*, const char*> cases[] = {
        {"en_US.UTF-8", "en_US"}, {"de_DE.ISO-8859-15@euro", "de_DE"}, {"fr_CA", "fr_CA"}, {"sr_RS@latin", "sr_RS"},
        {"C.UTF-8", "en_US_POSIX"}, {"POSIX", "en_US_POSIX"},         {"", "en_US_POSIX"},  {"pt\r\n_BR", "pt_BR"},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(DeviceInfo::localeIdentifierFrom(name), expected) << name;
}

TEST(DeviceInfoTest, ThisMachineReportsEveryField) {
    const DeviceInfo& device = DeviceInfo::current();
    for (const std::string* field : {&device.model, &device.systemName, &device.systemVersion, &device.localeIdentifier}) {
        EXPECT_FALSE(field->empty());
        // These fields end up in an HTTP header, where a line break would end the header early.
        EXPECT_EQ(field->find_first_of("\r\n"), std::string::npos);
    }
}

}  // namespace
}  // namespace kestrel
