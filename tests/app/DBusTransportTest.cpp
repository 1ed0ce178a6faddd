// The window talking to the plug-in objects through the D-Bus transport, as the app does at
// start-up: this process exports its registry on a private session bus, the pane reaches it
// only through the bus, and follows the bus's change signals.
#include "AppFixture.h"

#include "PlatformDBus/PrivateBus.h"
#include "settings/EQPresets.h"
#include "platform/dbus/DBusRegistry.h"

namespace tavio::test {
namespace {

class AppOverDBus : public AppTest {
protected:
    static void SetUpTestSuite() {
        s_bus = new testutil::PrivateBus;
        s_bus->SetUp();
    }
    static void TearDownTestSuite() {
        s_bus->TearDown();
        delete s_bus;
        s_bus = nullptr;
    }

    AppOverDBus() {
        service = std::make_unique<DBusRegistryService>(DBusBus::Session);
        service->sync();
        EXPECT_STREQ(qt::DefaultRegistryTransport(), "dbus");
        EXPECT_TRUE(qt::SelectRegistryTransport(qt::DefaultRegistryTransport()));
    }
    ~AppOverDBus() override {
        app.reset();
        SetRegistryTransport(MakeInProcessRegistryTransport());
        service.reset();
    }

    static testutil::PrivateBus* s_bus;
    std::unique_ptr<DBusRegistryService> service;
};

testutil::PrivateBus* AppOverDBus::s_bus = nullptr;

TEST_F(AppOverDBus, ClicksAndPresetsReachThePluginsOverTheBus) {
    app->load();
    qt::PaneWindow& w = window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_EQ(w.textDevices->text().toStdString(), "Tavio USB audio device(s) attached: 2");
    for (const IORegistryEntry* p : plugins) {
        EXPECT_EQ(PublishedSwitch(p, "Lumora"), 1);  // the defaults, sent at load
        EXPECT_EQ(PublishedSwitch(p, "ANC"), 0);
        EXPECT_EQ(PublishedBand(p, 0), 0);
    }

    ClickIndicator(w.buttonANC);
    for (const IORegistryEntry* p : plugins) EXPECT_EQ(PublishedSwitch(p, "ANC"), 1);
    w.tabView->setCurrentWidget(w.tabSpeakers);
    QApplication::processEvents();
    ClickIndicator(w.buttonEQEnabled);
    ChooseItem(w.popupPresets, 12);  // "Loudness": 60 40 0 0 -20 0 -15 -50 45 10
    const int loudness[kNumEQBands] = {60, 40, 0, 0, -20, 0, -15, -50, 45, 10};
    for (const IORegistryEntry* p : plugins) {
        EXPECT_EQ(PublishedSwitch(p, "EQEnabled"), 1);
        for (int n = 0; n < kNumEQBands; ++n) EXPECT_EQ(PublishedBand(p, n), loudness[n]) << n;
    }
    EXPECT_EQ(w.textPresetName->text().toStdString(), "Loudness");

    // A device attached later is found by the next walk over the bus.
    addPlugin();
    service->sync();
    EXPECT_TRUE(app->pane().findPlugin());
    EXPECT_EQ(w.textDevices->text().toStdString(), "Tavio USB audio device(s) attached: 3");
}

// Requests sent by another client of the bus, one key to each object.
void SetElsewhere(const std::vector<uint64_t>& entries, CFStringRef key, CFTypeRef value) {
    const std::shared_ptr<RegistryTransport> other = MakeDBusRegistryTransport(DBusBus::Session);
    CFMutableDictionaryRef request =
        CFDictionaryCreateMutable(kCFAllocatorDefault, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(request, key, value);
    for (const uint64_t id : entries) EXPECT_EQ(other->setProperties(id, request), kIOReturnSuccess);
    CFRelease(request);
}

TEST_F(AppOverDBus, TheWindowFollowsChangesMadeElsewhereAndFeedsDevicesThatArrive) {
    app->load();
    qt::PaneWindow& w = window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    ASSERT_TRUE(app->follower().following());
    ClickIndicator(w.buttonANC);
    w.tabView->setCurrentWidget(w.tabSpeakers);
    QApplication::processEvents();
    ClickIndicator(w.buttonEQEnabled);
    ChooseItem(w.popupPresets, 12);  // "Loudness"
    const int loudness[kNumEQBands] = {60, 40, 0, 0, -20, 0, -15, -50, 45, 10};

    // Another client turns capture noise reduction off and moves band 3 on every device.
    const std::vector<uint64_t> both = {plugins[0]->getRegistryEntryID(), plugins[1]->getRegistryEntryID()};
    SetElsewhere(both, CFSTR("Lumora"), kCFBooleanFalse);
    const long band3 = -35;
    CFNumberRef n = CFNumberCreate(kCFAllocatorDefault, kCFNumberNSIntegerType, &band3);
    SetElsewhere(both, CFSTR("EQ3"), n);
    CFRelease(n);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !w.buttonNoiseCancellation->isChecked() && w.sliders[3]->value() == -35; },
                                5000));
    EXPECT_FALSE(w.buttonLumoraAggressive->isEnabled());
    EXPECT_EQ(w.sliders[3]->toolTip().toStdString(), "-3.5 dB");
    EXPECT_EQ(w.textPresetName->text().toStdString(), "Manual");
    std::vector<uint8_t> file = settingsBytes();
    ASSERT_EQ(file.size(), 112u);
    EXPECT_EQ(WordAt(file, 0), 0);
    EXPECT_EQ(WordAt(file, 72), 1);  // ANC as the window set it
    EXPECT_EQ(WordAt(file, 32 + 4 * 3), -35);

