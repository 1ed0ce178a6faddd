// The pane and the plug-in objects after load: objects that arrive take every setting, and
// changes made on the objects by another client come back into the pane, its controls and its
// settings file.
#include "PaneFixture.h"

#include <algorithm>
#include <filesystem>

namespace tavio::test {
namespace {

// Every key of the load's push to one object, in its order, with the values of `file`.
std::vector<std::string> FullPush(const std::vector<uint8_t>& file) {
    const auto sw = [&](const char* key, size_t offset) {
        return std::string(key) + ((file[offset] != 0) ? "=true" : "=false");
    };
    std::vector<std::string> out = {sw("Lumora", 0),      sw("LumoraAggressive", 4),        sw("ANC", 72),
                                    sw("Vextor2", 8),     sw("Vextor3", 12),                sw("LumoraRender", 20),
                                    sw("LumoraAggressiveRender", 24), sw("EQEnabled", 28)};
    for (int n = 0; n < 10; ++n) out.push_back("EQ" + std::to_string(n) + "=" + std::to_string(WordAt(file, 32 + 4 * n)));
    return out;
}

using Changes = TavioEffectsPref::RegistryChanges;
Changes Latest(uint64_t id) {
    Changes c;
    c.latestEntryID = id;
    return c;
}
Changes Arrived(uint64_t id) {
    Changes c;
    c.arrived = {id};
    return c;
}
Changes HostCame() {
    Changes c;
    c.hostChanged = true;
    return c;
}

class FollowTest : public PaneTest {
protected:
    // A settings file with some switches on, two bands set and reserved words the pane keeps.
    std::vector<uint8_t> savedFile() const {
        std::vector<uint8_t> file(112, 0);
        PutWordAt(file, 0, 1);         // Lumora
        PutWordAt(file, 72, 1);        // ANC
        PutWordAt(file, 28, 1);        // EQEnabled
        PutWordAt(file, 32 + 4 * 2, -35);
        PutWordAt(file, 32 + 4 * 9, 80);
        PutWordAt(file, 76, 0x5a5a);   // reserved
        return file;
    }
    bool fileExists() const { return std::filesystem::exists(settingsFile()); }
};

TEST_F(FollowTest, ObjectsArrivingAfterLoadTakeEverySettingTheOthersNothing) {
    const std::vector<uint8_t> file = savedFile();
    writeSettings(file);
    const uint64_t first = addPlugin();
    pane->mainViewDidLoad();
    pane->willSelect();
    std::vector<uint64_t> listed = {first};
    enum How { Signal, Timer, SameIdentifierAgain, HostChanged };
    const struct {
        const char* name;
        How how;
    } cases[] = {
        {"arrival signal", Signal},
        {"discovery timer", Timer},
        // A host started again may reuse its identifiers: the arrival is named.
        {"the same identifier arrives again", SameIdentifierAgain},
        {"the host came again", HostChanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        registry->sets.clear();
        std::vector<uint64_t> receiving;
        switch (c.how) {
            case Signal: {
                const uint64_t id = addPlugin();
                listed.push_back(id);
                receiving = {id};
                pane->registryChanged(Arrived(id));
                break;
            }
            case Timer:
                listed.push_back(addPlugin());
                receiving = {listed.back()};
                host.tick();
                break;
            case SameIdentifierAgain:
                receiving = {first};
                pane->registryChanged(Arrived(first));
                break;
            case HostChanged:
                receiving = listed;
                pane->registryChanged(HostCame());
                break;
        }
        for (const uint64_t id : listed) {
            const bool receives = std::find(receiving.begin(), receiving.end(), id) != receiving.end();
            EXPECT_EQ(registry->setsOn(id), receives ? FullPush(file) : std::vector<std::string>{}) << id;
        }
        const size_t sent = registry->sets.size();
        pane->registryChanged({});   // known now: nothing more
        host.tick();
        EXPECT_EQ(registry->sets.size(), sent);
    }
    EXPECT_EQ(settingsBytes(), file);   // nothing to follow: the file stays as it was
}

TEST_F(FollowTest, BeforeTheLoadSequenceChangesAreIgnored) {
    addPlugin();
    pane->registryChanged({});
    EXPECT_TRUE(registry->sets.empty());
    EXPECT_FALSE(fileExists());
}

TEST_F(FollowTest, ValuesEveryObjectAgreesOnComeIntoThePaneAndTheFile) {
    const std::vector<uint8_t> file = savedFile();
    writeSettings(file);
    const uint64_t a = addPlugin(), b = addPlugin();
    pane->mainViewDidLoad();
    ASSERT_EQ(view.buttonNoiseCancellation->currentState(), kOnState);
    ASSERT_TRUE(view.buttonLumoraAggressive->enabled);

    // Another client turns capture noise reduction and the equalizer off, aggressive
    // beamforming on and moves band 2, on both objects.
    for (const uint64_t id : {a, b}) {
        registry->published[id]["Lumora"] = false;
        registry->published[id]["EQEnabled"] = false;
        registry->published[id]["Vextor3"] = true;
        registry->published[id]["EQ2"] = int64_t{25};
    }
    registry->sets.clear();
    pane->registryChanged(Latest(b));

    EXPECT_EQ(pane->bLumora, 0);
    EXPECT_EQ(pane->bVextor3, 1);
    EXPECT_EQ(pane->bEQEnabled, 0);
    EXPECT_EQ(view.buttonNoiseCancellation->currentState(), kOffState);
    EXPECT_FALSE(view.buttonLumoraAggressive->enabled);
    EXPECT_EQ(view.buttonBeamForming->currentState(), kOnState);
    EXPECT_EQ(view.buttonBeamFormingAggressive->currentState(), kOnState);
    EXPECT_TRUE(view.buttonBeamFormingAggressive->enabled);
    EXPECT_EQ(view.buttonEQEnabled->currentState(), kOffState);
    EXPECT_FALSE(view.sliders[2]->enabled);   // the equalizer is off
    EXPECT_FLOAT_EQ(view.sliders[2]->value, 2.5f);
    EXPECT_EQ(view.sliders[2]->toolTip, "2.5 dB");
    EXPECT_EQ(view.textPresetName->text, "Manual");
    EXPECT_TRUE(registry->sets.empty());   // nothing is sent back

    std::vector<uint8_t> want = file;
    PutWordAt(want, 0, 0);
    PutWordAt(want, 12, 1);
    PutWordAt(want, 28, 0);
    PutWordAt(want, 32 + 4 * 2, 25);
    EXPECT_EQ(settingsBytes(), want);   // the reserved word and the other fields as read

    // The same state again changes nothing: the file is not written.
    std::filesystem::remove(settingsFile());
    pane->registryChanged(Latest(a));
    EXPECT_FALSE(fileExists());
    EXPECT_TRUE(registry->sets.empty());
}

TEST_F(FollowTest, WhileObjectsDisagreeThePaneKeepsAValueOneOfThemHas) {
    const uint64_t a = addPlugin(), b = addPlugin();
    pane->mainViewDidLoad();   // no file: Lumora on, every band 0
    registry->sets.clear();
    registry->published[a]["Lumora"] = false;   // one device set apart
    registry->published[a]["EQ4"] = int64_t{-20};
    registry->published[a]["EQ5"] = int64_t{-40};   // no object keeps the pane's 0 for band 5
    registry->published[b]["EQ5"] = int64_t{30};
    const struct {
        const char* name;
        uint64_t latest;
        float band5;   // what the pane then shows; Lumora and band 4 stay as the pane has them
    } cases[] = {
        {"a changed last", a, -4.0f},
        {"b changed last", b, 3.0f},
        {"source unknown: the first listed object", 0, -4.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pane->FilterPrefs.iEQValues[5] = 0;
        view.sliders[5]->value = 0.0f;
        pane->registryChanged(Latest(c.latest));
        EXPECT_EQ(pane->bLumora, 1);
        EXPECT_EQ(view.buttonNoiseCancellation->currentState(), kOnState);
        EXPECT_FLOAT_EQ(view.sliders[4]->value, 0.0f);
        EXPECT_FLOAT_EQ(view.sliders[5]->value, c.band5);
        const std::vector<uint8_t> file = settingsBytes();
        EXPECT_EQ(WordAt(file, 0), 1);
        EXPECT_EQ(WordAt(file, 32 + 4 * 4), 0);
        EXPECT_EQ(WordAt(file, 32 + 4 * 5), static_cast<int32_t>(c.band5 * 10.0f));
    }
    EXPECT_TRUE(registry->sets.empty());   // the device set apart stays apart
}

TEST_F(FollowTest, KeysNoObjectPublishesAndFlagsHeldInHighBytesStayAsTheyAre) {
    std::vector<uint8_t> file(112, 0);
    PutWordAt(file, 20, 256);   // render noise reduction: loads as off, kept as 256
    writeSettings(file);
    const uint64_t a = addPlugin();
    pane->mainViewDidLoad();
    registry->published[a].clear();   // an object that publishes nothing
    pane->registryChanged(Latest(a));
    EXPECT_EQ(settingsBytes(), file);
    registry->published[a]["LumoraRender"] = false;   // agrees with the pane: still nothing to write
    pane->registryChanged(Latest(a));
    EXPECT_EQ(settingsBytes(), file);
    registry->published[a]["LumoraRender"] = true;
    pane->registryChanged(Latest(a));
    EXPECT_EQ(WordAt(settingsBytes(), 20), 1);
    EXPECT_TRUE(view.buttonLumoraAggressiveRender->enabled);
}

}  // namespace
}  // namespace tavio::test
