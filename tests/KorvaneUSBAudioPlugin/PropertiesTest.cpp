// The property interface as a registry client reaches it: switch and band
// requests with their edge cases, requests the plug-in refuses or ignores, and
// the configuration read at initialisation ("micBoost", "speakerBoost", "EQAfter").
#include <array>
#include <functional>
#include <limits>
#include <map>

#include "PluginFixture.h"

namespace plugin_test {
namespace {

// Everything a request can change, as seen from outside the object.
struct Observed {
    // Keyed by the names in kKeys. The values are the strings that Published returns, so a switch
    // reads "true" or "false" and a band reads its number of tenths of a dB.
    std::map<std::string, std::string> published;
    bool capturePending, renderPending, eqEnabled, eqChanged;
    std::array<float, 10> dB;
    float micBoost;
    bool operator==(const Observed&) const = default;
};

// Observe reads exactly these keys, so a change to a key that is not listed here goes unnoticed by
// the request test. "micBoost" is a configuration key rather than a switch or band, and is listed
// to show that a request naming it leaves its registry value alone.
const char* const kKeys[] = {"ANC", "Lumora", "LumoraAggressive", "Vextor2", "Vextor3", "Quellix", "LumoraRender",
                             "LumoraAggressiveRender", "EQEnabled", "EQ0", "EQ1", "EQ2", "EQ3", "EQ4", "EQ5", "EQ6",
                             "EQ7", "EQ8", "EQ9", "micBoost", "LowLatency", "ConstantLatency"};

// Starts each test with one initialised plug-in whose pending flags are already consumed, so a
// flag seen later was raised by the test's own request. The plug-in belongs to the base fixture's
// list and the client handle is released by the base TearDown, so neither pointer may be released
// here.
class Properties : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        plugin_ = Init();
        // Consume the initial pending flags, then forget the flags passed on.
        Signal buf = Stereo(64);
        // Initialisation leaves both sides pending, and a buffer clears the flag of its own side
        // only, so one capture and one render buffer are both needed.
        plugin_->pluginProcessInput(buf.data(), 64, 2);
        plugin_->pluginProcess(buf.data(), 64, 2);
        g_bEQChanged.store(false);
        client_ = Client();
    }
    // Combines what a client reads from the registry with the plug-in's pending flags and the
    // module-wide values, so a request that is published but not applied, or applied but not
    // published, shows up as a difference.
    Observed Observe() const {
        Observed o{};
        for (const char* k : kKeys) o.published[k] = Published(client_, k);
        o.capturePending = plugin_->capturePending();
        o.renderPending = plugin_->renderPending();
        o.eqEnabled = g_bEQEnabled.load();
        o.eqChanged = g_bEQChanged.load();
        for (int i = 0; i < 10; ++i) o.dB[static_cast<size_t>(i)] = g_DBValues[i].load();
        o.micBoost = g_fMicBoost.load();
        return o;
    }
    Plugin* plugin_ = nullptr;
    io_object_t client_ = IO_OBJECT_NULL;
};

// Client-side request values.
CFTypeRef Number(int64_t v, CFNumberType type = kCFNumberNSIntegerType) {
    // CFNumberCreate reads as many bytes through the pointer as the type says, so a 32-bit number
    // needs a real 32-bit variable. Passing the address of the 64-bit one would give the low half
    // on little-endian machines only.
    if (type == kCFNumberSInt32Type) {
        const auto x = static_cast<int32_t>(v);
        return CFNumberCreate(kCFAllocatorDefault, type, &x);
    }
    return CFNumberCreate(kCFAllocatorDefault, type, &v);
}
CFTypeRef Text(const char* s) { return CFStringCreateWithCString(kCFAllocatorDefault, s, kCFStringEncodingUTF8); }
// Request releases every value it is given, these constants included. That does no harm, because
// retain and release have no effect on the CFBoolean constants.
CFTypeRef Bool(bool v) { return v ? kCFBooleanTrue : kCFBooleanFalse; }
CFTypeRef NestedArrays(int depth) {
    CFTypeRef v = kCFBooleanFalse;
    // Each round wraps the previous value in a new one-element array, so a depth of 20 gives
    // twenty arrays around a single false. Depth 0 would return the bare constant.
    for (int i = 0; i < depth; ++i) {
        CFMutableArrayRef a = CFArrayCreateMutable(kCFAllocatorDefault, 1, &kCFTypeArrayCallBacks);
        CFArrayAppendValue(a, v);
        // The array retained the value when it was appended, so the local reference is dropped
        // here. The caller ends up owning just the outermost array, and releasing that frees the
        // whole chain.
        CFRelease(v);
        v = a;
    }
    return v;
}

