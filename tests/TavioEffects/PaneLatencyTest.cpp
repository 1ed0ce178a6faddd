// The pane's capture latency switches: kept in their own small file beside the settings file (the
// 112-byte file is left as it is), sent as "LowLatency" and "ConstantLatency" to every plug-in
// object, and, while on, to every object at load and to objects listed later.
#include "PaneFixture.h"

#include <algorithm>

namespace tavio::test {
namespace {

bool Has(const std::vector<std::string>& sent, const std::string& what) {
    return std::find(sent.begin(), sent.end(), what) != sent.end();
}

bool SentLatency(const std::vector<std::string>& sent) {
    return std::any_of(sent.begin(), sent.end(), [](const std::string& s) { return s.find("Latency=") != std::string::npos; });
}

TEST_F(PaneTest, LatencySwitchesAreSentAndKeptInTheirOwnFile) {
    std::vector<uint8_t> file(112, 0);
    PutWordAt(file, 0, 1);   // noise reduction on
    writeSettings(file);
    const uint64_t a = addPlugin(), b = addPlugin();
    pane->mainViewDidLoad();
    // Off, as every object starts: nothing is sent at load; the dependent box waits.
    EXPECT_FALSE(SentLatency(registry->setsOn(a)));
    EXPECT_EQ(view.buttonLowLatency->currentState(), kOffState);
    EXPECT_FALSE(view.buttonConstantLatency->enabled);
    const std::vector<uint8_t> before = settingsBytes();

    registry->sets.clear();
    view.buttonLowLatency->click();
    for (uint64_t p : {a, b}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(registry->setsOn(p), (std::vector<std::string>{"LowLatency=true", "ConstantLatency=false"}));
    }
    EXPECT_TRUE(view.buttonConstantLatency->enabled);
    EXPECT_EQ(ReadLatencyPrefs(pane->latencyFilePath()), (LatencyPrefs{true, false}));

    view.buttonConstantLatency->click();
    EXPECT_TRUE(Has(registry->setsOn(a), "ConstantLatency=true"));
    EXPECT_EQ(ReadLatencyPrefs(pane->latencyFilePath()), (LatencyPrefs{true, true}));
    EXPECT_EQ(settingsBytes(), before);   // the settings file's layout and content stay

    // Switching low latency off keeps the constant setting stored but sends both.
    registry->sets.clear();
    view.buttonLowLatency->click();
    EXPECT_EQ(registry->setsOn(b), (std::vector<std::string>{"LowLatency=false", "ConstantLatency=true"}));
    EXPECT_FALSE(view.buttonConstantLatency->enabled);
    EXPECT_EQ(ReadLatencyPrefs(pane->latencyFilePath()), (LatencyPrefs{false, true}));
}

TEST_F(PaneTest, StoredLatencyIsSentAtLoadAndToObjectsListedLater) {
    std::filesystem::create_directories(pane->settingsFolder());
    ASSERT_TRUE(WriteLatencyPrefs(pane->settingsFolder(), pane->latencyFilePath(), {true, true}));
    const uint64_t a = addPlugin();
    pane->mainViewDidLoad();
    EXPECT_TRUE(Has(registry->setsOn(a), "LowLatency=true"));
    EXPECT_TRUE(Has(registry->setsOn(a), "ConstantLatency=true"));
    EXPECT_EQ(view.buttonLowLatency->currentState(), kOnState);
    EXPECT_EQ(view.buttonConstantLatency->currentState(), kOnState);
    EXPECT_TRUE(view.buttonConstantLatency->enabled);

    const uint64_t later = addPlugin();
    pane->deviceTimer();
    EXPECT_TRUE(Has(registry->setsOn(later), "LowLatency=true"));
    EXPECT_TRUE(Has(registry->setsOn(later), "ConstantLatency=true"));
}

TEST(LatencyPrefsFile, ReadsOnlyWhatItWrites) {
    TempFolder folder;
    const std::string path = folder.path + "/" + kLatencyFileName;
    EXPECT_EQ(ReadLatencyPrefs(path), LatencyPrefs{});   // no file: both off
    for (const LatencyPrefs p : {LatencyPrefs{true, false}, LatencyPrefs{false, true}, LatencyPrefs{}}) {
        ASSERT_TRUE(WriteLatencyPrefs(folder.path, path, p));
        EXPECT_EQ(ReadLatencyPrefs(path), p);
    }
    WriteFileBytes(path, {'l', 'o', 'w', 'L', 'a', 't', 'e', 'n', 'c', 'y', '=', 'y', 'e', 's', '\n'});
    EXPECT_EQ(ReadLatencyPrefs(path), LatencyPrefs{});   // another value reads as off
}

}  // namespace
}  // namespace tavio::test
