/*
 * Keeps the settings pane, the saved settings and the attached plug-in objects in step. A user
 * action changes a flag or slider and the settings record, pushes the affected keys to each listed
 * registry object and writes the file. In the other direction, registry changes are read back into
 * the same flags, sliders and record. findPlugin rebuilds the shared object list before pushes and
 * on a timer, and sends full settings to objects it has not listed before. A separate update check
 * downloads a small text, compares version numbers and ends in a sheet.
 */
#include "TavioEffects/TavioEffectsPref.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#ifndef TAVIO_UPDATE_SERVER
#define TAVIO_UPDATE_SERVER "http://updates.tavio.invalid"
#endif

namespace tavio {

// Entries 0 to g_iNumPlugins - 1 of the list each hold one registry reference, given back by
// releasePlugins. The count and the list must change together.
long g_iNumPlugins = 0;
io_object_t g_sOurPlugin[kMaxPlugins] = {};

namespace {

// Bit n selects band n in the masks of sendBands, updateEQValues and updateEQTooltips. The switch
// masks of sendSwitches are a separate set, so the two kinds must not be mixed.
constexpr unsigned long kBandBit[kNumEQBands] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};

void SetHidden(Control* c, bool hidden) { if (c) c->setHidden(hidden); }
void SetEnabled(Control* c, bool enabled) { if (c) c->setEnabled(enabled); }
void SetState(Button* b, bool on) { if (b) b->setState(on ? kOnState : kOffState); }
void SetText(TextField* t, const std::string& text) { if (t) t->setStringValue(text); }
bool IsOn(const Button* b) { return b != nullptr && b->state() != kOffState; }
// Only the low byte of a stored field decides: 1 gives 1, 256 gives 0. The result is 0 or 1, which
// the push handlers rely on when they compare a flag with 1.
uint8_t LowByte(int32_t field) { return static_cast<uint8_t>(static_cast<uint32_t>(field) & 0xffu) != 0 ? 1 : 0; }

// Where a band value in tenths goes on its slider: ÷ 10 in double precision, held in single.
float SliderValueFromTenths(long tenths) { return static_cast<float>(static_cast<double>(tenths) / 10.0); }

void SetPluginBoolean(io_object_t plugin, CFStringRef key, bool on) {
    IORegistryEntrySetCFProperty(plugin, key, on ? kCFBooleanTrue : kCFBooleanFalse);
}

// "EQ0" to "EQ9": immortal keys, one per band.
CFStringRef BandKey(int n) {
    static const CFStringRef keys[kNumEQBands] = {CFSTR("EQ0"), CFSTR("EQ1"), CFSTR("EQ2"), CFSTR("EQ3"), CFSTR("EQ4"),
                                                  CFSTR("EQ5"), CFSTR("EQ6"), CFSTR("EQ7"), CFSTR("EQ8"), CFSTR("EQ9")};
    return keys[n];
}

void SetPluginNumber(io_object_t plugin, CFStringRef key, long value) {
    // CFNumberCreate returns an owned reference, so it is released after the set call; if creation
    // fails nothing is sent.
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberNSIntegerType, &value);
    if (number == nullptr) return;
    IORegistryEntrySetCFProperty(plugin, key, number);
    CFRelease(number);
}

}  // namespace

// Converts decibels to tenths, cutting toward zero: 3.26 gives 32. The product must stay in single
// precision: 23 tenths sit on a slider as about 2.29999995, and the float product rounds back to
// 23, where a double product would be cut to 22. NaN gives 0, and values beyond the 32-bit range
// are held at its ends, since converting them directly could be undefined.
long BandGainFromSlider(float valueDb) {
    const float tenths = valueDb * 10.0f;
    if (std::isnan(tenths)) return 0;
    if (tenths >= 2147483647.0f) return INT32_MAX;
    if (tenths <= -2147483648.0f) return INT32_MIN;
    return static_cast<long>(tenths);
}

// Reads like a C integer scan: leading white space, one optional sign, then digits up to the first
// other character, so "12.3" gives 12 and text without digits gives 0. The text must be a
// terminated string.
int32_t LeadingInteger(const char* text) {
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        // Holding the magnitude at 2147483648 keeps long digit strings from overflowing, yet still
        // allows the most negative 32-bit value; the positive case is cut to INT32_MAX below.
        if (v > 2147483648LL) v = 2147483648LL;
    }
    if (negative) v = -v;
    if (v > INT32_MAX) v = INT32_MAX;
    return static_cast<int32_t>(v);
}

// count tells how many numbers were read before the first mismatch. "2, 10,7" gives three, "2,5"
// gives two, and "2 ,5" gives one because the space stands before the comma.
PublishedVersion ScanPublishedVersion(const char* text) {
    // "%d,%d,%d": white space may precede each number, a comma must follow the previous one directly.
    PublishedVersion out;
    const char* p = text;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (*p != ',') break;
            ++p;
        }
        const char* q = p;
        while (std::isspace(static_cast<unsigned char>(*q))) ++q;
        if (*q == '+' || *q == '-') ++q;
        if (!(*q >= '0' && *q <= '9')) break;
        // LeadingInteger starts at p again and skips the same white space and sign that q has just
        // passed; q then only finds where the digits end.
        out.number[i] = LeadingInteger(p);
        while (*q >= '0' && *q <= '9') ++q;
        p = q;
        out.count = i + 1;
    }
    return out;
}

