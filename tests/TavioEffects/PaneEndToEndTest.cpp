// End to end in process: real plug-in objects registered in this process's registry, the pane
// finding them through the user-side registry calls, and every request recorded where the
// plug-in receives it.
#include "FakePaneHost.h"
#include "PaneFixture.h"
#include "KorvaneUSBAudioPlugin/KorvaneUSBAudioPlugin.h"
#include "platform/IORegistry.h"

namespace tavio::test {
namespace {

// The plug-in class with its request handler recorded: every key and value it is handed, in
// order, then the plug-in's own handling.
class com_Korvane_test_RecordingPlugin : public com_Korvane_driver_TavioUSBAudioPlugin {
    OSDeclareDefaultStructors(com_Korvane_test_RecordingPlugin)
public:
    com_Korvane_test_RecordingPlugin() = default;
    // Records first and then returns the base class's result, so the object still stores and
    // publishes its settings like a plain plug-in. The number is read as unsigned 32 bits and cast
    // back to get its sign: 4294967271 becomes "=-25".
    IOReturn setProperties(OSObject* properties) override {
        if (auto* dict = safeMetaCast<OSDictionary>(properties)) {
            dict->forEach([this](const char* key, OSObject* value) {
                std::string kv = key;
                if (auto* b = safeMetaCast<OSBoolean>(value)) kv += b->isTrue() ? "=true" : "=false";
                else if (auto* n = safeMetaCast<OSNumber>(value))
                    kv += "=" + std::to_string(static_cast<int32_t>(n->unsigned32BitValue()));
                else kv += "=?";
                requests.push_back(kv);
            });
        } else {
            requests.push_back("<not a dictionary>");
        }
        return com_Korvane_driver_TavioUSBAudioPlugin::setProperties(properties);
    }
    std::vector<std::string> requests;

protected:
    // Protected, so the fixture cannot delete an object directly and ends it with terminate and
    // release.
    ~com_Korvane_test_RecordingPlugin() override = default;
};
// Naming the real plug-in as superclass puts it in this class's chain, which is how the pane comes
// to list the recording objects.
OSDefineMetaClassAndStructors(com_Korvane_test_RecordingPlugin, com_Korvane_driver_TavioUSBAudioPlugin)

class PaneEndToEnd : public ::testing::Test {
protected:
    // The in-process transport is installed before the pane exists, so its walks see the objects
    // created here. The socket path names a file in the temporary folder that no test creates,
    // which keeps requests from reaching a daemon.
    PaneEndToEnd() : host(log), view(log), loader(queue) {
        SetRegistryTransport(MakeInProcessRegistryTransport());
        com_Korvane_driver_TavioUSBAudioPlugin::setDaemonSocketPath(folder.path + "/no-daemon.socket");
        // The loop variable is a reference to the array element, so the assignment fills plugins
        // itself.
        for (auto*& p : plugins) {
            p = new com_Korvane_test_RecordingPlugin();
            EXPECT_EQ(p->pluginInit(nullptr, com_Korvane_driver_TavioUSBAudioPlugin::supportedVendorID(), 1),
                      kIOReturnSuccess);
        }
        // A plain plug-in object too, seen through its published properties only.
        plain = new com_Korvane_driver_TavioUSBAudioPlugin();
        EXPECT_EQ(plain->pluginInit(nullptr, com_Korvane_driver_TavioUSBAudioPlugin::supportedVendorID(), 2),
                  kIOReturnSuccess);
        pane = std::make_unique<TavioEffectsPref>(host, loader);
        // This subfolder is not created here, so a test starts without a settings file unless it
        // writes one.
        pane->setSettingsFolder(folder.path + "/tavio");
        view.connect(*pane);
    }
    // The pane goes first, while the controls, the host and the plug-ins it may refer to still
    // exist. The socket path is static state shared by all plug-in objects, so it is put back for
    // later tests. After the unplugging test plugins[1] is stopped and terminated a second time
    // here, so both calls have to accept a repeat.
    ~PaneEndToEnd() override {
        pane.reset();
        for (auto* p : plugins) { p->pluginStop(); p->terminate(); p->release(); }
        plain->pluginStop();
        plain->terminate();
        plain->release();
        com_Korvane_driver_TavioUSBAudioPlugin::setDaemonSocketPath(kTavioDaemonSocketPath);
    }