    // One device set apart: the window keeps what the other still has, and the file stays.
    SetElsewhere({both[0]}, CFSTR("ANC"), kCFBooleanFalse);
    QTest::qWait(3 * qt::RegistryFollower::kSettleMs);
    EXPECT_TRUE(w.buttonANC->isChecked());
    EXPECT_EQ(PublishedSwitch(plugins[0], "ANC"), 0);
    EXPECT_EQ(PublishedSwitch(plugins[1], "ANC"), 1);
    EXPECT_EQ(settingsBytes(), file);
    SetElsewhere({both[0]}, CFSTR("ANC"), kCFBooleanTrue);

    // A device plugged in while the window is open takes the window's settings.
    const IORegistryEntry* arriving = addPlugin();
    ASSERT_EQ(PublishedSwitch(arriving, "Lumora"), 1);  // its defaults
    service->sync();
    EXPECT_TRUE(QTest::qWaitFor([&] { return PublishedSwitch(arriving, "Lumora") == 0; }, 5000));
    EXPECT_EQ(PublishedSwitch(arriving, "ANC"), 1);
    EXPECT_EQ(PublishedSwitch(arriving, "EQEnabled"), 1);
    for (int b = 0; b < kNumEQBands; ++b) EXPECT_EQ(PublishedBand(arriving, b), b == 3 ? -35 : loudness[b]) << b;
    // Its own defaults, seen before the window's settings reached it, never show in the window.
    QTest::qWait(3 * qt::RegistryFollower::kSettleMs);
    EXPECT_FALSE(w.buttonNoiseCancellation->isChecked());
    EXPECT_EQ(w.textDevices->text().toStdString(), "Tavio USB audio device(s) attached: 3");
    EXPECT_EQ(settingsBytes(), file);
}

TEST_F(AppOverDBus, WithoutTheHostNoDeviceIsCounted) {
    service.reset();  // the host leaves the bus
    app->load();
    EXPECT_EQ(window().textDevices->text().toStdString(), "Tavio USB audio device(s) attached: 0");
    ClickIndicator(window().buttonANC);  // still updates the settings file
    EXPECT_EQ(WordAt(settingsBytes(), 72), 1);
}

}  // namespace
}  // namespace tavio::test