// Accepts the two lower-case schemes followed by a nonempty host. Characters up to the space and
// from 0x7f upward are refused; bytes above 0x7f fail one of the two comparisons whether char is
// signed or not.
bool IsOpenableDownloadAddress(const std::string& text) {
    size_t hostStart = 0;
    if (text.rfind("http://", 0) == 0) hostStart = 7;
    else if (text.rfind("https://", 0) == 0) hostStart = 8;
    else return false;
    if (text.size() <= hostStart || text[hostStart] == '/') return false;
    for (char c : text)
        if (c <= ' ' || c >= 0x7f) return false;
    return true;
}

std::string DefaultUpdateServer() {
    const char* env = std::getenv("TAVIO_UPDATE_SERVER");
    // A set but empty environment variable counts as unset, and the built-in address is used.
    if (env != nullptr && env[0] != '\0') return env;
    return TAVIO_UPDATE_SERVER;
}

TavioEffectsPref::TavioEffectsPref(PaneHost& host, UrlLoader& loader)
    : m_host(host), m_loader(loader), m_settingsFolder(DefaultSettingsFolder()), m_updateServer(DefaultUpdateServer()) {}

TavioEffectsPref::~TavioEffectsPref() {
    // A timer must not call into a destroyed pane.
    if (m_updateTimer) m_updateTimer->invalidate();
    // After the timers and the connection have ended, no further event can reach the controls
    // released below. The registry references go last.
    m_updateTimer.reset();
    endUpdateCheck();
    m_updateURL.reset();
    m_buttonNoiseCancellation.reset();
    m_buttonLumoraAggressive.reset();
    m_buttonANC.reset();
    m_buttonBeamForming.reset();
    m_buttonBeamFormingAggressive.reset();
    m_buttonNoiseCancellationRender.reset();
    m_buttonLumoraAggressiveRender.reset();
    m_buttonEQEnabled.reset();
    m_buttonCheckForUpdates.reset();
    m_textDevices.reset();
    m_textPresetName.reset();
    m_textVersion.reset();
    m_textCopyright.reset();
    m_text12dB.reset();
    m_text0dB.reset();
    m_textn12dB.reset();
    m_popupPresets.reset();
    m_tabView.reset();
    m_tabSpeakers.reset();
    for (auto& s : m_sliders) s.reset();
    for (auto& t : m_bandLabels) t.reset();
    releasePlugins();
}

// ---- Settings record and file ----

bool TavioEffectsPref::ReadPrefs() {
    // The image starts as zeros, so an unreadable file gives a usable record. In that case noise
    // reduction is switched on as the default and the result is false.
    FilterPrefsImage image{};
    const bool opened = ReadSettingsImage(settingsFilePath(), image);
    FilterPrefs = DecodeFilterPrefs(image);
    if (!opened) FilterPrefs.bLumora = 1;
    return opened;
}

bool TavioEffectsPref::WritePrefs() {
    return WriteSettingsImage(m_settingsFolder, settingsFilePath(), EncodeFilterPrefs(FilterPrefs));
}

void TavioEffectsPref::loadFlagsFromRecord() {
    bLumora = LowByte(FilterPrefs.bLumora);
    bLumoraAggressive = LowByte(FilterPrefs.bLumoraAggressive);
    bANC = LowByte(FilterPrefs.bANC);
    bVextor2 = LowByte(FilterPrefs.bVextor2);
    bVextor3 = LowByte(FilterPrefs.bVextor3);
    bLumoraRender = LowByte(FilterPrefs.bLumoraRender);
    bLumoraAggressiveRender = LowByte(FilterPrefs.bLumoraAggressiveRender);
    bEQEnabled = LowByte(FilterPrefs.bEQEnabled);
}

// ---- Pushes ----

void TavioEffectsPref::sendSwitches(io_object_t plugin, unsigned long mask) const {
    if (mask & kMaskLumora) SetPluginBoolean(plugin, CFSTR("Lumora"), bLumora != 0);
    if (mask & kMaskLumoraAggressive) SetPluginBoolean(plugin, CFSTR("LumoraAggressive"), bLumoraAggressive != 0);
    if (mask & kMaskANC) SetPluginBoolean(plugin, CFSTR("ANC"), bANC != 0);
    // Both keys go out under one mask bit because the beam-forming handlers change the two flags
    // together.
    if (mask & kMaskVextor) {
        SetPluginBoolean(plugin, CFSTR("Vextor2"), bVextor2 != 0);
        SetPluginBoolean(plugin, CFSTR("Vextor3"), bVextor3 != 0);
    }
    if (mask & kMaskLumoraRender) SetPluginBoolean(plugin, CFSTR("LumoraRender"), bLumoraRender != 0);
    if (mask & kMaskLumoraAggressiveRender)
        SetPluginBoolean(plugin, CFSTR("LumoraAggressiveRender"), bLumoraAggressiveRender != 0);
    if (mask & kMaskEQEnabled) SetPluginBoolean(plugin, CFSTR("EQEnabled"), bEQEnabled != 0);
}