    // What an object publishes for a switch key (-1 when absent or not a boolean).
    static int PublishedSwitch(const IORegistryEntry* e, const char* key) {
        // A missing key gives -1, which equals neither 0 nor 1, so it fails the comparison instead
        // of passing as "off".
        auto* b = safeMetaCast<OSBoolean>(e->getProperty(key));
        return b ? (b->isTrue() ? 1 : 0) : -1;
    }
    static std::optional<int32_t> PublishedBand(const IORegistryEntry* e, int n) {
        const std::string key = "EQ" + std::to_string(n);
        auto* num = safeMetaCast<OSNumber>(e->getProperty(key.c_str()));
        // An empty optional is unequal to every number, so a band that was not published fails the
        // check too.
        if (!num) return std::nullopt;
        return static_cast<int32_t>(num->unsigned32BitValue());
    }
    // Every plug-in object's published settings equal the pane's flags and band gains.
    void expectPublishedEqualsPane() {
        // The plain object has no request list, so its published properties are the only sign that
        // the pane reached it.
        std::vector<const IORegistryEntry*> all(plugins, plugins + 2);
        all.push_back(plain);
        for (const IORegistryEntry* e : all) {
            SCOPED_TRACE(e->getRegistryEntryID());
            EXPECT_EQ(PublishedSwitch(e, "ANC"), pane->bANC);
            EXPECT_EQ(PublishedSwitch(e, "Lumora"), pane->bLumora);
            EXPECT_EQ(PublishedSwitch(e, "LumoraAggressive"), pane->bLumoraAggressive);
            EXPECT_EQ(PublishedSwitch(e, "Vextor2"), pane->bVextor2);
            EXPECT_EQ(PublishedSwitch(e, "Vextor3"), pane->bVextor3);
            EXPECT_EQ(PublishedSwitch(e, "LumoraRender"), pane->bLumoraRender);
            EXPECT_EQ(PublishedSwitch(e, "LumoraAggressiveRender"), pane->bLumoraAggressiveRender);
            EXPECT_EQ(PublishedSwitch(e, "EQEnabled"), pane->bEQEnabled);
            EXPECT_EQ(PublishedSwitch(e, "Quellix"), 0);  // not the pane's
            for (int n = 0; n < 10; ++n) {
                EXPECT_EQ(PublishedBand(e, n), pane->FilterPrefs.iEQValues[n]) << "band " << n;
                // The second comparison ties the published gain to the slider's position, so the
                // view cannot drift from the pane's stored values unnoticed.
                EXPECT_EQ(PublishedBand(e, n), BandGainFromSlider(view.sliders[n]->value)) << "band " << n;
            }
        }
    }
    // Empties the recorded requests only; the properties the objects publish stay as they are.
    void clearRequests() {
        for (auto* p : plugins) p->requests.clear();
    }

