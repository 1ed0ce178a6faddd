// Finding the plug-in objects in the registry, the device count and the discovery timer.
#include "PaneFixture.h"

namespace tavio::test {
namespace {

constexpr const char* kDevicesText = "Tavio USB audio device(s) attached: ";

class DiscoveryTest : public PaneTest {
protected:
    // How many times showFilters ran since the log was cleared (it shows buttonEQEnabled each time).
    size_t showFiltersRuns() const { return log.matching("buttonEQEnabled.setHidden(0)").size(); }
    // Uses an ANC request as a probe, since the pane's own list is not read directly: the
    // identifiers come back in the order the requests arrived. The record is emptied before and
    // after, so the probe leaves nothing in sets, though the event log keeps its lines.
    std::vector<uint64_t> listed() const {
        std::vector<uint64_t> out;
        registry->sets.clear();
        pane->updateProperties(kMaskANC);  // every listed plug-in receives "ANC"
        for (const auto& s : registry->sets) out.push_back(s.entry);
        registry->sets.clear();
        return out;
    }
};

// Five entries, of which two count. The others fail one condition each or both: no maker tag and a
// foreign class, the tag on a foreign class, or the right class under an untagged name.
TEST_F(DiscoveryTest, ListsPluginObjectsInRegistryOrderByMakerTagAndClass) {
    registry->addEntry({"IOUSBHostDevice", "IOService", "IORegistryEntry", "OSObject"});
    const uint64_t first = addPlugin();
    registry->addEntry({"com_Korvane_driver_Other", "IOService", "IORegistryEntry", "OSObject"});
    auto derived = FakeRegistryTransport::PluginChain();
    // A chain runs from the most derived class to the base, so a subclass name goes in at the
    // front.
    derived.insert(derived.begin(), "com_Korvane_driver_TavioUSBAudioPluginV2");
    const uint64_t second = registry->addEntry(derived);
    auto untagged = FakeRegistryTransport::PluginChain();
    untagged.insert(untagged.begin(), "VendorSubclass");  // derived, but no maker tag in its name
    registry->addEntry(untagged);

    pane->mainViewDidLoad();
    EXPECT_EQ(view.textDevices->text, std::string(kDevicesText) + "2");
    EXPECT_EQ(g_iNumPlugins, 2);
    EXPECT_EQ(listed(), (std::vector<uint64_t>{first, second}));
}

// The pane lists at most ten objects. The end iterator is exclusive, so ids[0] to ids[9] are
// expected and ids[10] is left out.
TEST_F(DiscoveryTest, TheEleventhPluginIsNotSeen) {
    std::vector<uint64_t> ids;
    for (int i = 0; i < 11; ++i) ids.push_back(addPlugin());
    pane->mainViewDidLoad();
    EXPECT_EQ(view.textDevices->text, std::string(kDevicesText) + "10");
    EXPECT_EQ(listed(), std::vector<uint64_t>(ids.begin(), ids.begin() + 10));
    EXPECT_TRUE(registry->setsOn(ids[10]).empty());
}

// The second of three entries is unreadable. The count is 1 and not 2, because the walk stops
// there instead of skipping to the third.
TEST_F(DiscoveryTest, UnreadableClassNameEndsTheWalkKeepingWhatWasListed) {
    const uint64_t a = addPlugin();
    const uint64_t broken = addPlugin();
    addPlugin();
    registry->classNameFails.insert(broken);
    pane->mainViewDidLoad();
    EXPECT_EQ(listed(), std::vector<uint64_t>{a});
    EXPECT_EQ(view.textDevices->text, std::string(kDevicesText) + "1");
}

TEST_F(DiscoveryTest, NoRegistryOrNoIteratorCountsZero) {
    addPlugin();
    // One switch is on in each pass, so each failure is seen alone. A plug-in is present
    // throughout, which means the zero comes from the failed walk and not from an empty registry.
    for (int variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant == 0 ? "no root" : "no iterator");
        registry->noRoot = variant == 0;
        registry->failIterator = variant == 1;
        EXPECT_FALSE(pane->findPlugin());
        EXPECT_EQ(view.textDevices->text, std::string(kDevicesText) + "0");
        EXPECT_TRUE(listed().empty());
    }
}

// With no entries the count is 0 from the start, so the refresh cannot come from a changed count;
// the first walk has to cause it by itself.
TEST_F(DiscoveryTest, FirstWalkAfterLoadRefreshesControlsEvenWithNoDevice) {
    std::vector<uint8_t> file(112, 0);
    PutWordAt(file, 0, 1);   // capture noise reduction on: its aggressive box enabled
    PutWordAt(file, 12, 1);  // aggressive beamforming: beamforming's aggressive box enabled
    writeSettings(file);
    // Starting from enabled, the last check passes only if loading disables this box, as render
    // noise reduction is off in the file.
    view.buttonLumoraAggressiveRender->enabled = true;
    pane->mainViewDidLoad();
    EXPECT_EQ(showFiltersRuns(), 1u);
    // Fake controls start hidden, so each of these checks needs a setHidden(false) from the pane.
    for (auto* c : std::initializer_list<FakeControl<Button>*>{view.buttonNoiseCancellation.get(), view.buttonANC.get(),
                                                              view.buttonEQEnabled.get(), view.buttonLumoraAggressiveRender.get()})
        EXPECT_FALSE(c->hidden) << c->name;
    for (auto& s : view.sliders) EXPECT_FALSE(s->hidden);
    for (auto& t : view.bandLabels) EXPECT_FALSE(t->hidden);
    EXPECT_FALSE(view.text12dB->hidden);
    EXPECT_FALSE(view.textn12dB->hidden);
    EXPECT_FALSE(view.popupPresets->hidden);
    EXPECT_TRUE(view.buttonLumoraAggressive->enabled);
    EXPECT_TRUE(view.buttonBeamFormingAggressive->enabled);
    EXPECT_FALSE(view.buttonLumoraAggressiveRender->enabled);
}

// The device text is written at every walk, but the controls are refreshed only when the count
// changes. The test counts both kinds of event to keep them apart.
TEST_F(DiscoveryTest, UnpluggingIsSeenWithinOneTimerTickAndRefreshesOnce) {
    const uint64_t only = addPlugin();
    pane->mainViewDidLoad();
    pane->willSelect();
    ASSERT_EQ(host.timers.size(), 1u);
    EXPECT_EQ(host.timers[0]->interval, 4.0);
    EXPECT_EQ(view.textDevices->text, std::string(kDevicesText) + "1");

    // Drops the events of loading and selecting, so the counts below cover the ticks alone.
    log.clear();
    EXPECT_EQ(host.tick(), 1);  // count unchanged: no refresh
    EXPECT_EQ(showFiltersRuns(), 0u);

    registry->removeEntry(only);
    EXPECT_EQ(host.tick(), 1);
    EXPECT_EQ(view.textDevices->text, std::string(kDevicesText) + "0");
    EXPECT_EQ(showFiltersRuns(), 1u);
    // Two more ticks at a steady count of 0 must not refresh again.
    host.tick();
    host.tick();
    EXPECT_EQ(showFiltersRuns(), 1u);
    // One tick before the removal, one after it and the two idle ones make 4.
    EXPECT_EQ(log.matching("textDevices.setStringValue").size(), 4u);  // written at every walk

    addPlugin();  // plugged in again: seen at the next tick
    host.tick();
    EXPECT_EQ(view.textDevices->text, std::string(kDevicesText) + "1");
    EXPECT_EQ(showFiltersRuns(), 2u);
}

TEST_F(DiscoveryTest, SelectStartsAndUnselectStopsTheTimer) {
    pane->mainViewDidLoad();
    pane->willUnselect();  // no timer: nothing happens
    // The prefix matches both scheduling and invalidating, so neither may have happened.
    EXPECT_TRUE(log.matching("timer.").empty());
    pane->willSelect();
    EXPECT_TRUE(pane->timerRunning());
    pane->willUnselect();
    EXPECT_FALSE(pane->timerRunning());
    EXPECT_EQ(host.validTimers(), 0);
    pane->willSelect();
    // The fake host keeps a timer valid until it is invalidated, even if the pane drops its
    // handle, so a forgotten first timer would make the count 2.
    pane->willSelect();  // shown twice without being hidden: still one timer
    EXPECT_EQ(host.validTimers(), 1);
    pane->willUnselect();
    EXPECT_EQ(host.validTimers(), 0);
}

}  // namespace
}  // namespace tavio::test