// Gains come from the sliders, not from the record, so the sliders must hold the current values
// before any push. A missing slider sends 0.
void TavioEffectsPref::sendBands(io_object_t plugin, unsigned long mask) const {
    for (int n = 0; n < kNumEQBands; ++n) {
        if (!(mask & kBandBit[n])) continue;
        const float v = m_sliders[n] ? m_sliders[n]->floatValue() : 0.0f;
        SetPluginNumber(plugin, BandKey(n), BandGainFromSlider(v));
    }
}

void TavioEffectsPref::updateProperties(unsigned long mask) {
    // Searching first renews the list, so a device that was just unplugged is not addressed and a
    // new one is included.
    findPlugin();
    if (g_iNumPlugins == 0) return;
    for (long i = 0; i < g_iNumPlugins; ++i) sendSwitches(g_sOurPlugin[i], mask);
}

void TavioEffectsPref::updateEQValues(unsigned long mask) {
    findPlugin();
    for (long i = 0; i < g_iNumPlugins; ++i) sendBands(g_sOurPlugin[i], mask);
    // Tooltips follow the sliders even when no device is attached.
    updateEQTooltips(mask);
}

// ---- Discovery ----

bool TavioEffectsPref::findPlugin() {
    const long previous = g_iNumPlugins;
    releasePlugins();
    if (const io_registry_entry_t root = IORegistryGetRootEntry(kIOMasterPortDefault); root != IO_OBJECT_NULL) {
        io_iterator_t iterator = IO_OBJECT_NULL;
        if (IORegistryEntryCreateIterator(root, kIOServicePlane, kIORegistryIterateRecursively, &iterator) ==
            kIOReturnSuccess) {
            // Each object from the iterator arrives with a reference: a match passes it to the
            // list and any other object is released. Reaching kMaxPlugins ends the walk, which
            // keeps the array within bounds.
            while (const io_object_t object = IOIteratorNext(iterator)) {
                io_name_t className = {};
                if (IOObjectGetClass(object, className) != kIOReturnSuccess) {
                    IOObjectRelease(object);
                    break;
                }
                className[sizeof(io_name_t) - 1] = '\0';
                if (std::strstr(className, kMakerTag) != nullptr && IOObjectConformsTo(object, kOurName)) {
                    g_sOurPlugin[g_iNumPlugins++] = object;  // the list keeps the reference
                    if (g_iNumPlugins == kMaxPlugins) break;
                } else {
                    IOObjectRelease(object);
                }
            }
            IOObjectRelease(iterator);
        }
        IOObjectRelease(root);
    }
    SetText(textDevices(), m_host.formatInteger("Tavio USB audio device(s) attached: %i", static_cast<int>(g_iNumPlugins)));

    // Entry IDs identify an object across searches, while the handles are obtained anew each time.
    // If the last search listed A and B and this one finds A and C, only C is sent the settings.
    std::vector<uint64_t> listed(static_cast<size_t>(g_iNumPlugins), 0);
    for (long i = 0; i < g_iNumPlugins; ++i) IORegistryEntryGetRegistryEntryID(g_sOurPlugin[i], &listed[static_cast<size_t>(i)]);
    // Before the view has loaded the sliders do not hold the saved gains, so nothing is sent;
    // mainViewDidLoad pushes everything itself.
    if (m_loaded) {
        for (long i = 0; i < g_iNumPlugins; ++i) {
            if (std::find(m_listedEntries.begin(), m_listedEntries.end(), listed[static_cast<size_t>(i)]) !=
                m_listedEntries.end())
                continue;
            sendSwitches(g_sOurPlugin[i], kMaskAll);
            sendBands(g_sOurPlugin[i], kMaskAll);
        }
    }
    // The IDs stay in the same order as g_sOurPlugin; followPlugins matches the two by index.
    m_listedEntries = std::move(listed);

    if (m_refreshPending || g_iNumPlugins != previous) showFilters(nullptr);
    return g_iNumPlugins != 0;
}

// ---- Following the plug-in objects ----

namespace {

// The value to follow among the objects' values (absent where an object does not publish the
// key with its type): see registryChanged.
template <typename T>
std::optional<T> ValueToFollow(const std::vector<std::optional<T>>& values, long latest, T current) {
    std::optional<T> first;
    bool agree = true, currentSeen = false;
    for (const auto& v : values) {
        if (!v) continue;
        if (!first) first = v;
        else if (*v != *first) agree = false;
        if (*v == current) currentSeen = true;
    }
    if (!first || agree) return first;
    if (currentSeen) return current;
    if (latest >= 0 && values[static_cast<size_t>(latest)]) return values[static_cast<size_t>(latest)];
    return first;
}

std::optional<bool> BooleanIn(CFDictionaryRef table, CFStringRef key) {
    if (table == nullptr) return std::nullopt;
    const auto v = static_cast<CFTypeRef>(CFDictionaryGetValue(table, key));
    // The type is checked before the value is read, so a key of another type counts as not
    // published. The value is borrowed from the table and must not be released.
    if (v == nullptr || CFGetTypeID(v) != CFBooleanGetTypeID()) return std::nullopt;
    return CFBooleanGetValue(v) != 0;
}

// A band value as the plug-in reads it: the low 32 bits, signed.
std::optional<int32_t> BandIn(CFDictionaryRef table, CFStringRef key) {
    if (table == nullptr) return std::nullopt;
    const auto v = static_cast<CFTypeRef>(CFDictionaryGetValue(table, key));
    if (v == nullptr || CFGetTypeID(v) != CFNumberGetTypeID()) return std::nullopt;
    int64_t x = 0;
    CFNumberGetValue(v, kCFNumberSInt64Type, &x);
    // The unsigned steps keep the low 32 bits: a number published as 4294967291 reads as -5.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(x)));
}

}  // namespace