// A request dictionary of (key, value) pairs; the values are taken over.
CFTypeRef Request(std::initializer_list<std::pair<const char*, CFTypeRef>> entries, int unknownKeys = 0) {
    // A capacity of 0 means no size limit, which the cases with 50000 and 100000 extra keys rely
    // on.
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    for (const auto& [k, v] : entries) {
        CFDictionarySetValue(d, __CFStringMakeConstantString(k), v);
        // The dictionary holds its own reference by now. Dropping the caller's one is what lets
        // the cases create values inline without keeping track of them.
        CFRelease(v);
    }
    for (int i = 0; i < unknownKeys; ++i) {
        // Numbered names, "Unknown0" upwards, keep the keys distinct; equal keys would replace
        // each other and the dictionary would not grow. Unlike the constant strings above, these
        // keys are created objects and have to be released.
        CFTypeRef k = Text(("Unknown" + std::to_string(i)).c_str());
        CFDictionarySetValue(d, k, kCFBooleanTrue);
        CFRelease(k);
    }
    return d;
}

struct RequestCase {
    const char* name;
    // A function rather than a finished object, so that the very large and very deep requests
    // exist only while their own case runs. The returned reference belongs to the test loop, which
    // releases it.
    std::function<CFTypeRef()> make;
    IOReturn want;
    std::function<void(Observed&)> change;   // applied to the state before: the state after
};

// Every 32-bit integer is exact as a double, so no precision is lost before the division. For
// 2147483647 the quotient 214748364.7 becomes the float 214748368, as floats of that size are 16
// apart.
float Tenths(int32_t v) { return static_cast<float>(static_cast<double>(v) / 10.0); }   // correctly rounded v/10

