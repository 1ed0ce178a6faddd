// The settings pane's principal object: the settings record and flags, the settings file, device
// discovery over the user-side registry calls, the property pushes to every plug-in object, the
// equalizer presets and sliders, the feature switches and the update check.
// Single-threaded: the host calls everything, and delivers the timer, sheet and network
// callbacks, on the main thread. Outlets that are not connected are skipped.
#pragma once

#include "TavioEffects/PaneHost.h"
#include "TavioEffects/UrlLoading.h"
#include "platform/IOKitUser.h"
#include "settings/EQPresets.h"
#include "settings/FilterPrefs.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavio {

constexpr const char* kPaneBundleIdentifier = "com.korvane.tavioeffects.pref";
constexpr const char* kOurName = "com_Korvane_driver_TavioUSBAudioPlugin";
constexpr const char* kMakerTag = "Korvane";
constexpr const char* kVersionFilePath = "/downloads/software/TavioMacVersion.txt";
constexpr const char* kUpdateSheetTitle = "Tavio's Audio Enhancements";
constexpr const char* kNewerVersionText =
    "A newer version of Tavio's Audio Enhancements is available. Do you want to download it now?";
constexpr const char* kLatestVersionText = "You are running the latest version of Tavio's Audio Enhancements.";
constexpr const char* kNoConnectionText = "A connection to the internet can not be established. Check again later.";
constexpr long kMaxPlugins = 10;
constexpr double kDeviceTimerSeconds = 4.0;
constexpr double kUpdateTimeoutSeconds = 5.0;
// The whole check, however the server answers, ends with the failure sheet after this long.
constexpr double kUpdateDeadlineSeconds = 30.0;
constexpr size_t kMaxUpdateResponseBytes = 64 * 1024;  // a larger version file is treated as broken

// The listed plug-in objects: the first g_iNumPlugins handles of g_sOurPlugin, each holding one
// reference. Module state of the pane (one pane per process).
extern long g_iNumPlugins;
extern io_object_t g_sOurPlugin[kMaxPlugins];

// Switch property mask bits (updateProperties).
enum : unsigned long {
    kMaskLumora = 1,
    kMaskVextor = 2,  // "Vextor2" then "Vextor3"
    kMaskLumoraRender = 4,
    kMaskEQEnabled = 8,
    kMaskLumoraAggressive = 16,
    kMaskLumoraAggressiveRender = 32,
    kMaskANC = 64,
    kMaskAll = 65535,
};

// Band gain in tenths of a dB from a slider value in dB: × 10 in single precision, truncated toward
// zero (saturated at the 32-bit range; NaN gives 0).
long BandGainFromSlider(float valueDb);

// The decimal number at the start of text: leading white space and a sign allowed, 0 when no digit
// follows, saturated at the 32-bit range.
int32_t LeadingInteger(const char* text);

// The three numbers after the "KV" marker, "%d,%d,%d"; count says how many were read.
struct PublishedVersion {
    int32_t number[3] = {0, 0, 0};
    int count = 0;
};
PublishedVersion ScanPublishedVersion(const char* text);

// True when text is an http:// or https:// address with a host, of printable ASCII without spaces.
bool IsOpenableDownloadAddress(const std::string& text);

// Compile-time default of the update server ("http://host[:port]"), overridden at run time by the
// environment variable TAVIO_UPDATE_SERVER when it is set and not empty.
std::string DefaultUpdateServer();