// Objects that arrived are struck from the known list, or all of them when the host changed, so
// that findPlugin treats them as new. It therefore sends them the pane's settings before
// followPlugins reads their values; in the other order a new object's own values could replace the
// saved ones.
void TavioEffectsPref::registryChanged(const RegistryChanges& changes) {
    if (!m_loaded) return;
    if (changes.hostChanged) {
        m_listedEntries.clear();
    } else {
        for (const uint64_t id : changes.arrived)
            m_listedEntries.erase(std::remove(m_listedEntries.begin(), m_listedEntries.end(), id), m_listedEntries.end());
    }
    findPlugin();
    followPlugins(changes.latestEntryID);
}

// Must follow findPlugin directly, because it relies on the object list and m_listedEntries
// matching by index. Changes go to the flags, record, view and file, and nothing is sent back to
// the objects from here.
void TavioEffectsPref::followPlugins(uint64_t latestEntryID) {
    if (g_iNumPlugins == 0) return;
    std::vector<CFMutableDictionaryRef> tables(static_cast<size_t>(g_iNumPlugins), nullptr);
    long latest = -1;
    for (long i = 0; i < g_iNumPlugins; ++i) {
        // Each table filled here is owned and released once the values are read. One that stays
        // null counts as publishing nothing.
        IORegistryEntryCreateCFProperties(g_sOurPlugin[i], &tables[static_cast<size_t>(i)], kCFAllocatorDefault, 0);
        if (latestEntryID != 0 && m_listedEntries[static_cast<size_t>(i)] == latestEntryID) latest = i;
    }

    struct Switch {
        CFStringRef key;
        uint8_t* flag;
        int32_t* field;
    };
    const Switch switches[] = {
        {CFSTR("Lumora"), &bLumora, &FilterPrefs.bLumora},
        {CFSTR("LumoraAggressive"), &bLumoraAggressive, &FilterPrefs.bLumoraAggressive},
        {CFSTR("ANC"), &bANC, &FilterPrefs.bANC},
        {CFSTR("Vextor2"), &bVextor2, &FilterPrefs.bVextor2},
        {CFSTR("Vextor3"), &bVextor3, &FilterPrefs.bVextor3},
        {CFSTR("LumoraRender"), &bLumoraRender, &FilterPrefs.bLumoraRender},
        {CFSTR("LumoraAggressiveRender"), &bLumoraAggressiveRender, &FilterPrefs.bLumoraAggressiveRender},
        {CFSTR("EQEnabled"), &bEQEnabled, &FilterPrefs.bEQEnabled},
    };
    bool switchesChanged = false, eqSwitchChanged = false;
    for (const Switch& sw : switches) {
        std::vector<std::optional<bool>> values;
        for (CFMutableDictionaryRef t : tables) values.push_back(BooleanIn(t, sw.key));
        const std::optional<bool> v = ValueToFollow(values, latest, *sw.flag != 0);
        // Only a real difference goes on, so a notice that matches the pane's state causes no view
        // update and no file write.
        if (!v || *v == (*sw.flag != 0)) continue;
        *sw.flag = *v ? 1 : 0;
        *sw.field = *sw.flag;
        switchesChanged = true;
        if (sw.flag == &bEQEnabled) eqSwitchChanged = true;
    }
    unsigned long bandsChanged = 0;
    for (int n = 0; n < kNumEQBands; ++n) {
        std::vector<std::optional<int32_t>> values;
        for (CFMutableDictionaryRef t : tables) values.push_back(BandIn(t, BandKey(n)));
        const std::optional<int32_t> v = ValueToFollow(values, latest, FilterPrefs.iEQValues[n]);
        if (!v || *v == FilterPrefs.iEQValues[n]) continue;
        FilterPrefs.iEQValues[n] = *v;
        // The slider has to move with the record, since the tooltips, the preset name and later
        // pushes read the slider.
        if (m_sliders[n]) m_sliders[n]->setFloatValue(SliderValueFromTenths(*v));
        bandsChanged |= kBandBit[n];
    }
    for (CFMutableDictionaryRef t : tables)
        if (t != nullptr) CFRelease(t);

    if (switchesChanged) {
        setCheckBoxesFromFlags();
        SetEnabled(buttonLumoraAggressive(), bLumora != 0);
        SetEnabled(buttonBeamFormingAggressive(), bVextor2 != 0 || bVextor3 != 0);
        SetEnabled(buttonLumoraAggressiveRender(), bLumoraRender != 0);
    }
    if (eqSwitchChanged) enableEQ();
    if (bandsChanged != 0) {
        updateEQTooltips(bandsChanged);
        setPresetName();
    }
    if (switchesChanged || bandsChanged != 0) WritePrefs();
}

