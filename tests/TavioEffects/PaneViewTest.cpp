// The load sequence, the feature switches with their dependencies, the version texts, teardown.
#include "PaneFixture.h"

namespace tavio::test {
namespace {

// Checks what the pane does to its view when it loads, when a feature box is clicked and when it
// is destroyed. The switch tests are driven by a table: a record is written and loaded, one box is
// clicked, and then the pushed keys, the runtime flags, the record, the file and the boxes are
// compared with the expected state. The load test reads the shared event log to prove the order of
// steps. Flags holds the switch values before and after a click, in an order that differs from the
// record's, so the table rows and the comparison code have to keep to it.
struct Flags {
    int anc, lumora, lumoraAggressive, vextor2, vextor3, lumoraRender, lumoraAggressiveRender;
};

// One row of the switch table. The boxes are named by pointer to member, because the table is
// built before any view exists; each test applies them to its own view.
struct SwitchCase {
    const char* name;
    Flags before;
    std::shared_ptr<FakeButton> FakeView::*clicked;
    std::vector<std::string> sent;  // on every plug-in, in this order
    Flags after;
    std::shared_ptr<FakeButton> FakeView::*dependent;  // a check box whose enabling the action sets
    bool dependentEnabled;
};
std::ostream& operator<<(std::ostream& os, const SwitchCase& c) { return os << c.name; }

class SwitchAction : public PaneTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SwitchAction, SendsExactlyItsKeysAndKeepsBoxesRecordAndFileInStep) {
    const SwitchCase& c = GetParam();
    // Two plug-ins, so that a push reaching just the first one is noticed.
    const uint64_t plugins[2] = {addPlugin(), addPlugin()};
    std::vector<uint8_t> file(112, 0);
    // Each value goes to its byte offset in the record; bANC comes last there although it is first
    // in Flags. The equalizer words stay zero, so the equalizer is off.
    PutWordAt(file, 72, c.before.anc);
    PutWordAt(file, 0, c.before.lumora);
    PutWordAt(file, 4, c.before.lumoraAggressive);
    PutWordAt(file, 8, c.before.vextor2);
    PutWordAt(file, 12, c.before.vextor3);
    PutWordAt(file, 20, c.before.lumoraRender);
    PutWordAt(file, 24, c.before.lumoraAggressiveRender);
    writeSettings(file);
    pane->mainViewDidLoad();
    // Forgets the full push made by loading, so that the exact comparison below sees the click
    // alone.
    registry->sets.clear();

    (view.*c.clicked)->click();

