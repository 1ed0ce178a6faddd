// The settings record and file, the flags loaded from it, and the order of the property pushes.
#include "PaneFixture.h"

#include <cstdlib>
#include <cstring>

namespace tavio::test {
namespace {

// The eight switch keys in the order a full push sends them to one plug-in object.
const std::vector<std::string> kAllSwitchKeys = {"Lumora", "LumoraAggressive", "ANC", "Vextor2", "Vextor3",
                                                 "LumoraRender", "LumoraAggressiveRender", "EQEnabled"};

// Cuts each string at its first equals sign; one without any is kept whole, because substr accepts
// npos as a length.
std::vector<std::string> Keys(const std::vector<std::string>& keyValues) {
    std::vector<std::string> out;
    for (const auto& kv : keyValues) out.push_back(kv.substr(0, kv.find('=')));
    return out;
}

TEST(FilterPrefsImage, EveryFieldAtItsOffsetLittleEndian) {
    tagFilterPrefs p;
    // Walking the record through one pointer relies on bLumora being its first member and on there
    // being no padding between the words.
    int32_t* words = &p.bLumora;  // 28 consecutive words
    // Each word differs from the others and has four different bytes, so a swapped field or byte
    // order shows up. The first is 0x81020304; flipping the top bit makes the values negative,
    // which tests the sign as well.
    for (int i = 0; i < 28; ++i) words[i] = static_cast<int32_t>(0x01020304u * static_cast<uint32_t>(i + 1) ^ 0x80000000u);
    const FilterPrefsImage image = EncodeFilterPrefs(p);
    const std::vector<uint8_t> bytes(image.begin(), image.end());
    const struct { const char* name; size_t offset; int32_t value; } fields[] = {
        {"bLumora", 0, p.bLumora},           {"bLumoraAggressive", 4, p.bLumoraAggressive},
        {"bVextor2", 8, p.bVextor2},         {"bVextor3", 12, p.bVextor3},
        {"bBeamForming", 16, p.bBeamForming}, {"bLumoraRender", 20, p.bLumoraRender},
        {"bLumoraAggressiveRender", 24, p.bLumoraAggressiveRender},
        {"bEQEnabled", 28, p.bEQEnabled},    {"iEQValues[0]", 32, p.iEQValues[0]},
        {"iEQValues[9]", 68, p.iEQValues[9]}, {"bANC", 72, p.bANC},
        {"reserved[0]", 76, p.reserved[0]},  {"reserved[8]", 108, p.reserved[8]},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(WordAt(bytes, f.offset), f.value);
        EXPECT_EQ(bytes[f.offset], static_cast<uint8_t>(static_cast<uint32_t>(f.value) & 0xff));  // low byte first
    }
    const tagFilterPrefs back = DecodeFilterPrefs(image);
    // The raw comparison covers the fields that the table above leaves out, such as the middle
    // bands and reserved words.
    EXPECT_EQ(0, std::memcmp(&back, &p, sizeof p));
}

TEST(SettingsFolder, DefaultFollowsXdgConfigHome) {
    const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
    // Copied into a string because the pointer from getenv may not survive the setenv calls below.
    // Afterwards the old pointer only tells whether the variable was set.
    const std::string savedXdg = oldXdg ? oldXdg : "";
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    setenv("HOME", "/home/someone", 1);
    const struct { const char* xdg; const char* want; } cases[] = {
        {"/custom/config", "/custom/config/tavio"},
        {nullptr, "/home/someone/.config/tavio"},
        {"relative/config", "/home/someone/.config/tavio"},  // a relative value is ignored
        {"", "/home/someone/.config/tavio"},
    };
    // A null xdg means the variable is removed, since setenv must not be given a null value. An
    // empty value has to behave like an unset one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
        if (c.xdg) setenv("XDG_CONFIG_HOME", c.xdg, 1); else unsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(DefaultSettingsFolder(), c.want);
    }
    // Puts back unset as unset rather than as empty. The loop uses EXPECT, so a mismatch there
    // does not skip this restoring step.
    if (oldXdg) setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
    if (oldHome) setenv("HOME", savedHome.c_str(), 1); else unsetenv("HOME");
}

// Loading files of several lengths: the bytes read fill the record from its start, the rest is zero.
struct FileCase {
    const char* name;
    int size;  // -1: no file
    bool wantOpened;
};
// GoogleTest prints a failing parameter through this operator; without it the struct would appear
// as raw bytes.
std::ostream& operator<<(std::ostream& os, const FileCase& c) { return os << c.name; }
class SettingsFileLength : public PaneTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(SettingsFileLength, LoadsTheBytesReadAndNeverWritesAtLoad) {
    const FileCase& c = GetParam();
    // Word i of the source holds 0x0101 * (i + 1) (low byte never zero): every flag reads as on.
    std::vector<uint8_t> source(200);
    // Word 0 is 0x0101 and word 49 is 0x3232, so each of the 50 words is distinct and a shifted
    // read is noticed.
    for (size_t i = 0; i < 50; ++i) PutWordAt(source, 4 * i, static_cast<int32_t>(0x0101 * (i + 1)));
    // With size -1 nothing is written, not even the folder. With 200 the file runs 88 bytes past
    // the record, and those must be ignored by the load yet left in the file.
    if (c.size >= 0) writeSettings(std::vector<uint8_t>(source.begin(), source.begin() + c.size));

