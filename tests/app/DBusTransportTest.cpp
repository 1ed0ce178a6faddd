// The window talking to the plug-in objects through the D-Bus transport, as the app does at
// start-up: this process exports its registry on a private session bus, the pane reaches it
// only through the bus.
#include "AppFixture.h"

#include "PlatformDBus/PrivateBus.h"
#include "TavioEffects/EQPresets.h"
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

TEST_F(AppOverDBus, WithoutTheHostNoDeviceIsCounted) {
    service.reset();  // the host leaves the bus
    app->load();
    EXPECT_EQ(window().textDevices->text().toStdString(), "Tavio USB audio device(s) attached: 0");
    ClickIndicator(window().buttonANC);  // still updates the settings file
    EXPECT_EQ(WordAt(settingsBytes(), 72), 1);
}

}  // namespace
}  // namespace tavio::test