// Each case states only its differences from the state before the request. Everything else in
// Observed must stay as it was, so side effects on other keys, bands or flags fail the case too.
TEST_F(Properties, RequestsThroughTheRegistry) {
    const int32_t kMax = std::numeric_limits<int32_t>::max(), kMin = std::numeric_limits<int32_t>::min();
    // Worked values for the 64-bit cases: 0xFFFFFFE7 is 2^32 - 25 and reads as -25, or -2.5 dB.
    // The largest 64-bit number ends in 32 one bits and reads as -1, and the smallest ends in 32
    // zero bits and reads as 0.
    const RequestCase cases[] = {
        {"lumora_true_unchanged", [] { return Request({{"Lumora", Bool(true)}}); }, 0, [](Observed&) {}},
        {"lumora_false", [] { return Request({{"Lumora", Bool(false)}}); }, 0,
         [](Observed& o) { o.published["Lumora"] = "false"; o.capturePending = true; }},
        {"lumora_as_number_ignored", [] { return Request({{"Lumora", Number(0)}}); }, 0, [](Observed&) {}},
        {"lumora_as_string_ignored", [] { return Request({{"Lumora", Text("false")}}); }, 0, [](Observed&) {}},
        {"quellix_stored_and_published", [] { return Request({{"Quellix", Bool(true)}}); }, 0,
         [](Observed& o) { o.published["Quellix"] = "true"; o.capturePending = true; }},
        {"latency_modes_stored_and_published",
         [] { return Request({{"LowLatency", Bool(true)}, {"ConstantLatency", Bool(true)}}); }, 0,
         [](Observed& o) {
             // Both modes belong to the capture side, so the render flag has to stay clear.
             o.published["LowLatency"] = "true"; o.published["ConstantLatency"] = "true"; o.capturePending = true;
         }},
        {"render_switch", [] { return Request({{"LumoraRender", Bool(true)}}); }, 0,
         [](Observed& o) { o.published["LumoraRender"] = "true"; o.renderPending = true; }},
        {"eq_enabled_then_band", [] { return Request({{"EQEnabled", Bool(true)}, {"EQ0", Number(60)}}); }, 0,
         [](Observed& o) {
             // The equalizer switch and the bands go straight to the module-wide values when the
             // request is made. They raise neither pending flag, which is why none is expected
             // here.
             o.published["EQEnabled"] = "true"; o.eqEnabled = true;
             o.published["EQ0"] = "60"; o.dB[0] = 6.0f; o.eqChanged = true;
         }},
        {"band_minus_25", [] { return Request({{"EQ3", Number(-25)}}); }, 0,
         [](Observed& o) { o.published["EQ3"] = "-25"; o.dB[3] = -2.5f; o.eqChanged = true; }},
        {"band_32_bit_client", [] { return Request({{"EQ3", Number(-25, kCFNumberSInt32Type)}}); }, 0,
         [](Observed& o) { o.published["EQ3"] = "-25"; o.dB[3] = -2.5f; o.eqChanged = true; }},
        {"band_int32_max", [=] { return Request({{"EQ9", Number(kMax)}}); }, 0,
         [=](Observed& o) { o.published["EQ9"] = std::to_string(kMax); o.dB[9] = Tenths(kMax); o.eqChanged = true; }},
        {"band_int32_min", [=] { return Request({{"EQ9", Number(kMin)}}); }, 0,
         [=](Observed& o) { o.published["EQ9"] = std::to_string(kMin); o.dB[9] = Tenths(kMin); o.eqChanged = true; }},
        // 64-bit client numbers are read in their low 32 bits, as signed.
        {"band_two_complement_64", [] { return Request({{"EQ1", Number(0xFFFFFFE7ll)}}); }, 0,
         [](Observed& o) { o.published["EQ1"] = "-25"; o.dB[1] = -2.5f; o.eqChanged = true; }},
        {"band_int64_max", [] { return Request({{"EQ1", Number(std::numeric_limits<int64_t>::max())}}); }, 0,
         [](Observed& o) { o.published["EQ1"] = "-1"; o.dB[1] = Tenths(-1); o.eqChanged = true; }},
        {"band_int64_min", [] { return Request({{"EQ1", Number(std::numeric_limits<int64_t>::min())}}); }, 0,
         [](Observed& o) { o.published["EQ1"] = "0"; o.dB[1] = 0.0f; o.eqChanged = true; }},
        {"band_as_boolean_ignored", [] { return Request({{"EQ5", Bool(true)}}); }, 0, [](Observed&) {}},
        {"band_as_string_ignored", [] { return Request({{"EQ5", Text("25")}}); }, 0, [](Observed&) {}},
        {"unknown_keys_ignored", [] { return Request({{"EQ10", Number(5)}, {"lumora", Bool(false)}}); }, 0,
         [](Observed&) {}},
        {"configuration_key_not_looked_at", [] { return Request({{"micBoost", Number(500)}}); }, 0, [](Observed&) {}},
        {"wrong_typed_switch_beside_valid_band", [] { return Request({{"ANC", Text("on")}, {"EQ2", Number(15)}}); }, 0,
         [](Observed& o) { o.published["EQ2"] = "15"; o.dB[2] = 1.5f; o.eqChanged = true; }},
        {"value_nested_20_deep_ignored", [] { return Request({{"Lumora", NestedArrays(20)}}); }, 0, [](Observed&) {}},
        {"50000_unknown_keys_and_a_switch", [] { return Request({{"Vextor3", Bool(true)}}, 50000); }, 0,
         [](Observed& o) { o.published["Vextor3"] = "true"; o.capturePending = true; }},
        // Refused: not a dictionary, or beyond what a request may carry.
        {"array_request", [] {
             // The array is handed over with its creation reference, as Request does, so the loop
             // can release every kind of request in the same way.
             CFMutableArrayRef a = CFArrayCreateMutable(kCFAllocatorDefault, 1, &kCFTypeArrayCallBacks);
             CFArrayAppendValue(a, kCFBooleanFalse);
             return static_cast<CFTypeRef>(a);
         }, kIOReturnUnsupported, [](Observed&) {}},
        {"number_request", [] { return Number(1); }, kIOReturnUnsupported, [](Observed&) {}},
        {"string_request", [] { return Text("Lumora"); }, kIOReturnUnsupported, [](Observed&) {}},
        {"nested_1000_deep", [] { return Request({{"Lumora", Bool(false)}, {"Deep", NestedArrays(1000)}}); },
         kIOReturnBadArgument, [](Observed&) {}},
        {"100000_keys", [] { return Request({{"Lumora", Bool(false)}}, 100000); }, kIOReturnMessageTooLarge,
         [](Observed&) {}},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Back to the state after initialisation, with no pending flags.
        CFTypeRef reset = Request({{"ANC", Bool(false)}, {"Lumora", Bool(true)}, {"Quellix", Bool(false)},
                                   {"LumoraRender", Bool(false)}, {"EQEnabled", Bool(false)}, {"Vextor3", Bool(false)},
                                   {"EQ0", Number(0)}, {"EQ1", Number(0)}, {"EQ2", Number(0)}, {"EQ3", Number(0)},
                                   {"EQ9", Number(0)}});
        // The cases depend on these start values: "lumora_false" is a change only if the switch is
        // on beforehand. A new case that needs a certain start value for another key must add that
        // key here, or it sees what an earlier case left behind.
        ASSERT_EQ(IORegistryEntrySetCFProperties(client_, reset), kIOReturnSuccess);
        CFRelease(reset);
        Signal buf = Stereo(64);
        plugin_->pluginProcessInput(buf.data(), 64, 2);
        plugin_->pluginProcess(buf.data(), 64, 2);
        // The reset request contains band keys, and these raise the changed flag even when the
        // value is the same, so it must be cleared after the reset and before the state is
        // recorded.
        g_bEQChanged.store(false);

        Observed want = Observe();
        c.change(want);
        CFTypeRef request = c.make();
        // For refused requests this also checks that nothing was applied halfway: the deeply
        // nested and the 100000-key requests both carry a valid "Lumora" switch, which must still
        // read "true" afterwards.
        EXPECT_EQ(IORegistryEntrySetCFProperties(client_, request), c.want);
        CFRelease(request);
        const Observed got = Observe();
        // Compared field by field instead of with the struct's equality, so that a failure names
        // the key or band that differs.
        for (const auto& [key, value] : want.published) EXPECT_EQ(got.published.at(key), value) << key;
        EXPECT_EQ(got.capturePending, want.capturePending);
        EXPECT_EQ(got.renderPending, want.renderPending);
        EXPECT_EQ(got.eqEnabled, want.eqEnabled);
        EXPECT_EQ(got.eqChanged, want.eqChanged);
        for (size_t i = 0; i < 10; ++i) EXPECT_EQ(got.dB[i], want.dB[i]) << "band " << i;
        EXPECT_EQ(got.micBoost, want.micBoost);
    }
}