    pane->mainViewDidLoad();

    const FilterPrefsImage image = EncodeFilterPrefs(pane->FilterPrefs);
    for (size_t b = 0; b < kFilterPrefsBytes; ++b) {
        // The cast to int matters: compared as size_t, -1 would become huge and the absent file
        // would count as complete. The 40-byte file ends after band 1, so from byte 40 on the
        // record must be zero.
        uint8_t want = static_cast<int>(b) < c.size ? source[b] : 0;
        if (c.size < 0 && b == 0) want = 1;  // no file: capture noise reduction on
        ASSERT_EQ(image[b], want) << "byte " << b;
    }
    // The sizes used are multiples of four, so a field whose first byte is in the file is there
    // completely. With 40 bytes, bEQEnabled at 28 is on but bANC at 72 is off.
    const auto fieldOn = [&](size_t offset) { return static_cast<int>(offset) < std::max(c.size, 0); };
    // The condition groups as (no file or field present). An absent file therefore turns this flag
    // on, while an empty file turns it off: the default belongs to the missing file, not to
    // missing bytes.
    EXPECT_EQ(pane->bLumora, c.size < 0 || fieldOn(0) ? 1 : 0);
    EXPECT_EQ(pane->bLumoraAggressive, fieldOn(4) ? 1 : 0);
    EXPECT_EQ(pane->bVextor2, fieldOn(8) ? 1 : 0);
    EXPECT_EQ(pane->bVextor3, fieldOn(12) ? 1 : 0);
    EXPECT_EQ(pane->bLumoraRender, fieldOn(20) ? 1 : 0);
    EXPECT_EQ(pane->bLumoraAggressiveRender, fieldOn(24) ? 1 : 0);
    EXPECT_EQ(pane->bEQEnabled, fieldOn(28) ? 1 : 0);
    EXPECT_EQ(pane->bANC, fieldOn(72) ? 1 : 0);
    // The result tells whether the file could be opened, not whether it filled the record; the
    // empty file also gives true.
    EXPECT_EQ(pane->ReadPrefs(), c.wantOpened);