void TavioEffectsPref::releasePlugins() {
    for (long i = 0; i < g_iNumPlugins; ++i) {
        IOObjectRelease(g_sOurPlugin[i]);
        g_sOurPlugin[i] = IO_OBJECT_NULL;
    }
    g_iNumPlugins = 0;
}

// Shows the controls and sets which of the aggressive options can be used. Clearing
// m_refreshPending means that findPlugin calls this again only when the number of devices changes
// or a new load asks for it.
void TavioEffectsPref::showFilters(ViewObject* /*sender*/) {
    m_refreshPending = false;
    for (Control* c : {static_cast<Control*>(buttonNoiseCancellation()), static_cast<Control*>(buttonLumoraAggressive()),
                       static_cast<Control*>(buttonANC()), static_cast<Control*>(buttonBeamForming()),
                       static_cast<Control*>(buttonBeamFormingAggressive()),
                       static_cast<Control*>(buttonNoiseCancellationRender()),
                       static_cast<Control*>(buttonLumoraAggressiveRender()), static_cast<Control*>(buttonEQEnabled()),
                       static_cast<Control*>(popupPresets())})
        SetHidden(c, false);
    for (auto& s : m_sliders) SetHidden(s.get(), false);
    for (auto& t : m_bandLabels) SetHidden(t.get(), false);
    SetHidden(text12dB(), false);
    SetHidden(text0dB(), false);
    SetHidden(textn12dB(), false);
    SetEnabled(buttonLumoraAggressive(), bLumora != 0);
    SetEnabled(buttonBeamFormingAggressive(), bVextor2 != 0 || bVextor3 != 0);
    SetEnabled(buttonLumoraAggressiveRender(), bLumoraRender != 0);
}

// Polling finds devices that were plugged in or removed while the pane is shown.
void TavioEffectsPref::deviceTimer() { findPlugin(); }

void TavioEffectsPref::willSelect() {
    // A second willSelect without willUnselect replaces the timer rather than leaving two running.
    if (m_updateTimer) m_updateTimer->invalidate();
    m_updateTimer = m_host.scheduledTimer(kDeviceTimerSeconds, [this] { deviceTimer(); });
}

void TavioEffectsPref::willUnselect() {
    if (!m_updateTimer) return;
    m_updateTimer->invalidate();
    m_updateTimer.reset();
}

// ---- Equalizer ----

void TavioEffectsPref::loadSlidersFromRecord() {
    for (int n = 0; n < kNumEQBands; ++n)
        if (m_sliders[n]) m_sliders[n]->setFloatValue(SliderValueFromTenths(FilterPrefs.iEQValues[n]));
}

void TavioEffectsPref::fillPresetPopup() {
    PopUpButton* popup = popupPresets();
    if (!popup) return;
    popup->removeAllItems();
    // The title takes index 0, so preset row r is item r + 1; setPresetName and presetChanged
    // depend on this offset.
    popup->addItemWithTitle(kPresetsTitle);
    for (const char* name : g_EQPresetNames) popup->addItemWithTitle(name);
}

void TavioEffectsPref::enableEQ() {
    const bool on = bEQEnabled != 0;
    for (auto& s : m_sliders) SetEnabled(s.get(), on);
    SetEnabled(popupPresets(), on);
    SetHidden(textPresetName(), !on);
}

// Compares in whole tenths, as sendBands sends them, so small float differences on a slider do not
// hide a match. All ten bands must match one row; the first such row gives the name, otherwise the
// label reads "Manual".
void TavioEffectsPref::setPresetName() {
    long g[kNumEQBands];
    for (int n = 0; n < kNumEQBands; ++n) g[n] = BandGainFromSlider(m_sliders[n] ? m_sliders[n]->floatValue() : 0.0f);
    std::string text = "Manual";
    for (int r = 0; r < kNumEQPresets; ++r) {
        if (std::equal(g, g + kNumEQBands, g_EQPresets[r])) {
            // The label names the pop-up's item for the row (its title, as the view shows it).
            std::optional<std::string> title = popupPresets() ? popupPresets()->itemTitleAtIndex(r + 1) : std::nullopt;
            text = title ? *title : g_EQPresetNames[r];
            break;
        }
    }
    SetText(textPresetName(), text);
}

void TavioEffectsPref::updateEQTooltips(unsigned long mask) {
    for (int n = 0; n < kNumEQBands; ++n) {
        if (!(mask & kBandBit[n]) || !m_sliders[n]) continue;
        m_sliders[n]->setToolTip(m_host.formatDouble("%0.1f dB", static_cast<double>(m_sliders[n]->floatValue())));
    }
}

void TavioEffectsPref::sliderChanged(Slider* sender) {
    if (!sender) return;
    const long n = sender->tag();
    // The tag indexes the band array, so a tag outside 0 to 9 is ignored. Tag 3 changes band 3 and
    // sends it alone, with mask 8.
    if (n < 0 || n >= kNumEQBands) return;
    const long g = BandGainFromSlider(sender->floatValue());
    FilterPrefs.iEQValues[n] = static_cast<int32_t>(g);
    updateEQValues(kBandBit[n]);
    setPresetName();
    WritePrefs();
}