// Every present band key is applied and published again, even with an
// unchanged value; a request with all ten keys sets all ten bands.
TEST_F(Properties, BandKeysApplyEvenWhenUnchanged) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Cleared in each round, so in the second one the flag can only come from applying the
        // same -25 again.
        g_bEQChanged.store(false);
        ASSERT_EQ(SetNumber(client_, "EQ3", -25), kIOReturnSuccess);
        EXPECT_TRUE(g_bEQChanged.load());
        EXPECT_EQ(g_DBValues[3].load(), -2.5f);
        EXPECT_EQ(Published(client_, "EQ3"), "-25");
    }
    CFTypeRef all = Request({{"EQ0", Number(-150)}, {"EQ1", Number(-120)}, {"EQ2", Number(-60)}, {"EQ3", Number(-5)},
                             {"EQ4", Number(0)}, {"EQ5", Number(5)}, {"EQ6", Number(33)}, {"EQ7", Number(60)},
                             {"EQ8", Number(120)}, {"EQ9", Number(150)}});
    ASSERT_EQ(IORegistryEntrySetCFProperties(client_, all), kIOReturnSuccess);
    CFRelease(all);
    // In the order of EQ0 to EQ9 and equal to the request above; the two lists must be changed
    // together.
    const int32_t tenths[] = {-150, -120, -60, -5, 0, 5, 33, 60, 120, 150};
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g_DBValues[i].load(), Tenths(tenths[i]));
        EXPECT_EQ(Published(client_, ("EQ" + std::to_string(i)).c_str()), std::to_string(tenths[i]));
    }
}

// Switching the render equalizer on and a band gain reaches the next render buffer.
TEST_F(Properties, EqualizerRequestReachesTheNextRenderBuffer) {
    CFTypeRef r = Request({{"EQEnabled", Bool(true)}, {"EQ0", Number(60)}});
    ASSERT_EQ(IORegistryEntrySetCFProperties(client_, r), kIOReturnSuccess);
    CFRelease(r);
    EXPECT_TRUE(g_bEQEnabled.load());
    EXPECT_TRUE(g_bEQChanged.load());
    Signal buf = Stereo(256);
    plugin_->pluginProcess(buf.data(), 256, 2);
    EXPECT_FALSE(g_bEQChanged.load());   // applied by that buffer
}