    // Loading never writes: the file is as it was, or still absent.
    if (c.size < 0) {
        EXPECT_FALSE(std::filesystem::exists(settingsFile()));
    } else {
        EXPECT_EQ(settingsBytes(), std::vector<uint8_t>(source.begin(), source.begin() + c.size));
    }
}
// The closing lambda supplies the test names, which GoogleTest limits to letters, digits and
// underscores, hence names like bytes40.
INSTANTIATE_TEST_SUITE_P(Lengths, SettingsFileLength,
                         ::testing::Values(FileCase{"absent", -1, false}, FileCase{"empty", 0, true},
                                           FileCase{"bytes40", 40, true}, FileCase{"bytes112", 112, true},
                                           FileCase{"bytes200", 200, true}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(PaneTest, FirstChangeCreatesTheFolderAndA112ByteFile) {
    pane->mainViewDidLoad();
    // Loading alone must not create the folder, otherwise the click below would not prove that the
    // first save does.
    ASSERT_FALSE(std::filesystem::exists(pane->settingsFolder()));
    view.buttonANC->click();
    const auto bytes = settingsBytes();
    ASSERT_EQ(bytes.size(), 112u);
    EXPECT_EQ(WordAt(bytes, 0), 1);   // bLumora default
    EXPECT_EQ(WordAt(bytes, 72), 1);  // bANC just switched on
    for (size_t off = 4; off < 112; off += 4)
        if (off != 72) {
            EXPECT_EQ(WordAt(bytes, off), 0) << "offset " << off;
        }
    // Written through a temporary file and a rename: nothing else is left in the folder.
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(pane->settingsFolder())) ++files;
    EXPECT_EQ(files, 1u);
}

TEST_F(PaneTest, UnwritableFolderKeepsTheChangeEverywhereElse) {
    const uint64_t plugin = addPlugin();
    WriteFileBytes(folder.path + "/plain-file", {1, 2, 3});
    // This fails for any user, whereas a folder made read-only would not stop a test run as root.
    pane->setSettingsFolder(folder.path + "/plain-file/tavio");  // a folder below a file cannot exist
    pane->mainViewDidLoad();
    registry->sets.clear();
    view.buttonANC->click();
    // The failed save is reported only through this result. It neither undoes the flag and the
    // record nor holds back the push.
    EXPECT_FALSE(pane->WritePrefs());
    EXPECT_EQ(pane->bANC, 1);
    EXPECT_EQ(pane->FilterPrefs.bANC, 1);
    EXPECT_EQ(registry->setsOn(plugin), std::vector<std::string>{"ANC=true"});
}

TEST_F(PaneTest, FlagFieldHolding256LoadsOffAndKeeps256UntilThatSwitchChanges) {
    const uint64_t plugin = addPlugin();
    // A flag takes just the low byte of its field. 256 is stored as 00 01 00 00 and reads as off;
    // 257 is 01 01 00 00 and reads as on.
    std::vector<uint8_t> file(112, 0);
    PutWordAt(file, 0, 256);    // bLumora: low byte zero
    PutWordAt(file, 28, 257);   // bEQEnabled: low byte 1
    writeSettings(file);
    pane->mainViewDidLoad();
    EXPECT_EQ(pane->bLumora, 0);
    EXPECT_EQ(view.buttonNoiseCancellation->currentState(), kOffState);
    EXPECT_EQ(pane->bEQEnabled, 1);
    // The pushes of the load follow the flags, so the stored 256 goes out as false.
    const auto sent = registry->setsOn(plugin);
    EXPECT_NE(std::find(sent.begin(), sent.end(), "Lumora=false"), sent.end());
    EXPECT_NE(std::find(sent.begin(), sent.end(), "EQEnabled=true"), sent.end());

    view.buttonANC->click();  // another switch: the field keeps 256
    // A save writes the fields as they were loaded, not as rebuilt from the flags, so a foreign
    // value outlives changes to other switches.
    EXPECT_EQ(WordAt(settingsBytes(), 0), 256);
    EXPECT_EQ(WordAt(settingsBytes(), 28), 257);
    view.buttonNoiseCancellation->click();  // that switch: now 0 or 1
    EXPECT_EQ(WordAt(settingsBytes(), 0), 1);
}

TEST_F(PaneTest, ReservedWordsAndBeamFormingFieldSurviveEveryKindOfChange) {
    std::vector<uint8_t> file(112, 0);
    PutWordAt(file, 0, 1);
    // No control changes this word. The beam forming box works on the two Vextor fields at 8 and
    // 12, so the value here must simply be carried along.
    PutWordAt(file, 16, 0x5a5a1234);  // bBeamForming
    // The values differ by index, so a reserved word saved in the wrong place would be caught.
    // They exceed the int32_t range, hence the unsigned comparison below.
    for (size_t i = 0; i < 9; ++i) PutWordAt(file, 76 + 4 * i, static_cast<int32_t>(0xdead0000u + i));
    writeSettings(file);
    pane->mainViewDidLoad();
    view.buttonANC->click();
    view.buttonBeamForming->click();
    view.buttonLumoraAggressiveRender->click();
    view.buttonEQEnabled->click();
    view.popupPresets->choose(10);
    // This comes after the preset, which overwrites all ten bands. The gain is cut toward zero:
    // -7.25 dB is -72.5 tenths and is stored as -72.
    view.sliders[3]->slide(-7.25f);
    const auto bytes = settingsBytes();
    ASSERT_EQ(bytes.size(), 112u);
    EXPECT_EQ(WordAt(bytes, 16), 0x5a5a1234);
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(static_cast<uint32_t>(WordAt(bytes, 76 + 4 * i)), 0xdead0000u + i);
    EXPECT_EQ(WordAt(bytes, 32 + 4 * 3), -72);  // the slider's band gain
}

TEST_F(PaneTest, SwitchMasksSendTheirKeysInTableOrderPluginAfterPlugin) {
    const uint64_t a = addPlugin();
    const uint64_t b = addPlugin();
    pane->mainViewDidLoad();
    // A mask bit stands for a switch, not for a key: bit value 2 alone sends both Vextor keys. 17
    // is 16 + 1 and 36 is 32 + 4, one bit for each key of the pair. Bits without a table entry
    // send nothing.
    const struct { const char* name; unsigned long mask; std::vector<std::string> keys; } cases[] = {
        {"beamforming", 2, {"Vextor2", "Vextor3"}},
        {"all", 65535, kAllSwitchKeys},
        {"capture pair", 17, {"Lumora", "LumoraAggressive"}},
        {"render pair", 36, {"LumoraRender", "LumoraAggressiveRender"}},
        {"bits outside the table", 128 | 1024, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        registry->sets.clear();
        log.clear();
        pane->updateProperties(c.mask);
        EXPECT_EQ(Keys(registry->setsOn(a)), c.keys);
        EXPECT_EQ(Keys(registry->setsOn(b)), c.keys);
        if (!c.keys.empty()) {  // every key to the first plug-in before any to the second
            // The last set on the first plug-in has to come before the first set on the second.
            EXPECT_LT(log.lastIndexOf("set(" + std::to_string(a)), log.indexOf("set(" + std::to_string(b)));
        }
    }
}

TEST_F(PaneTest, BandMaskSendsSelectedBandsAndIgnoresHighBits) {
    const uint64_t a = addPlugin();
    pane->mainViewDidLoad();
    // Assigning value directly runs no slider action, so nothing is pushed until updateEQValues
    // reads the sliders. Band n stands at n - 4.5 dB, which gives -25 tenths for band 2.
    for (int n = 0; n < 10; ++n) view.sliders[n]->value = static_cast<float>(n) - 4.5f;
    // Bit n selects band n, and the bands go out in ascending order however the mask is put
    // together.
    const struct { unsigned long mask; std::vector<std::string> want; } cases[] = {
        {1u << 2, {"EQ2=-25"}},
        {(1u << 9) | (1u << 0), {"EQ0=-45", "EQ9=45"}},
        {65535, {"EQ0=-45", "EQ1=-35", "EQ2=-25", "EQ3=-15", "EQ4=-5", "EQ5=5", "EQ6=15", "EQ7=25", "EQ8=35", "EQ9=45"}},
        {1u << 10, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        registry->sets.clear();
        pane->updateEQValues(c.mask);
        EXPECT_EQ(registry->setsOn(a), c.want);
    }
}

TEST_F(PaneTest, WithoutPluginsBandPushStillRefreshesTheTooltip) {
    pane->mainViewDidLoad();
    view.sliders[2]->value = 3.27f;
    // Band 3 moves too but is not in the mask. Its old tooltip at the end shows that the mask
    // limits the refresh as well as the push.
    view.sliders[3]->value = 1.0f;
    log.clear();
    // 4 is 1 << 2, so only band 2 is selected.
    pane->updateEQValues(4);
    EXPECT_TRUE(registry->sets.empty());
    EXPECT_EQ(log.matching("sliderEQ_").size(), 1u);
    EXPECT_EQ(view.sliders[2]->toolTip, "3.3 dB");
    EXPECT_EQ(view.sliders[3]->toolTip, "0.0 dB");  // from the load, not refreshed
}

}  // namespace
}  // namespace tavio::test