void TavioEffectsPref::presetChanged(PopUpButton* /*sender*/) {
    PopUpButton* popup = popupPresets();
    if (!popup) return;
    const long k = popup->indexOfSelectedItem();
    // Item 0 is the title and -1 means no selection; both change nothing. Item 1 selects row 0.
    if (k < 1 || k > kNumEQPresets) return;
    for (int n = 0; n < kNumEQBands; ++n) {
        const long v = g_EQPresets[k - 1][n];
        FilterPrefs.iEQValues[n] = static_cast<int32_t>(v);
        if (m_sliders[n]) m_sliders[n]->setFloatValue(SliderValueFromTenths(v));
    }
    // The sliders must be set before this call, because sendBands reads the gains from them.
    updateEQValues(kMaskAll);
    setPresetName();
    WritePrefs();
}

void TavioEffectsPref::EQEnabledPushed(Button* sender) {
    // A null sender counts as off, here and in the other switch handlers.
    bEQEnabled = IsOn(sender) ? 1 : 0;
    FilterPrefs.bEQEnabled = bEQEnabled;
    updateProperties(kMaskEQEnabled);
    enableEQ();
    WritePrefs();
}

// ---- View and switches ----

void TavioEffectsPref::setCheckBoxesFromFlags() {
    SetState(buttonNoiseCancellation(), bLumora != 0);
    SetState(buttonLumoraAggressive(), bLumoraAggressive != 0);
    SetState(buttonANC(), bANC != 0);
    // Two flags share two boxes: the main box is on for either mode, and the aggressive box only
    // for Vextor3.
    SetState(buttonBeamForming(), bVextor2 != 0 || bVextor3 != 0);
    SetState(buttonBeamFormingAggressive(), bVextor3 != 0);
    SetState(buttonNoiseCancellationRender(), bLumoraRender != 0);
    SetState(buttonLumoraAggressiveRender(), bLumoraAggressiveRender != 0);
    SetState(buttonEQEnabled(), bEQEnabled != 0);
}

// Splits the bundle version at its first two dots for the later update comparison: "2.10.7" gives
// 2, 10 and 7. With "2.10" the build number keeps its earlier value. Without the bundle neither
// the numbers nor the two labels change.
void TavioEffectsPref::readVersionAndCopyright() {
    std::shared_ptr<const Bundle> bundle = m_host.bundleWithIdentifier(kPaneBundleIdentifier);
    if (!bundle) return;
    if (std::optional<std::string> version = bundle->infoValue("CFBundleVersion")) {
        const std::string& v = *version;
        versionMajor = LeadingInteger(v.c_str());
        const size_t dot1 = v.find('.');
        if (dot1 != std::string::npos) {
            versionMinor = LeadingInteger(v.c_str() + dot1 + 1);
            const size_t dot2 = v.find('.', dot1 + 1);
            if (dot2 != std::string::npos) versionBuild = LeadingInteger(v.c_str() + dot2 + 1);
        }
        SetText(textVersion(), m_host.formatText("Version: %@ub", v));
    }
    if (std::optional<std::string> copyright = bundle->localizedInfoValue("NSHumanReadableCopyright"))
        SetText(textCopyright(), *copyright);
}

// The order matters. The record is read before the flags and sliders are filled from it, the
// pop-up is filled before setPresetName asks it for a title, and the full pushes come after the
// sliders are loaded. m_loaded is set last, so findPlugin sends nothing on its own and
// registryChanged does nothing until the pane holds the saved values.
void TavioEffectsPref::mainViewDidLoad() {
    m_refreshPending = true;
    if (buttonNoiseCancellation()) buttonNoiseCancellation()->setTitle("Digital noise reduction");
    if (buttonNoiseCancellationRender()) buttonNoiseCancellationRender()->setTitle("Digital noise reduction");
    ReadPrefs();
    loadFlagsFromRecord();
    findPlugin();
    setCheckBoxesFromFlags();
    loadSlidersFromRecord();
    fillPresetPopup();
    enableEQ();
    updateEQTooltips(kMaskAll);
    setPresetName();
    readVersionAndCopyright();
    updateProperties(kMaskAll);
    updateEQValues(kMaskAll);
    m_loaded = true;
}

void TavioEffectsPref::ANCPushed(Button* sender) {
    bANC = IsOn(sender) ? 1 : 0;
    FilterPrefs.bANC = bANC;
    updateProperties(kMaskANC);
    WritePrefs();
}

// Switching the basic filter off also switches its aggressive form off, so the aggressive flag is
// not left on alone. The mask grows to cover both keys in that case, and both changes go out in
// one update.
void TavioEffectsPref::noiseCancellationPushed(Button* sender) {
    unsigned long mask = kMaskLumora;
    if (IsOn(sender)) {
        bLumora = 1;
        SetEnabled(buttonLumoraAggressive(), true);
    } else {
        bLumora = 0;
        if (bLumoraAggressive == 1) {
            bLumoraAggressive = 0;
            FilterPrefs.bLumoraAggressive = 0;
            SetState(buttonLumoraAggressive(), false);
            mask |= kMaskLumoraAggressive;
        }
        SetEnabled(buttonLumoraAggressive(), false);
    }
    FilterPrefs.bLumora = bLumora;
    updateProperties(mask);
    WritePrefs();
}