    for (uint64_t p : plugins) EXPECT_EQ(registry->setsOn(p), c.sent) << "plug-in " << p;
    const Flags& a = c.after;
    // Each switch is held in three places: the runtime flag, the record field and the word in the
    // file. All three must carry the same value after the click.
    const struct { const char* name; int flag; int32_t field; size_t offset; } fields[] = {
        {"ANC", pane->bANC, pane->FilterPrefs.bANC, 72},
        {"Lumora", pane->bLumora, pane->FilterPrefs.bLumora, 0},
        {"LumoraAggressive", pane->bLumoraAggressive, pane->FilterPrefs.bLumoraAggressive, 4},
        {"Vextor2", pane->bVextor2, pane->FilterPrefs.bVextor2, 8},
        {"Vextor3", pane->bVextor3, pane->FilterPrefs.bVextor3, 12},
        {"LumoraRender", pane->bLumoraRender, pane->FilterPrefs.bLumoraRender, 20},
        {"LumoraAggressiveRender", pane->bLumoraAggressiveRender, pane->FilterPrefs.bLumoraAggressiveRender, 24},
    };
    // Matched to the fields table by index, so both must stay in the same order.
    const int want[] = {a.anc, a.lumora, a.lumoraAggressive, a.vextor2, a.vextor3, a.lumoraRender, a.lumoraAggressiveRender};
    const auto bytes = settingsBytes();
    ASSERT_EQ(bytes.size(), 112u);
    for (size_t i = 0; i < std::size(fields); ++i) {
        SCOPED_TRACE(fields[i].name);
        EXPECT_EQ(fields[i].flag, want[i]);
        EXPECT_EQ(fields[i].field, want[i]);
        EXPECT_EQ(WordAt(bytes, fields[i].offset), want[i]);
    }
    // The check boxes show the flags as the load sequence would set them.
    EXPECT_EQ(view.buttonANC->currentState() != 0, a.anc != 0);
    EXPECT_EQ(view.buttonNoiseCancellation->currentState() != 0, a.lumora != 0);
    EXPECT_EQ(view.buttonLumoraAggressive->currentState() != 0, a.lumoraAggressive != 0);
    // This box is on for either mode, while the aggressive box follows Vextor3 alone.
    EXPECT_EQ(view.buttonBeamForming->currentState() != 0, a.vextor2 || a.vextor3);
    EXPECT_EQ(view.buttonBeamFormingAggressive->currentState() != 0, a.vextor3 != 0);
    EXPECT_EQ(view.buttonNoiseCancellationRender->currentState() != 0, a.lumoraRender != 0);
    EXPECT_EQ(view.buttonLumoraAggressiveRender->currentState() != 0, a.lumoraAggressiveRender != 0);
    // A null pointer means that the row makes no claim about a dependent box.
    if (c.dependent) {
        EXPECT_EQ((view.*c.dependent)->enabled, c.dependentEnabled);
    }
    // Loading can leave both modes on, but after a click on any switch in the table at most one
    // remains. BothModesLoadedBackToOne covers that start.
    EXPECT_FALSE(pane->bVextor2 && pane->bVextor3);
}

using V = FakeView;
// Switching a noise reduction off clears its aggressive partner, and that key is sent only if it
// was on: NoiseReductionOff sends one key, NoiseReductionOffClearsAggressive two. Switching
// aggressive on also turns the base switch on if needed. The beam forming modes exclude each
// other, so both Vextor keys go out at each click, even when one value stays the same. In
// BeamFormingOnSelectsNormal the fourth flag goes from 0 to 1 while Vextor3=false is still sent.
INSTANTIATE_TEST_SUITE_P(
    Switches, SwitchAction,
    ::testing::Values(
        SwitchCase{"AncOn", {0, 1, 0, 0, 0, 0, 0}, &V::buttonANC, {"ANC=true"}, {1, 1, 0, 0, 0, 0, 0}, nullptr, false},
        SwitchCase{"AncOff", {1, 1, 0, 0, 0, 0, 0}, &V::buttonANC, {"ANC=false"}, {0, 1, 0, 0, 0, 0, 0}, nullptr, false},
        SwitchCase{"NoiseReductionOn", {0, 0, 0, 0, 0, 0, 0}, &V::buttonNoiseCancellation, {"Lumora=true"},
                   {0, 1, 0, 0, 0, 0, 0}, &V::buttonLumoraAggressive, true},
        SwitchCase{"NoiseReductionOff", {0, 1, 0, 0, 0, 0, 0}, &V::buttonNoiseCancellation, {"Lumora=false"},
                   {0, 0, 0, 0, 0, 0, 0}, &V::buttonLumoraAggressive, false},
        SwitchCase{"NoiseReductionOffClearsAggressive", {0, 1, 1, 0, 0, 0, 0}, &V::buttonNoiseCancellation,
                   {"Lumora=false", "LumoraAggressive=false"}, {0, 0, 0, 0, 0, 0, 0}, &V::buttonLumoraAggressive, false},
        SwitchCase{"AggressiveOnTurnsNoiseReductionOn", {0, 0, 0, 0, 0, 0, 0}, &V::buttonLumoraAggressive,
                   {"Lumora=true", "LumoraAggressive=true"}, {0, 1, 1, 0, 0, 0, 0}, nullptr, false},
        SwitchCase{"AggressiveOn", {0, 1, 0, 0, 0, 0, 0}, &V::buttonLumoraAggressive, {"LumoraAggressive=true"},
                   {0, 1, 1, 0, 0, 0, 0}, nullptr, false},
        SwitchCase{"AggressiveOffKeepsNoiseReduction", {0, 1, 1, 0, 0, 0, 0}, &V::buttonLumoraAggressive,
                   {"LumoraAggressive=false"}, {0, 1, 0, 0, 0, 0, 0}, nullptr, false},
        SwitchCase{"BeamFormingOnSelectsNormal", {0, 1, 0, 0, 0, 0, 0}, &V::buttonBeamForming,
                   {"Vextor2=true", "Vextor3=false"}, {0, 1, 0, 1, 0, 0, 0}, &V::buttonBeamFormingAggressive, true},
        SwitchCase{"BeamFormingOffClearsBoth", {0, 1, 0, 0, 1, 0, 0}, &V::buttonBeamForming,
                   {"Vextor2=false", "Vextor3=false"}, {0, 1, 0, 0, 0, 0, 0}, &V::buttonBeamFormingAggressive, false},
        SwitchCase{"AggressiveBeamFormingOn", {0, 1, 0, 1, 0, 0, 0}, &V::buttonBeamFormingAggressive,
                   {"Vextor2=false", "Vextor3=true"}, {0, 1, 0, 0, 1, 0, 0}, nullptr, false},
        SwitchCase{"AggressiveBeamFormingOffLeavesNormal", {0, 1, 0, 0, 1, 0, 0}, &V::buttonBeamFormingAggressive,
                   {"Vextor2=true", "Vextor3=false"}, {0, 1, 0, 1, 0, 0, 0}, nullptr, false},
        SwitchCase{"BothModesLoadedBackToOne", {0, 1, 0, 1, 1, 0, 0}, &V::buttonBeamFormingAggressive,
                   {"Vextor2=true", "Vextor3=false"}, {0, 1, 0, 1, 0, 0, 0}, nullptr, false},
        SwitchCase{"RenderNoiseReductionOn", {0, 1, 0, 0, 0, 0, 0}, &V::buttonNoiseCancellationRender,
                   {"LumoraRender=true"}, {0, 1, 0, 0, 0, 1, 0}, &V::buttonLumoraAggressiveRender, true},
        SwitchCase{"RenderNoiseReductionOffClearsAggressive", {0, 1, 0, 0, 0, 1, 1}, &V::buttonNoiseCancellationRender,
                   {"LumoraRender=false", "LumoraAggressiveRender=false"}, {0, 1, 0, 0, 0, 0, 0},
                   &V::buttonLumoraAggressiveRender, false},
        SwitchCase{"RenderAggressiveOnTurnsRenderOn", {0, 1, 0, 0, 0, 0, 0}, &V::buttonLumoraAggressiveRender,
                   {"LumoraRender=true", "LumoraAggressiveRender=true"}, {0, 1, 0, 0, 0, 1, 1}, nullptr, false},
        SwitchCase{"RenderAggressiveOff", {0, 1, 0, 0, 0, 1, 1}, &V::buttonLumoraAggressiveRender,
                   {"LumoraAggressiveRender=false"}, {0, 1, 0, 0, 0, 1, 0}, nullptr, false}),
    [](const auto& i) { return std::string(i.param.name); });

// Loading does not settle the conflict between the two modes. Both boxes show what the file says
// until one of them is clicked.
TEST_F(PaneTest, LoadedBothBeamFormingModesCheckBothBoxes) {
    std::vector<uint8_t> file(112, 0);
    PutWordAt(file, 8, 1);
    PutWordAt(file, 12, 1);
    writeSettings(file);
    pane->mainViewDidLoad();
    EXPECT_EQ(view.buttonBeamForming->currentState(), kOnState);
    EXPECT_EQ(view.buttonBeamFormingAggressive->currentState(), kOnState);
    EXPECT_TRUE(view.buttonBeamFormingAggressive->enabled);
}

TEST_F(PaneTest, LoadSequenceRunsInOrderAndPushesEverything) {
    const uint64_t plugin = addPlugin();
    auto bundle = std::make_shared<FakeBundle>();
    bundle->info["CFBundleVersion"] = "2.1.7";
    bundle->localized["NSHumanReadableCopyright"] = "Copyright 2026 Tavio";
    // The bundle has to be in place before the load, which looks it up by this identifier.
    host.bundles[kPaneBundleIdentifier] = bundle;
    std::vector<uint8_t> file(112, 0);
    // Only capture and render noise reduction are on. The bands stay zero, which is why the label
    // below is expected to read Flat although the equalizer is off.
    PutWordAt(file, 0, 1);
    PutWordAt(file, 20, 1);
    writeSettings(file);

    pane->mainViewDidLoad();

    // Takes the last title event, so that both titles are known to be set before the device text.
    const long titles = log.lastIndexOf("buttonNoiseCancellationRender.setTitle(Digital noise reduction)");
    const long titleCapture = log.indexOf("buttonNoiseCancellation.setTitle(Digital noise reduction)");
    const long devices = log.indexOf("textDevices.setStringValue(Tavio USB audio device(s) attached: 1)");
    const long shown = log.indexOf("buttonEQEnabled.setHidden(0)");
    const long dependent = log.indexOf("buttonLumoraAggressiveRender.setEnabled(1)");
    const long boxes = log.indexOf("buttonNoiseCancellation.setState(1)");
    const long sliders = log.indexOf("sliderEQ_0.setFloatValue(");
    const long popup = log.indexOf("popupPresets.removeAllItems");
    const long enable = log.indexOf("popupPresets.setEnabled(");
    const long tooltips = log.indexOf("sliderEQ_0.setToolTip(0.0 dB)");
    const long label = log.indexOf("textPresetName.setStringValue(Flat)");
    const long version = log.indexOf("textVersion.setStringValue(Version: 2.1.7ub)");
    const long copyright = log.indexOf("textCopyright.setStringValue(Copyright 2026 Tavio)");
    // The pushes come after the whole view is filled in, switches first and bands last.
    const long switches = log.indexOf("set(" + std::to_string(plugin) + ",Lumora=true)");
    const long bands = log.indexOf("set(" + std::to_string(plugin) + ",EQ0=0)");
    // Listed in the required order; to move a step in the load, move its entry here too.
    const long order[] = {titleCapture, titles, devices, shown, dependent, boxes, sliders, popup,
                          enable, tooltips, label, version, copyright, switches, bands};
    for (size_t i = 0; i < std::size(order); ++i) {
        SCOPED_TRACE(i);
        // A missing event has a negative index. It needs its own check because a negative value
        // would pass the ordering test against the next entry.
        EXPECT_GE(order[i], 0);
        if (i > 0) {
            EXPECT_LT(order[i - 1], order[i]);
        }
    }
    EXPECT_EQ(view.buttonNoiseCancellation->title, "Digital noise reduction");
    EXPECT_EQ(view.buttonNoiseCancellationRender->title, "Digital noise reduction");
    EXPECT_EQ(pane->versionMajor, 2);
    EXPECT_EQ(pane->versionMinor, 1);
    EXPECT_EQ(pane->versionBuild, 7);
    // A full push names each switch, also those that are off, and sends the bands even while
    // EQEnabled is false. A plug-in therefore receives the complete state at load.
    const std::vector<std::string> want = {
        "Lumora=true", "LumoraAggressive=false", "ANC=false", "Vextor2=false", "Vextor3=false",
        "LumoraRender=true", "LumoraAggressiveRender=false", "EQEnabled=false",
        "EQ0=0", "EQ1=0", "EQ2=0", "EQ3=0", "EQ4=0", "EQ5=0", "EQ6=0", "EQ7=0", "EQ8=0", "EQ9=0"};
    EXPECT_EQ(registry->setsOn(plugin), want);
    // A dependent box is enabled by its base switch: both noise reductions were loaded on, beam
    // forming off.
    EXPECT_TRUE(view.buttonLumoraAggressive->enabled);
    EXPECT_TRUE(view.buttonLumoraAggressiveRender->enabled);
    EXPECT_FALSE(view.buttonBeamFormingAggressive->enabled);
}

TEST_F(PaneTest, VersionTextsFromTheBundle) {
    // The label keeps the version string unchanged, while each dotted part is read as a number
    // with leading spaces and a sign allowed. Thus " 4.-1.+2" gives 4, -1 and 2, and its leading
    // space shows as a double space in the label. A part that is missing or does not start as a
    // number counts as 0, so beta.5 gives 0 and 5.
    const struct { const char* name; std::optional<std::string> version, copyright; int major, minor, build;
                   const char* versionText; } cases[] = {
        {"two parts", "3.2", "(c) T", 3, 2, 0, "Version: 3.2ub"},
        {"three parts", "1.10.25", std::nullopt, 1, 10, 25, "Version: 1.10.25ub"},
        {"one part", "7", "(c) T", 7, 0, 0, "Version: 7ub"},
        {"spaces and sign", " 4.-1.+2", "(c) T", 4, -1, 2, "Version:  4.-1.+2ub"},
        {"no digits", "beta.5", "(c) T", 0, 5, 0, "Version: beta.5ub"},
        {"no version", std::nullopt, "(c) T", 0, 0, 0, "as built"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own log, host, view and pane, so no text is carried over from the
        // case before. The pane is declared after the host and view and is therefore destroyed
        // before them.
        EventLog l;
        FakePaneHost h(l);
        FakeView v(l);
        // A marker text: finding it unchanged later proves that the label was not written, not
        // even with an empty string.
        v.textVersion->text = "as built";
        v.textCopyright->text = "as built";
        auto bundle = std::make_shared<FakeBundle>();
        if (c.version) bundle->info["CFBundleVersion"] = *c.version;
        if (c.copyright) bundle->localized["NSHumanReadableCopyright"] = *c.copyright;
        h.bundles[kPaneBundleIdentifier] = bundle;
        TavioEffectsPref p(h, loader);
        p.setSettingsFolder(folder.path);
        v.connect(p);
        p.mainViewDidLoad();
        EXPECT_EQ(p.versionMajor, c.major);
        EXPECT_EQ(p.versionMinor, c.minor);
        EXPECT_EQ(p.versionBuild, c.build);
        EXPECT_EQ(v.textVersion->text, c.versionText);
        EXPECT_EQ(v.textCopyright->text, c.copyright ? *c.copyright : "as built");
    }
}

TEST_F(PaneTest, WithoutTheBundleTextsStayAndVersionIsZero) {
    view.textVersion->text = "as built";
    pane->mainViewDidLoad();
    // The bundle is looked up once, and its absence does not stop the load.
    EXPECT_EQ(log.matching("bundle(").size(), 1u);
    EXPECT_EQ(view.textVersion->text, "as built");
    EXPECT_EQ(pane->versionMajor, 0);
    EXPECT_EQ(pane->versionMinor, 0);
    EXPECT_EQ(pane->versionBuild, 0);
}

TEST_F(PaneTest, TeardownReleasesOutletsTimerAndPluginList) {
    addPlugin();
    addPlugin();
    pane->mainViewDidLoad();
    pane->willSelect();
    EXPECT_EQ(g_iNumPlugins, 2);
    // A count above one shows that the pane shares the outlet. Without this check, the count of
    // one after teardown would prove nothing.
    EXPECT_GT(view.buttonANC.use_count(), 1);
    EXPECT_GT(view.sliders[9].use_count(), 1);
    // Destroys the pane early, while host and view are still there to be inspected. The fixture's
    // own reset then finds an empty pointer and does nothing.
    pane.reset();
    // The plug-in count is a global that outlives the pane, so teardown has to bring it back to
    // zero.
    EXPECT_EQ(g_iNumPlugins, 0);
    EXPECT_EQ(view.buttonANC.use_count(), 1);
    EXPECT_EQ(view.sliders[9].use_count(), 1);
    EXPECT_EQ(view.bandLabels[0].use_count(), 1);
    EXPECT_EQ(view.tabSpeakers.use_count(), 1);
    EXPECT_EQ(host.validTimers(), 0);
    // Ticking the host afterwards must fire nothing, as a timer still running would call into the
    // destroyed pane.
    EXPECT_EQ(host.tick(), 0);
}

}  // namespace
}  // namespace tavio::test
