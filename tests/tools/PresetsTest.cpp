// The tool finds the equalizer presets by name in the one shared table.
#include <gtest/gtest.h>

#include <string>

#include "settings/EQPresets.h"
#include "tools/Presets.h"

namespace tavio {
namespace {

TEST(PresetGains, EveryNameFindsItsOwnRowOfTheSharedTable) {
    for (int r = 0; r < kNumEQPresets; ++r) {
        SCOPED_TRACE(g_EQPresetNames[r]);
        EXPECT_EQ(PresetGains(g_EQPresetNames[r]), g_EQPresets[r]);
        // A copy of the name finds the row too: the lookup compares text, not addresses.
        const std::string copy = g_EQPresetNames[r];
        EXPECT_EQ(PresetGains(copy.c_str()), g_EQPresets[r]);
    }
}

TEST(PresetGains, NamesOutsideTheTableFindNothing) {
    for (const char* name : {"", "flat", "Flat ", " Flat", "Bass", "Bass Booster2", kPresetsTitle, "Manual"}) {
        SCOPED_TRACE(std::string("\"") + name + "\"");
        EXPECT_EQ(PresetGains(name), nullptr);
    }
}

}  // namespace
}  // namespace tavio