void TavioEffectsPref::LumoraAggressivePushed(Button* sender) {
    unsigned long mask = kMaskLumoraAggressive;
    if (IsOn(sender)) {
        bLumoraAggressive = 1;
        // The aggressive form needs the basic one, so switching it on also sets the basic flag,
        // its box and its key.
        if (bLumora == 0) {
            bLumora = 1;
            FilterPrefs.bLumora = 1;
            SetState(buttonNoiseCancellation(), true);
            mask |= kMaskLumora;
        }
    } else {
        bLumoraAggressive = 0;
    }
    FilterPrefs.bLumoraAggressive = bLumoraAggressive;
    updateProperties(mask);
    WritePrefs();
}

// Starts in the normal mode each time: Vextor2 follows the box and Vextor3 is cleared, so at most
// one of the two is on.
void TavioEffectsPref::BeamFormingPushed(Button* sender) {
    const bool on = IsOn(sender);
    bVextor2 = on ? 1 : 0;
    bVextor3 = 0;
    SetEnabled(buttonBeamFormingAggressive(), on);
    SetState(buttonBeamFormingAggressive(), false);
    FilterPrefs.bVextor2 = bVextor2;
    FilterPrefs.bVextor3 = bVextor3;
    updateProperties(kMaskVextor);
    WritePrefs();
}

void TavioEffectsPref::BeamFormingAggressivePushed(Button* sender) {
    const bool on = IsOn(sender);
    bVextor3 = on ? 1 : 0;
    // Clearing the aggressive box falls back to Vextor2 instead of ending beam forming, which is
    // why the main box is set in both cases.
    bVextor2 = on ? 0 : 1;
    SetState(buttonBeamForming(), true);
    FilterPrefs.bVextor2 = bVextor2;
    FilterPrefs.bVextor3 = bVextor3;
    updateProperties(kMaskVextor);
    WritePrefs();
}

// The render side keeps the same dependency as the capture side: off takes the aggressive form
// with it, and LumoraAggressiveRenderPushed brings the basic form back on.
void TavioEffectsPref::noiseCancellationRenderPushed(Button* sender) {
    unsigned long mask = kMaskLumoraRender;
    if (IsOn(sender)) {
        bLumoraRender = 1;
        SetEnabled(buttonLumoraAggressiveRender(), true);
    } else {
        bLumoraRender = 0;
        if (bLumoraAggressiveRender == 1) {
            bLumoraAggressiveRender = 0;
            FilterPrefs.bLumoraAggressiveRender = 0;
            SetState(buttonLumoraAggressiveRender(), false);
            mask |= kMaskLumoraAggressiveRender;
        }
        SetEnabled(buttonLumoraAggressiveRender(), false);
    }
    FilterPrefs.bLumoraRender = bLumoraRender;
    updateProperties(mask);
    WritePrefs();
}

void TavioEffectsPref::LumoraAggressiveRenderPushed(Button* sender) {
    unsigned long mask = kMaskLumoraAggressiveRender;
    if (IsOn(sender)) {
        bLumoraAggressiveRender = 1;
        if (bLumoraRender == 0) {
            bLumoraRender = 1;
            FilterPrefs.bLumoraRender = 1;
            SetState(buttonNoiseCancellationRender(), true);
            mask |= kMaskLumoraRender;
        }
    } else {
        bLumoraAggressiveRender = 0;
    }
    FilterPrefs.bLumoraAggressiveRender = bLumoraAggressiveRender;
    updateProperties(mask);
    WritePrefs();
}

// ---- Update check ----

void TavioEffectsPref::checkForUpdatesPushed(Button* /*sender*/) {
    // A click while a check runs is ignored: one connection, one buffer, one sheet at a time.
    if (m_updateReceiveData) return;
    UrlRequest request;
    std::string server = m_updateServer;
    while (!server.empty() && server.back() == '/') server.pop_back();
    request.url = server + kVersionFilePath;
    request.timeoutSeconds = m_updateTimeoutSeconds;
    // The presence of this buffer marks a check as running, so it must be emptied again on every
    // path that ends the check.
    m_updateReceiveData.emplace();
    m_connection = m_loader.start(request, *this);
    if (!m_connection) {
        m_updateReceiveData.reset();
        showUpdateSheet(kNoConnectionText, false);
        return;
    }
    // The loaders' time-out only covers silence: a server that trickles keeps a
    // connection alive. The deadline is checked by a host timer and at every event.
    m_updateDeadline = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(m_updateDeadlineSeconds));
    // The timer's firing is the deadline, even if a coarse host timer fires a little early.
    m_updateDeadlineTimer = m_host.scheduledTimer(m_updateDeadlineSeconds, [this] {
        // A firing after the check has ended must not show a second result.
        if (!m_updateReceiveData) return;
        endUpdateCheck();
        showUpdateSheet(kNoConnectionText, false);
    });
}

// Ends a check from any state and may be called when none is running. It destroys the connection,
// so an event handler must not use its connection argument after this call.
void TavioEffectsPref::endUpdateCheck() {
    m_updateReceiveData.reset();
    m_connection.reset();
    if (m_updateDeadlineTimer) m_updateDeadlineTimer->invalidate();
    m_updateDeadlineTimer.reset();
}

