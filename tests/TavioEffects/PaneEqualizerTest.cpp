// Presets, sliders, the preset label and the tooltips.
#include "PaneFixture.h"

namespace tavio::test {
namespace {

// Drives the sliders, the preset pop-up and the on/off box of the fake view, then checks that the
// pane's record, the settings file, the view and the pushes recorded by the fake registry agree.
// Band gains are whole tenths of a decibel in the record, file and registry, but float decibels on
// the sliders, so many tests here turn on that conversion. A test that counts pushes adds its
// plug-in first and loads through the fixture below, which forgets the pushes made by loading.
// AllBands turns a row of tenths into the ten strings a full band push must produce, in band
// order.
std::vector<std::string> AllBands(const long* tenths) {
    std::vector<std::string> out;
    for (int n = 0; n < 10; ++n) out.push_back("EQ" + std::to_string(n) + "=" + std::to_string(tenths[n]));
    return out;
}

class EqualizerTest : public PaneTest {
protected:
    // Bands left out stay zero, and at most ten fit: an eleventh would land on byte 72, the ANC
    // flag. The plug-in must be added and the record written before mainViewDidLoad. Clearing the
    // sets last leaves only the pushes the test itself causes.
    void loadWithEQ(bool on, const std::vector<int32_t>& bands = {}) {
        std::vector<uint8_t> file(112, 0);
        PutWordAt(file, 0, 1);
        PutWordAt(file, 28, on ? 1 : 0);
        for (size_t n = 0; n < bands.size(); ++n) PutWordAt(file, 32 + 4 * n, bands[n]);
        writeSettings(file);
        pane->mainViewDidLoad();
        registry->sets.clear();
    }
};

TEST_F(EqualizerTest, EveryPresetPassesFromRecordToSliderAndBackAndNamesItself) {
    const uint64_t plugin = addPlugin();
    loadWithEQ(true);
    ASSERT_EQ(view.popupPresets->items.size(), 23u);
    EXPECT_EQ(view.popupPresets->items[0], "Presets");
    for (long k = 1; k <= 22; ++k) {
        const long* row = g_EQPresets[k - 1];
        SCOPED_TRACE(g_EQPresetNames[k - 1]);
        EXPECT_EQ(view.popupPresets->items[static_cast<size_t>(k)], g_EQPresetNames[k - 1]);
        registry->sets.clear();
        // Item 0 is the title, so item k selects row k - 1 of the preset table.
        view.popupPresets->choose(k);
        for (int n = 0; n < 10; ++n) {
            EXPECT_EQ(pane->FilterPrefs.iEQValues[n], row[n]);
            // The division is done in double and then narrowed, so 45 must appear as exactly 4.5f;
            // the comparison has no tolerance.
            EXPECT_EQ(view.sliders[n]->value, static_cast<float>(row[n] / 10.0));
        }
        // Exact equality also rules out a switch key sent along with the bands.
        EXPECT_EQ(registry->setsOn(plugin), AllBands(row));
        EXPECT_EQ(view.textPresetName->text, g_EQPresetNames[k - 1]);
        const auto bytes = settingsBytes();
        for (int n = 0; n < 10; ++n) EXPECT_EQ(WordAt(bytes, 32 + 4 * static_cast<size_t>(n)), row[n]);
    }
}

TEST_F(EqualizerTest, PresetRowsMatchTheirPublishedValues) {
    // A few rows as published with the product, checked against the table the pane carries.
    const struct { long item; const char* name; long bands[10]; } rows[] = {
        {1, "Acoustic", {45, 45, 40, 10, 15, 15, 30, 40, 30, 20}},
        {8, "Flat", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {16, "R&B", {20, 70, 55, 13, -25, -15, 20, 25, 28, 35}},
        {22, "Vocal Booster", {-15, -30, -30, 13, 35, 35, 28, 13, 0, -15}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // item is the position in the pop-up, so 16 reads table row 15.
        EXPECT_STREQ(g_EQPresetNames[r.item - 1], r.name);
        EXPECT_TRUE(std::equal(r.bands, r.bands + 10, g_EQPresets[r.item - 1]));
    }
}

TEST_F(EqualizerTest, EveryBandValueFromMinus150To150SurvivesSliderRoundTrip) {
    for (long v = -150; v <= 150; ++v) {
        const float onSlider = static_cast<float>(static_cast<double>(v) / 10.0);
        // Most tenths have no exact float. 5.7f lies just below 5.7, so cutting its exact tenfold
        // product would give 56, yet 57 has to come back.
        ASSERT_EQ(BandGainFromSlider(onSlider), v) << v;
    }
    // And through a real load and push.
    const uint64_t plugin = addPlugin();
    loadWithEQ(true, {-150, -149, -1, 0, 1, 7, 29, 57, 149, 150});
    // All low 16 bits are set, which selects each of the ten bands; the bits above bit 9 select
    // nothing.
    pane->updateEQValues(65535);
    const long want[10] = {-150, -149, -1, 0, 1, 7, 29, 57, 149, 150};
    EXPECT_EQ(registry->setsOn(plugin), AllBands(want));
}

TEST_F(EqualizerTest, BandGainTruncatesWhileTooltipRounds) {
    const uint64_t plugin = addPlugin();
    loadWithEQ(true);
    // The gain is cut toward zero while the tooltip rounds to one decimal: -4.57 stores -45 but
    // shows -4.6. A tiny negative value keeps its sign in the text, so -0.04 stores 0 and shows
    // -0.0.
    const struct { float db; long gain; const char* tooltip; } cases[] = {
        {4.55f, 45, "4.6 dB"},    {-4.57f, -45, "-4.6 dB"}, {2.57f, 25, "2.6 dB"}, {-2.57f, -25, "-2.6 dB"},
        {0.09f, 0, "0.1 dB"},     {-0.04f, 0, "-0.0 dB"},   {12.0f, 120, "12.0 dB"}, {-11.99f, -119, "-12.0 dB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.db);
        registry->sets.clear();
        view.sliders[4]->slide(c.db);
        EXPECT_EQ(registry->setsOn(plugin), std::vector<std::string>{"EQ4=" + std::to_string(c.gain)});
        EXPECT_EQ(pane->FilterPrefs.iEQValues[4], c.gain);
        EXPECT_EQ(WordAt(settingsBytes(), 32 + 16), c.gain);
        EXPECT_EQ(view.sliders[4]->toolTip, c.tooltip);
    }
}

TEST_F(EqualizerTest, MovingOneSliderOffAPresetReadsManualAndBackNamesItAgain) {
    const uint64_t plugin = addPlugin();
    loadWithEQ(true);
    view.popupPresets->choose(2);  // "Bass Booster"
    EXPECT_EQ(view.textPresetName->text, "Bass Booster");
    registry->sets.clear();
    // One band out of ten is enough to lose the name. Sliding it back to 5.0 restores the name
    // without touching the pop-up, so the label follows the band values.
    view.sliders[0]->slide(4.0f);
    EXPECT_EQ(registry->setsOn(plugin), std::vector<std::string>{"EQ0=40"});
    EXPECT_EQ(view.textPresetName->text, "Manual");
    view.sliders[0]->slide(5.0f);
    EXPECT_EQ(view.textPresetName->text, "Bass Booster");
}

TEST_F(EqualizerTest, LoadedJazzBandsNameJazzWhileThePopUpShowsItsTitle) {
    const long* jazz = g_EQPresets[9];
    loadWithEQ(true, std::vector<int32_t>(jazz, jazz + 10));
    EXPECT_EQ(view.textPresetName->text, "Jazz");
    // Loading leaves the pop-up on its title; only the label reports the match.
    EXPECT_EQ(view.popupPresets->selected, 0);
    EXPECT_FALSE(view.textPresetName->hidden);
}

TEST_F(EqualizerTest, TitleItemAndNoSelectionChangeNothing) {
    const uint64_t plugin = addPlugin();
    loadWithEQ(true, {11, 22, 33, 44, 55, 66, 77, 88, 99, 100});
    const auto before = settingsBytes();
    // The title, no selection, and one past the last of the 22 presets.
    for (long index : {0L, -1L, 23L}) {
        SCOPED_TRACE(index);
        view.popupPresets->choose(index);
        EXPECT_TRUE(registry->setsOn(plugin).empty());
        EXPECT_EQ(pane->FilterPrefs.iEQValues[0], 11);
        EXPECT_EQ(settingsBytes(), before);
    }
}

TEST_F(EqualizerTest, SwitchingTheEqualizerEnablesControlsAndSendsOnlyItsKey) {
    const uint64_t plugin = addPlugin();
    // These are the Bass Booster bands, so the label has a name to show once the equalizer is
    // switched on.
    loadWithEQ(false, {50, 40, 30, 20, 10, 0, 0, 0, 0, 0});
    for (auto& s : view.sliders) EXPECT_FALSE(s->enabled);
    EXPECT_FALSE(view.popupPresets->enabled);
    EXPECT_TRUE(view.textPresetName->hidden);

    view.buttonEQEnabled->click();
    EXPECT_EQ(registry->setsOn(plugin), std::vector<std::string>{"EQEnabled=true"});
    for (auto& s : view.sliders) EXPECT_TRUE(s->enabled);
    EXPECT_TRUE(view.popupPresets->enabled);
    EXPECT_FALSE(view.textPresetName->hidden);
    EXPECT_EQ(view.textPresetName->text, "Bass Booster");
    EXPECT_EQ(WordAt(settingsBytes(), 28), 1);

    registry->sets.clear();
    view.buttonEQEnabled->click();
    EXPECT_EQ(registry->setsOn(plugin), std::vector<std::string>{"EQEnabled=false"});
    EXPECT_EQ(view.sliders[0]->value, 5.0f);  // positions kept while off
    EXPECT_EQ(pane->FilterPrefs.iEQValues[0], 50);
    EXPECT_TRUE(view.textPresetName->hidden);
}

}  // namespace
}  // namespace tavio::test