// ---- Configuration read at initialisation

struct BoostCase {
    const char* name;
    ConfigValue value;
    // The expected gain factor, which is the configured percentage divided by 100. Ignored values
    // expect 1.0, the gain that RestoreModuleState sets.
    float want;
};

TEST_F(PluginTest, MicAndSpeakerBoostFromTheConfiguration) {
    // The cases on both sides of each limit show that 101 to 3169 is accepted. The 64-bit value
    // keeps only its low word, 0xC8, which is 200 and gives 2.0.
    const BoostCase mic[] = {
        {"200", Num(200), 2.0f},           {"101", Num(101), 1.01f},     {"3169", Num(3169), 31.69f},
        {"100_ignored", Num(100), 1.0f},   {"3170_ignored", Num(3170), 1.0f},
        {"uint32_max_ignored", Num(0xFFFFFFFFll), 1.0f},
        {"64_bit_low_word_200", Num(0x1000000C8ll, 64), 2.0f},
        {"string_ignored", Str("200"), 1.0f},
    };
    for (const BoostCase& c : mic) {
        SCOPED_TRACE(std::string("micBoost ") + c.name);
        // An ignored value leaves the gain where it was, so without this the 31.69 from the case
        // "3169" would still be there for "100_ignored". The plug-ins of earlier cases stay
        // registered until TearDown, so Client, which expects exactly one, cannot be used in this
        // loop.
        RestoreModuleState();
        Init({{"micBoost", c.value}});
        EXPECT_EQ(g_fMicBoost.load(), c.want);
    }
    // Here 1 to 629 is accepted, so unlike the microphone gain this one may also lower the level.
    const BoostCase speaker[] = {
        {"150", Num(150), 1.5f},          {"1", Num(1), 0.01f},        {"629", Num(629), 6.29f},
        {"630_ignored", Num(630), 1.0f},  {"0_ignored", Num(0), 1.0f}, {"string_ignored", Str("150"), 1.0f},
    };
    for (const BoostCase& c : speaker) {
        SCOPED_TRACE(std::string("speakerBoost ") + c.name);
        RestoreModuleState();
        Plugin* p = Init({{"speakerBoost", c.value}});
        // The speaker gain is measured on the signal itself: 64 samples are 32 stereo frames of
        // 0.5. With 629 the expected output is 3.145, so the test also requires that render
        // samples above 1.0 are not clipped.
        Signal buf(64, 0.5f);
        p->pluginProcess(buf.data(), 32, 2);
        EXPECT_EQ(buf, Signal(64, 0.5f * c.want));
        // The configuration key stays as the configuration put it.
        const OSNumber* kept = safeMetaCast<OSNumber>(p->getProperty("speakerBoost"));
        // The cast gives null for the string case. For numbers the stored value must be the
        // original one even when it was ignored, so 630 still reads 630.
        EXPECT_EQ(kept != nullptr, c.value.kind == ConfigValue::Number);
        if (kept != nullptr) {
            EXPECT_EQ(kept->unsigned64BitValue(), c.value.number);
        }
    }
}

struct EQAfterCase {
    const char* name;
    // A flat list with three numbers per band: frequency in Hz, gain in tenths of a dB, and width
    // in hundredths.
    std::vector<ConfigValue> elements;
    // A list of the wrong length gives 0 here, while a list of the right length with a value out
    // of range keeps its count and is still not passed on. That is why the count and the passed
    // flag are separate.
    uint32_t wantCount;   // the object's band count
    bool passed;          // bands reach the capture equalizer
    std::vector<std::array<float, 3>> wantBands;   // Hz, dB, width; checked when passed and given
};

std::vector<ConfigValue> Repeat(int bands) {
    std::vector<ConfigValue> v;
    // All values stay within the accepted ranges, so only the number of elements decides the
    // outcome. Band 0 is 100 Hz, -4 dB and width 0.10; band 10, present only with eleven bands, is
    // 1100 Hz, 6 dB and 0.20.
    for (int i = 0; i < bands; ++i) {
        v.push_back(Num(100 * (i + 1)));
        v.push_back(Num(10 * i - 40));
        v.push_back(Num(10 + i));
    }
    return v;
}