#define TAVIO_OUTLET(Type, name, Setter)                              \
public:                                                               \
    Type* name() const { return m_##name.get(); }                     \
    void Setter(std::shared_ptr<Type> v) { m_##name = std::move(v); } \
                                                                      \
private:                                                              \
    std::shared_ptr<Type> m_##name;

#define TAVIO_INDEXED_OUTLET(Type, array, index, name, Setter)                   \
public:                                                                          \
    Type* name() const { return array[index].get(); }                            \
    void Setter(std::shared_ptr<Type> v) { array[index] = std::move(v); }

class TavioEffectsPref : private UrlConnectionDelegate {
public:
    TavioEffectsPref(PaneHost& host, UrlLoader& loader);
    ~TavioEffectsPref() override;  // dealloc
    TavioEffectsPref(const TavioEffectsPref&) = delete;
    TavioEffectsPref& operator=(const TavioEffectsPref&) = delete;

    // Settings of this port: the settings folder (default DefaultSettingsFolder()), the update
    // server (default DefaultUpdateServer()) and the update check's time-out (5.0 s).
    void setSettingsFolder(const std::string& folder) { m_settingsFolder = folder; }
    const std::string& settingsFolder() const { return m_settingsFolder; }
    std::string settingsFilePath() const { return m_settingsFolder + "/" + kSettingsFileName; }
    std::string latencyFilePath() const { return m_settingsFolder + "/" + kLatencyFileName; }
    void setUpdateServer(const std::string& server) { m_updateServer = server; }
    const std::string& updateServer() const { return m_updateServer; }
    void setUpdateTimeout(double seconds) { m_updateTimeoutSeconds = seconds; }
    void setUpdateDeadline(double seconds) { m_updateDeadlineSeconds = seconds; }

    // Host calls.
    void mainViewDidLoad();
    void willSelect();
    void willUnselect();

    // Control actions.
    void ANCPushed(Button* sender);
    void noiseCancellationPushed(Button* sender);
    void LumoraAggressivePushed(Button* sender);
    void BeamFormingPushed(Button* sender);
    void BeamFormingAggressivePushed(Button* sender);
    void noiseCancellationRenderPushed(Button* sender);
    void LumoraAggressiveRenderPushed(Button* sender);
    void EQEnabledPushed(Button* sender);
    // The capture latency mode: kept in its own file beside the settings file and sent as
    // "LowLatency" and "ConstantLatency". At load and to a newly listed object it is sent only
    // while on (off is every object's own default), so the load's pushes are otherwise the same.
    void LowLatencyPushed(Button* sender);
    void ConstantLatencyPushed(Button* sender);
    void sliderChanged(Slider* sender);
    void presetChanged(PopUpButton* sender);
    void checkForUpdatesPushed(Button* sender);

    // Settings model and pushes.
    bool ReadPrefs();
    bool WritePrefs();
    void updateProperties(unsigned long mask);
    void updateEQValues(unsigned long mask);

    // Discovery. Once the load sequence has run, every walk sends each plug-in object it lists
    // for the first time every switch and every band (the load's push), so a device attached
    // while the pane is open takes the pane's settings at once.
    bool findPlugin();
    void showFilters(ViewObject* sender);
    void deviceTimer();

    // What the front end saw change in the registry since its last call (delivered on the
    // main thread). A host that starts again may give its objects the identifiers of the ones
    // it had before, so an arrival is named rather than inferred from a new identifier.
    struct RegistryChanges {
        uint64_t latestEntryID = 0;      // the object whose properties changed last; 0: none
        std::vector<uint64_t> arrived;   // objects that were registered
        bool hostChanged = false;        // the host came or went: every object counts as arrived
    };
    // Walks again, the arrived objects counting as new (they take the pane's settings), then
    // follows the listed plug-in objects. For each switch and band: when every object that
    // publishes it agrees on a value, the pane takes that value. When they disagree (one device
    // set apart, `--device N`), the pane keeps its own value as long as an object has it, so it
    // does not carry one device's setting into the file and from there to every device; only a
    // value that no object has gives way, to that of the object that changed last (none, or one
    // not listed: the first listed object's). What the pane takes moves its flags, record, check
    // boxes and sliders, and the settings file is rewritten, only when something changed.
    // Nothing is sent back to the objects. Ignored before the load sequence.
    void registryChanged(const RegistryChanges& changes);

    // Equalizer controls.
    void enableEQ();
    void setPresetName();
    void updateEQTooltips(unsigned long mask);

    // Sheet endings of the update check.
    void alertUpdateDidEnd(int returnCode);
    void alertNoUpdateDidEnd(int returnCode);

    // State, readable for the front end and tests.
    tagFilterPrefs FilterPrefs;
    uint8_t bANC = 0, bLumora = 0, bLumoraAggressive = 0, bLumoraRender = 0, bLumoraAggressiveRender = 0,
            bVextor2 = 0, bVextor3 = 0, bEQEnabled = 0;
    uint8_t bLowLatency = 0, bConstantLatency = 0;
    int32_t versionMajor = 0, versionMinor = 0, versionBuild = 0;
    bool updateCheckRunning() const { return m_updateReceiveData.has_value(); }
    const std::optional<std::string>& updateURL() const { return m_updateURL; }
    bool timerRunning() const { return m_updateTimer != nullptr; }

    TAVIO_OUTLET(Button, buttonNoiseCancellation, setButtonNoiseCancellation)
    TAVIO_OUTLET(Button, buttonLumoraAggressive, setButtonLumoraAggressive)
    TAVIO_OUTLET(Button, buttonANC, setButtonANC)
    TAVIO_OUTLET(Button, buttonBeamForming, setButtonBeamForming)
    TAVIO_OUTLET(Button, buttonBeamFormingAggressive, setButtonBeamFormingAggressive)
    TAVIO_OUTLET(Button, buttonNoiseCancellationRender, setButtonNoiseCancellationRender)
    TAVIO_OUTLET(Button, buttonLumoraAggressiveRender, setButtonLumoraAggressiveRender)
    TAVIO_OUTLET(Button, buttonEQEnabled, setButtonEQEnabled)
    TAVIO_OUTLET(Button, buttonCheckForUpdates, setButtonCheckForUpdates)
    TAVIO_OUTLET(Button, buttonLowLatency, setButtonLowLatency)
    TAVIO_OUTLET(Button, buttonConstantLatency, setButtonConstantLatency)
    TAVIO_OUTLET(TextField, textDevices, setTextDevices)
    TAVIO_OUTLET(TextField, textPresetName, setTextPresetName)
    TAVIO_OUTLET(TextField, textVersion, setTextVersion)
    TAVIO_OUTLET(TextField, textCopyright, setTextCopyright)
    TAVIO_OUTLET(TextField, text12dB, setText12dB)
    TAVIO_OUTLET(TextField, text0dB, setText0dB)
    TAVIO_OUTLET(TextField, textn12dB, setTextn12dB)
    TAVIO_OUTLET(PopUpButton, popupPresets, setPopupPresets)
    TAVIO_OUTLET(ViewObject, tabView, setTabView)
    TAVIO_OUTLET(ViewObject, tabSpeakers, setTabSpeakers)
    TAVIO_INDEXED_OUTLET(Slider, m_sliders, 0, sliderEQ_0, setSliderEQ_0)
    TAVIO_INDEXED_OUTLET(Slider, m_sliders, 1, sliderEQ_1, setSliderEQ_1)
    TAVIO_INDEXED_OUTLET(Slider, m_sliders, 2, sliderEQ_2, setSliderEQ_2)
    TAVIO_INDEXED_OUTLET(Slider, m_sliders, 3, sliderEQ_3, setSliderEQ_3)
    TAVIO_INDEXED_OUTLET(Slider, m_sliders, 4, sliderEQ_4, setSliderEQ_4)
    TAVIO_INDEXED_OUTLET(Slider, m_sliders, 5, sliderEQ_5, setSliderEQ_5)
    TAVIO_INDEXED_OUTLET(Slider, m_sliders, 6, sliderEQ_6, setSliderEQ_6)
    TAVIO_INDEXED_OUTLET(Slider, m_sliders, 7, sliderEQ_7, setSliderEQ_7)
    TAVIO_INDEXED_OUTLET(Slider, m_sliders, 8, sliderEQ_8, setSliderEQ_8)
    TAVIO_INDEXED_OUTLET(Slider, m_sliders, 9, sliderEQ_9, setSliderEQ_9)
    TAVIO_INDEXED_OUTLET(TextField, m_bandLabels, 0, text31Hz, setText31Hz)
    TAVIO_INDEXED_OUTLET(TextField, m_bandLabels, 1, text62Hz, setText62Hz)
    TAVIO_INDEXED_OUTLET(TextField, m_bandLabels, 2, text125Hz, setText125Hz)
    TAVIO_INDEXED_OUTLET(TextField, m_bandLabels, 3, text250Hz, setText250Hz)
    TAVIO_INDEXED_OUTLET(TextField, m_bandLabels, 4, text500Hz, setText500Hz)
    TAVIO_INDEXED_OUTLET(TextField, m_bandLabels, 5, text1KHz, setText1KHz)
    TAVIO_INDEXED_OUTLET(TextField, m_bandLabels, 6, text2KHz, setText2KHz)
    TAVIO_INDEXED_OUTLET(TextField, m_bandLabels, 7, text4KHz, setText4KHz)
    TAVIO_INDEXED_OUTLET(TextField, m_bandLabels, 8, text8KHz, setText8KHz)
    TAVIO_INDEXED_OUTLET(TextField, m_bandLabels, 9, text16KHz, setText16KHz)

public:
    Slider* slider(int band) const { return band >= 0 && band < kNumEQBands ? m_sliders[band].get() : nullptr; }

private:
    // URL loading callbacks of the update check.
    void didReceiveResponse(UrlConnection& connection) override;
    void didReceiveData(UrlConnection& connection, const uint8_t* data, size_t size) override;
    void didFailWithError(UrlConnection& connection, const std::string& error) override;
    void didFinishLoading(UrlConnection& connection) override;

    void loadFlagsFromRecord();
    void setCheckBoxesFromFlags();
    void loadSlidersFromRecord();
    void fillPresetPopup();
    void readVersionAndCopyright();
    void showUpdateSheet(const char* message, bool offerDownload);
    void endUpdateCheck();  // drops the buffer, the connection and the deadline timer
    // Ends a running check with the failure sheet once its deadline has passed; true if it did.
    bool endUpdateCheckPastDeadline();
    void releasePlugins();
    void sendSwitches(io_object_t plugin, unsigned long mask) const;
    void sendBands(io_object_t plugin, unsigned long mask) const;
    void sendLatency(io_object_t plugin, bool evenWhenOff) const;
    void latencyChanged();
    void followPlugins(uint64_t latestEntryID);

    PaneHost& m_host;
    UrlLoader& m_loader;
    std::string m_settingsFolder;
    std::string m_updateServer;
    double m_updateTimeoutSeconds = kUpdateTimeoutSeconds;
    double m_updateDeadlineSeconds = kUpdateDeadlineSeconds;
    std::chrono::steady_clock::time_point m_updateDeadline{};
    std::unique_ptr<Timer> m_updateDeadlineTimer;

    std::shared_ptr<Slider> m_sliders[kNumEQBands];
    std::shared_ptr<TextField> m_bandLabels[kNumEQBands];

    bool m_refreshPending = false;
    bool m_loaded = false;                 // the load sequence has run
    std::vector<uint64_t> m_listedEntries;  // entry identifiers of the last walk's list
    std::unique_ptr<Timer> m_updateTimer;

    std::optional<std::vector<uint8_t>> m_updateReceiveData;
    std::unique_ptr<UrlConnection> m_connection;
    std::optional<std::string> m_updateURL;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);  // lets late sheet endings see the pane is gone
};

#undef TAVIO_OUTLET
#undef TAVIO_INDEXED_OUTLET

}  // namespace tavio