// When this returns true the check is over and its sheet requested, so the calling handler must
// return at once.
bool TavioEffectsPref::endUpdateCheckPastDeadline() {
    if (!m_updateReceiveData || std::chrono::steady_clock::now() < m_updateDeadline) return false;
    endUpdateCheck();
    showUpdateSheet(kNoConnectionText, false);
    return true;
}

void TavioEffectsPref::didReceiveResponse(UrlConnection& connection) {
    // Events count only for the current connection and while a check runs; a late event from an
    // earlier one is dropped.
    if (&connection != m_connection.get() || !m_updateReceiveData) return;
    if (endUpdateCheckPastDeadline()) return;
    // A further response starts the body afresh, so bytes received before it are not mixed into
    // the version text.
    m_updateReceiveData->clear();
}

void TavioEffectsPref::didReceiveData(UrlConnection& connection, const uint8_t* data, size_t size) {
    if (&connection != m_connection.get() || !m_updateReceiveData) return;
    if (endUpdateCheckPastDeadline()) return;
    // The limit is tested before the block is added, so the buffer does not grow beyond
    // kMaxUpdateResponseBytes.
    if (m_updateReceiveData->size() + size > kMaxUpdateResponseBytes) {
        // Not a version file: stop reading and answer as for any broken file.
        endUpdateCheck();
        showUpdateSheet(kLatestVersionText, false);
        return;
    }
    m_updateReceiveData->insert(m_updateReceiveData->end(), data, data + size);
}

void TavioEffectsPref::didFailWithError(UrlConnection& connection, const std::string& /*error*/) {
    if (&connection != m_connection.get()) return;
    endUpdateCheck();
    showUpdateSheet(kNoConnectionText, false);
}

// Expects "KV", up to three comma-separated numbers and, further on, an address that ends at a
// carriage return. Only a higher version with an acceptable address offers a download; any other
// finished answer reports that the installed version is the latest.
void TavioEffectsPref::didFinishLoading(UrlConnection& connection) {
    if (&connection != m_connection.get() || !m_updateReceiveData) return;
    if (endUpdateCheckPastDeadline()) return;
    // The bytes are moved out first because endUpdateCheck discards the buffer.
    std::vector<uint8_t> text = std::move(*m_updateReceiveData);
    endUpdateCheck();

    const size_t n = text.size();
    if (n > 0) {
        // Overwriting the last byte ends the text for the C string functions below, so they cannot
        // run past the buffer. A one-byte answer becomes an empty string and fails the "KV" test.
        text[n - 1] = 0;  // the last byte is never content
        const char* s = reinterpret_cast<const char*>(text.data());
        if (s[0] == 'K' && s[1] == 'V') {
            const PublishedVersion p = ScanPublishedVersion(s + 2);
            const int32_t installed[3] = {versionMajor, versionMinor, versionBuild};
            bool newer = false;
            // The first differing number decides, and numbers missing from the answer are not
            // compared. With 2.10.7 installed, "2,11" is newer, while "2,10" is not.
            for (int i = 0; i < p.count; ++i) {
                if (p.number[i] != installed[i]) {
                    newer = p.number[i] > installed[i];
                    break;
                }
            }
            if (newer) {
                if (const char* http = std::strstr(s + 2, "http")) {
                    if (const char* cr = std::strchr(http, '\r')) {
                        std::string address(http, static_cast<size_t>(cr - http));
                        if (IsOpenableDownloadAddress(address)) {
                            m_updateURL = std::move(address);
                            showUpdateSheet(kNewerVersionText, true);
                            return;
                        }
                    }
                }
            }
        }
    }
    showUpdateSheet(kLatestVersionText, false);
}

// The sheet is attached to the window of the update button. Without that button nothing is shown,
// and an address kept for the download is dropped because no sheet will end to clear it.
void TavioEffectsPref::showUpdateSheet(const char* message, bool offerDownload) {
    Alert alert;
    alert.messageText = kUpdateSheetTitle;
    alert.informativeText = message;
    alert.defaultButton = offerDownload ? "Download" : "OK";
    if (offerDownload) alert.alternateButton = "Not Now";
    Control* window = buttonCheckForUpdates();
    if (!window) {  // no window to carry the sheet
        if (offerDownload) m_updateURL.reset();
        return;
    }
    // The sheet may end after the pane is gone; the ending then does nothing.
    std::weak_ptr<int> alive = m_alive;
    if (offerDownload)
        m_host.beginSheet(alert, *window, [this, alive](int rc) { if (!alive.expired()) alertUpdateDidEnd(rc); });
    else
        m_host.beginSheet(alert, *window, [this, alive](int rc) { if (!alive.expired()) alertNoUpdateDidEnd(rc); });
}

// Only the default button opens the stored address. It is cleared for every answer, so it cannot
// carry over to a later sheet.
void TavioEffectsPref::alertUpdateDidEnd(int returnCode) {
    if (returnCode == kAlertDefaultReturn && m_updateURL) m_host.openURL(*m_updateURL);
    m_updateURL.reset();
}

void TavioEffectsPref::alertNoUpdateDidEnd(int /*returnCode*/) {}

}  // namespace tavio