TEST_F(PluginTest, CaptureEqualizerBandsFromTheConfiguration) {
    // Accepted lists have a multiple of three elements, at least 3 and at most 30. One band out of
    // range keeps all of them from the capture equalizer, as "second_band_invalid" shows.
    const EQAfterCase cases[] = {
        {"two_bands", {Num(1000), Num(60), Num(50), Num(4000), Num(-30), Num(25)}, 2, true,
         {{1000, 6.0f, 0.5f}, {4000, -3.0f, 0.25f}}},
        {"ten_bands_30_elements", Repeat(10), 10, true, {}},
        {"33_elements", [] { auto v = Repeat(11); return v; }(), 0, false, {}},
        {"7_elements", [] { auto v = Repeat(2); v.push_back(Num(1)); return v; }(), 0, false, {}},
        {"2_elements", {Num(1000), Num(0)}, 0, false, {}},
        {"empty", {}, 0, false, {}},
        {"range_limits_inside", {Num(30), Num(-300), Num(1), Num(17000), Num(300), Num(99)}, 2, true,
         {{30, -30.0f, 0.01f}, {17000, 30.0f, 0.99f}}},
        {"frequency_above_17000", {Num(20000), Num(0), Num(50)}, 1, false, {}},
        {"frequency_below_30", {Num(29), Num(0), Num(50)}, 1, false, {}},
        {"gain_above_300", {Num(1000), Num(301), Num(50)}, 1, false, {}},
        {"gain_below_minus_300", {Num(1000), Num(-301), Num(50)}, 1, false, {}},
        {"width_0", {Num(1000), Num(0), Num(0)}, 1, false, {}},
        {"width_100", {Num(1000), Num(0), Num(100)}, 1, false, {}},
        {"second_band_invalid", {Num(1000), Num(0), Num(50), Num(1000), Num(0), Num(100)}, 2, false, {}},
        // An element that is not a number is skipped and its field keeps its value (0):
        // a gain of 0 dB is in range, a frequency or width of 0 is not.
        {"gain_as_string", {Num(1000), Str("60"), Num(50)}, 1, true, {{1000, 0.0f, 0.5f}}},
        {"frequency_as_string", {Str("1000"), Num(60), Num(50)}, 1, false, {}},
        // Numbers are read in 32 bits.
        {"64_bit_frequency_low_word", {Num(0x1000003E8ll, 64), Num(60), Num(50)}, 1, true, {{1000, 6.0f, 0.5f}}},
        {"64_bit_minus_one_gain", {Num(1000), Num(-1, 64), Num(50)}, 1, true, {{1000, -0.1f, 0.5f}}},
        {"uint32_max_frequency", {Num(0xFFFFFFFFll), Num(0), Num(50)}, 1, false, {}},
    };
    for (const EQAfterCase& c : cases) {
        SCOPED_TRACE(c.name);
        RestoreModuleState();
        // Create instead of Init, because an array does not fit into a ConfigValue. It has to be
        // in the property table before pluginInit, which is when the bands are read.
        Plugin* p = Create();
        OSPtr<OSArray> array = OSArray::withCapacity(static_cast<unsigned>(c.elements.size()));
        // The array retains each element, so the temporary host object may go at the end of the
        // statement.
        for (const ConfigValue& e : c.elements) array->setObject(ToHost(e).get());
        p->setProperty("EQAfter", array.get());
        ASSERT_EQ(p->pluginInit(nullptr, kTavioVendorID, 1), kIOReturnSuccess);
        EXPECT_EQ(p->eqAfterCount(), c.wantCount);
        EXPECT_EQ(g_EQCapNumBands.load(), c.passed ? c.wantCount : 0u);
        // Bands that were not passed on have no values to compare, and an empty wantBands, as for
        // the ten bands, leaves only the counts checked.
        for (size_t i = 0; c.passed && i < c.wantBands.size(); ++i) {
            EXPECT_EQ(static_cast<float>(g_EQCapFrequencies[i]), c.wantBands[i][0]) << "band " << i;
            EXPECT_EQ(g_EQCapDBValues[i], c.wantBands[i][1]) << "band " << i;
            EXPECT_EQ(g_EQCapBandWidths[i], c.wantBands[i][2]) << "band " << i;
        }
    }
    // Not an array: no capture equalizer.
    RestoreModuleState();
    // Init itself expects success, so this also shows that a wrongly typed entry does not make
    // initialisation fail.
    Init({{"EQAfter", Num(1000)}});
    EXPECT_EQ(g_EQCapNumBands.load(), 0u);
}

}  // namespace
}  // namespace plugin_test