    // Members are built in this order: the log before the host and view that keep references to
    // it, and the queue before the loader that is given it.
    TempFolder folder;
    EventLog log;
    FakePaneHost host;
    FakeView view;
    MainThreadQueue queue;
    PosixHttpLoader loader;
    com_Korvane_test_RecordingPlugin* plugins[2] = {};
    com_Korvane_driver_TavioUSBAudioPlugin* plain = nullptr;
    std::unique_ptr<TavioEffectsPref> pane;
};

// Follows a saved file through loading, the registry and into the plug-ins. The test stores ten
// gains but no preset name, yet expects "Loudness" to be shown.
TEST_F(PaneEndToEnd, LoadFindsThePluginsAndEveryOnePublishesThePaneSettings) {
    // A saved file: ANC and aggressive beamforming on, the "Loudness" bands (one of them negative).
    std::vector<uint8_t> file(112, 0);
    // As the expected requests show, the words at 0, 12, 28 and 72 are Lumora, Vextor3, EQEnabled
    // and ANC.
    PutWordAt(file, 0, 1);
    PutWordAt(file, 12, 1);
    PutWordAt(file, 28, 1);
    PutWordAt(file, 72, 1);
    const long* loudness = g_EQPresets[11];
    // Band n sits at 32 + 4n, so band 0 is at 32 and band 9 at 68, just before the ANC word at 72.
    for (size_t n = 0; n < 10; ++n) PutWordAt(file, 32 + 4 * n, static_cast<int32_t>(loudness[n]));
    // The folder must exist before the file can be written into it.
    std::filesystem::create_directories(pane->settingsFolder());
    WriteFileBytes(pane->settingsFilePath(), file);

    pane->mainViewDidLoad();
    // Two recording objects and the plain one make 3.
    EXPECT_EQ(view.textDevices->text, "Tavio USB audio device(s) attached: 3");
    EXPECT_EQ(view.textPresetName->text, "Loudness");
    // The vectors are compared whole, so the order counts as well: eight switches, then the ten
    // bands from EQ0 to EQ9.
    std::vector<std::string> want = {"Lumora=true",       "LumoraAggressive=false", "ANC=true",
                                     "Vextor2=false",     "Vextor3=true",           "LumoraRender=false",
                                     "LumoraAggressiveRender=false", "EQEnabled=true"};
    for (int n = 0; n < 10; ++n) want.push_back("EQ" + std::to_string(n) + "=" + std::to_string(loudness[n]));
    for (auto* p : plugins) EXPECT_EQ(p->requests, want);
    expectPublishedEqualsPane();
    EXPECT_EQ(ReadFileBytes(pane->settingsFilePath()), file);  // loading never writes
}

// One row of the click table. The box is a pointer to a FakeView member, so the row names a
// control without needing a view object; requests must match exactly and in order.
struct ClickCase {
    const char* name;
    std::shared_ptr<FakeButton> FakeView::*box;
    std::vector<std::string> requests;
    std::vector<std::pair<size_t, int32_t>> fileWords;  // (offset, value) after the click
};

// Each click starts from the state the previous one left, so moving or adding a row changes what
// later rows must expect. The first aggressive click sends one key because noise reduction is
// already on; once both are off, the same click has to send Lumora as well.
TEST_F(PaneEndToEnd, EachClickSendsExactlyItsKeysAndWritesTheFile) {
    pane->mainViewDidLoad();  // no file: defaults
    expectPublishedEqualsPane();
    using V = FakeView;
    // A sequence of clicks from the defaults (capture noise reduction on, the rest off).
    const ClickCase clicks[] = {
        {"ANC on", &V::buttonANC, {"ANC=true"}, {{72, 1}}},
        {"capture aggressive on", &V::buttonLumoraAggressive, {"LumoraAggressive=true"}, {{0, 1}, {4, 1}}},
        {"capture noise reduction off", &V::buttonNoiseCancellation, {"Lumora=false", "LumoraAggressive=false"},
         {{0, 0}, {4, 0}}},
        {"capture aggressive on again", &V::buttonLumoraAggressive, {"Lumora=true", "LumoraAggressive=true"},
         {{0, 1}, {4, 1}}},
        {"beamforming on", &V::buttonBeamForming, {"Vextor2=true", "Vextor3=false"}, {{8, 1}, {12, 0}}},
        {"beamforming aggressive on", &V::buttonBeamFormingAggressive, {"Vextor2=false", "Vextor3=true"},
         {{8, 0}, {12, 1}}},
        {"beamforming aggressive off", &V::buttonBeamFormingAggressive, {"Vextor2=true", "Vextor3=false"},
         {{8, 1}, {12, 0}}},
        {"beamforming off", &V::buttonBeamForming, {"Vextor2=false", "Vextor3=false"}, {{8, 0}, {12, 0}}},
        {"render aggressive on", &V::buttonLumoraAggressiveRender, {"LumoraRender=true", "LumoraAggressiveRender=true"},
         {{20, 1}, {24, 1}}},
        {"render noise reduction off", &V::buttonNoiseCancellationRender,
         {"LumoraRender=false", "LumoraAggressiveRender=false"}, {{20, 0}, {24, 0}}},
        {"render noise reduction on", &V::buttonNoiseCancellationRender, {"LumoraRender=true"}, {{20, 1}, {24, 0}}},
        {"equalizer on", &V::buttonEQEnabled, {"EQEnabled=true"}, {{28, 1}}},
        {"ANC off", &V::buttonANC, {"ANC=false"}, {{72, 0}}},
    };
    for (const auto& c : clicks) {
        SCOPED_TRACE(c.name);
        clearRequests();
        // Read before the click, so the expected file is the old one with only the row's words
        // replaced.
        const auto before = ReadFileBytes(pane->settingsFilePath());
        (view.*c.box)->click();
        for (auto* p : plugins) EXPECT_EQ(p->requests, c.requests);
        const auto bytes = ReadFileBytes(pane->settingsFilePath());
        ASSERT_EQ(bytes.size(), 112u);
        // Before the first click there is no file, so the expected content starts as 112 zero
        // bytes, and word 0 is set because capture noise reduction is on by default.
        std::vector<uint8_t> want = before.empty() ? std::vector<uint8_t>(112, 0) : before;
        if (before.empty()) PutWordAt(want, 0, 1);  // the first write carries the default
        for (const auto& [offset, value] : c.fileWords) PutWordAt(want, offset, value);
        // Comparing the whole file also catches a change to a word the row does not name.
        EXPECT_EQ(bytes, want);
        expectPublishedEqualsPane();
    }

    // The equalizer: a preset, then one slider.
    clearRequests();
    // Item 3 of the pop-up stands for g_EQPresets[2], one lower than its position. Only the ten
    // band requests are expected, with no switch among them.
    view.popupPresets->choose(3);  // "Bass Reducer"
    std::vector<std::string> bands;
    for (int n = 0; n < 10; ++n) bands.push_back("EQ" + std::to_string(n) + "=" + std::to_string(g_EQPresets[2][n]));
    for (auto* p : plugins) EXPECT_EQ(p->requests, bands);
    expectPublishedEqualsPane();
    clearRequests();
    // A position of -2.57 is expected as -25, so the gain is in tenths with the rest cut off
    // toward zero; rounding would give -26. Band 1 is stored at 32 + 4 = 36.
    view.sliders[1]->slide(-2.57f);
    for (auto* p : plugins) EXPECT_EQ(p->requests, std::vector<std::string>{"EQ1=-25"});
    EXPECT_EQ(WordAt(ReadFileBytes(pane->settingsFilePath()), 36), -25);
    EXPECT_EQ(view.textPresetName->text, "Manual");
    expectPublishedEqualsPane();
}

TEST_F(PaneEndToEnd, UnpluggedObjectIsDroppedAtTheNextTick) {
    pane->mainViewDidLoad();
    // Selecting the pane starts the timer; without it the tick below would fire nothing.
    pane->willSelect();
    plugins[1]->pluginStop();
    plugins[1]->terminate();
    host.tick();
    EXPECT_EQ(view.textDevices->text, "Tavio USB audio device(s) attached: 2");
    // Drops the requests from loading, so the lists show only where the click went.
    clearRequests();
    view.buttonANC->click();
    EXPECT_EQ(plugins[0]->requests, std::vector<std::string>{"ANC=true"});
    EXPECT_TRUE(plugins[1]->requests.empty());
    // Stops the timer while the pane and the host are both still there.
    pane->willUnselect();
}

}  // namespace
}  // namespace tavio::test
