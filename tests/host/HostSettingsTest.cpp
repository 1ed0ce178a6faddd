// Settings on their way from the pane's file to the supervisor's entries and
// on to the workers: the pane's order and conversions, the entry's own state
// read back, the line form, and the entry that reports what it took.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../TavioEffects/PaneFixture.h"
#include "host/DeviceEntry.h"
#include "host/HostSettings.h"
#include "platform/IORegistry.h"

namespace {

using tavio::Setting;
using tavio::tagFilterPrefs;

std::vector<std::string> Keys(const std::vector<Setting>& settings) {
    std::vector<std::string> out;
    for (const auto& s : settings) out.push_back(s.key);
    return out;
}

TEST(PaneSettings, FollowThePanesOrderAndConversions) {
    tagFilterPrefs p = tavio::DefaultFilterPrefs();
    p.bLumora = 256;          // low byte zero: off
    p.bANC = 3;               // on
    p.bVextor3 = 1;
    for (int n = 0; n < 10; ++n) p.iEQValues[n] = -150 + 33 * n;
    const std::vector<Setting> s = tavio::PaneSettings(p);
    EXPECT_EQ(Keys(s), (std::vector<std::string>{"Lumora", "LumoraAggressive", "ANC", "Vextor2", "Vextor3", "LumoraRender",
                                                 "LumoraAggressiveRender", "EQEnabled", "EQ0", "EQ1", "EQ2", "EQ3", "EQ4",
                                                 "EQ5", "EQ6", "EQ7", "EQ8", "EQ9"}));
    EXPECT_EQ(s[0].value, 0);
    EXPECT_EQ(s[2].value, 1);
    EXPECT_EQ(s[4].value, 1);
    for (int v = -150; v <= 150; ++v) {
        p.iEQValues[0] = v;
        ASSERT_EQ(tavio::PaneSettings(p)[8].value, v) << v;
    }
    EXPECT_EQ(tavio::PaneSettings(tavio::DefaultFilterPrefs())[0], (Setting{"Lumora", false, 1}));
}

TEST(SettingLines, RoundTripAndRefuseWhatIsNotASetting) {
    for (const Setting& s : {Setting{"Lumora", false, 0}, Setting{"EQEnabled", false, 1}, Setting{"EQ9", true, -25},
                             Setting{"EQ0", true, 2147483647}}) {
        SCOPED_TRACE(s.key);
        EXPECT_EQ(tavio::DecodeSetting(tavio::EncodeSetting(s).substr(0, tavio::EncodeSetting(s).size() - 1)), s);
    }
    for (const char* bad : {"", "set", "set Lumora", "set Lumora 2", "set Volume 1", "set EQ10 5", "set EQ1 5x",
                            "set EQ1 99999999999", "get Lumora 1", "set Lumora 1 extra"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(tavio::DecodeSetting(bad).has_value());
    }
}

// The entry takes a request like any plug-in object, keeps its class, and
// reports the switch keys first, then the bands; the pane's whole state pushed
// into it reads back in the pane's order.
TEST(DeviceEntryPlugin, ReportsWhatItTookAndReadsBackThePanesState) {
    std::vector<Setting> seen;
    OSPtr<tavio::DeviceEntryPlugin> entry = OSPtr<tavio::DeviceEntryPlugin>::adopt(new tavio::DeviceEntryPlugin(
        [&](uint64_t, const std::vector<Setting>& s) { seen.insert(seen.end(), s.begin(), s.end()); }));
    ASSERT_EQ(entry->pluginInit(nullptr, com_Korvane_driver_TavioUSBAudioPlugin::supportedVendorID(), 1), kIOReturnSuccess);
    EXPECT_STREQ(entry->getMetaClass()->className, "com_Korvane_driver_TavioUSBAudioPlugin");

    OSPtr<OSDictionary> request = OSDictionary::withCapacity(3);
    request->setObject("EQ3", OSNumber::withNumber(static_cast<unsigned long long>(-25LL), 64).get());
    request->setObject("Vextor2", kOSBooleanTrue);
    request->setObject("Unknown", kOSBooleanTrue);
    EXPECT_EQ(IORegistry::instance().setProperties(entry->getRegistryEntryID(), request.get()), kIOReturnSuccess);
    EXPECT_EQ(seen, (std::vector<Setting>{{"Vextor2", false, 1}, {"EQ3", true, -25}}));

    seen.clear();
    OSPtr<OSArray> notADictionary = OSArray::withCapacity(1);
    EXPECT_NE(entry->setProperties(notADictionary.get()), kIOReturnSuccess);
    EXPECT_TRUE(seen.empty());

    tagFilterPrefs p = tavio::DefaultFilterPrefs();
    p.bLumora = 0;
    p.bLumoraRender = 1;
    p.iEQValues[7] = 45;
    const std::vector<Setting> pane = tavio::PaneSettings(p);
    for (const Setting& s : pane) tavio::ApplySetting(*entry, s);
    EXPECT_EQ(tavio::PublishedSettings(*entry), pane);
    entry->terminate();
}

// The file push equals, request for request, what the pane itself sends to a
// plug-in object at load for the same settings file: bands inside the pane's
// range, beyond its sliders' +-12 dB, far outside, and at the 32-bit limits.
struct FileCase {
    const char* name;
    int32_t bands[10];
    int32_t eqEnabled;
};

class FilePushTest : public tavio::test::PaneTest, public ::testing::WithParamInterface<FileCase> {};

std::string Describe(const Setting& s) {
    return s.key + "=" + (s.band ? std::to_string(s.value) : s.value != 0 ? "true" : "false");
}

TEST_P(FilePushTest, EqualsWhatThePaneSendsAtLoad) {
    tagFilterPrefs prefs = tavio::DefaultFilterPrefs();
    std::copy(std::begin(GetParam().bands), std::end(GetParam().bands), prefs.iEQValues);
    prefs.bEQEnabled = GetParam().eqEnabled;
    const tavio::FilterPrefsImage image = tavio::EncodeFilterPrefs(prefs);
    writeSettings(std::vector<uint8_t>(image.begin(), image.end()));
    const uint64_t plugin = addPlugin();
    pane->mainViewDidLoad();

    const std::optional<tagFilterPrefs> read = tavio::ReadPaneSettings(settingsFile());
    ASSERT_TRUE(read.has_value());
    std::vector<std::string> pushed;
    for (const Setting& s : tavio::PaneSettings(*read)) pushed.push_back(Describe(s));
    EXPECT_EQ(pushed, registry->setsOn(plugin));
}

INSTANTIATE_TEST_SUITE_P(
    Files, FilePushTest,
    ::testing::Values(FileCase{"presets_range", {-150, -121, -120, -45, -1, 0, 1, 57, 120, 150}, 1},
                      FileCase{"beyond_the_range", {-151, 151, -999, 999, 12345, -12345, 7, -7, 1000000, -1000000}, 0},
                      FileCase{"word_limits", {INT32_MAX, INT32_MIN, INT32_MAX - 1, INT32_MIN + 1, 16777217, -16777217,
                                               2147483000, -2147483000, 0, 0},
                               256}),
    [](const ::testing::TestParamInfo<FileCase>& row) { return std::string(row.param.name); });

}  // namespace
