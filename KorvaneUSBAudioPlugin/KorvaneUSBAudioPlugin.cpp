/*
 * Connects a USB audio driver plugin to sample processing for the capture and render directions.
 * Initialisation checks the vendor, sets defaults, publishes them as properties, reads the boost
 * and equaliser configuration and connects once to a local socket. Later property changes are
 * stored in atomics and, for most switches, only raise a pending flag; the next capture or render
 * buffer takes that flag and applies the options before processing its samples. Equaliser changes
 * bypass the flags and take effect inside the property call. The kernel's major version decides
 * whether a reset does its work or returns at once.
 */
#include "KorvaneUSBAudioPlugin/KorvaneUSBAudioPlugin.h"

#include <cstring>
#include <mutex>

#include "KorvaneUSBAudioPlugin/ProcessFloatSamples.h"
#include "platform/KernSocket.h"
#include "platform/Sysctl.h"

OSDefineMetaClassAndStructors(com_Korvane_driver_TavioUSBAudioPlugin, AppleUSBAudioPlugin)

std::atomic<int32_t> g_iKernelVersion{0};

namespace {
// Relaxed order is enough for the settings themselves because the release store and acquire
// exchange on the pending flags make earlier setting writes visible to the audio calls.
constexpr auto kRelaxed = std::memory_order_relaxed;

std::atomic<uint16_t> g_supportedVendorID{kTavioVendorID};
// Guards g_socketPath, since a std::string can't be read while another thread assigns it.
std::mutex g_socketPathLock;
std::string g_socketPath = kTavioDaemonSocketPath;

// Configuration ranges, in the units of the configuration.
constexpr int32_t kEQAfterMinHz = 30, kEQAfterMaxHz = 17000;
constexpr float kEQAfterMinDB = -30.0f, kEQAfterMaxDB = 30.0f;          // -300..300 tenths
constexpr float kEQAfterMinWidth = 0.01f, kEQAfterMaxWidth = 0.99f;     // 1..99 hundredths
constexpr unsigned kEQAfterMaxElements = 32;

const char* const kBandKeys[10] = {"EQ0", "EQ1", "EQ2", "EQ3", "EQ4", "EQ5", "EQ6", "EQ7", "EQ8", "EQ9"};
}  // namespace

// Which pending flag a switch key raises.
enum class Side { Capture, Render, None };

// One row ties a property name to its atomic member, so pluginInit can clear and setProperties can
// update every switch with the same loop. A new switch also needs an entry in
// publishInitialSettings, which keeps its own list.
struct com_Korvane_driver_TavioUSBAudioPlugin::SwitchKey {
    const char* key;
    // A pointer to member, not to an object: the table is shared and each use binds it to an
    // instance with this->*k.field.
    Flag com_Korvane_driver_TavioUSBAudioPlugin::*field;
    Side side;
};

// In the order setProperties handles them.
const com_Korvane_driver_TavioUSBAudioPlugin::SwitchKey com_Korvane_driver_TavioUSBAudioPlugin::kSwitchKeys[11] = {
    {"ANC", &com_Korvane_driver_TavioUSBAudioPlugin::anc_, Side::Capture},
    {"Lumora", &com_Korvane_driver_TavioUSBAudioPlugin::lumora_, Side::Capture},
    {"LumoraAggressive", &com_Korvane_driver_TavioUSBAudioPlugin::lumoraAggressive_, Side::Capture},
    {"Vextor2", &com_Korvane_driver_TavioUSBAudioPlugin::vextor2_, Side::Capture},
    {"Vextor3", &com_Korvane_driver_TavioUSBAudioPlugin::vextor3_, Side::Capture},
    {"Quellix", &com_Korvane_driver_TavioUSBAudioPlugin::quellix_, Side::Capture},
    {"LumoraRender", &com_Korvane_driver_TavioUSBAudioPlugin::lumoraRender_, Side::Render},
    {"LumoraAggressiveRender", &com_Korvane_driver_TavioUSBAudioPlugin::lumoraAggressiveRender_, Side::Render},
    {"EQEnabled", &com_Korvane_driver_TavioUSBAudioPlugin::eqEnabled_, Side::None},
    {"LowLatency", &com_Korvane_driver_TavioUSBAudioPlugin::lowLatency_, Side::Capture},
    {"ConstantLatency", &com_Korvane_driver_TavioUSBAudioPlugin::constantLatency_, Side::Capture},
};

// Reads leading decimal digits and stops at the first other character, so "22.3.0" gives 22. Null,
// an empty string or a leading sign or space gives 0; a value too large for 32 bits wraps.
uint32_t my_atoi(const char* s) {
    if (s == nullptr) return 0;
    const std::size_t n = std::strlen(s);
    uint32_t value = 0;
    for (std::size_t i = 0; i < n && s[i] >= '0' && s[i] <= '9'; ++i)
        value = value * 10u + static_cast<uint32_t>(s[i] - '0');
    return value;
}

void com_Korvane_driver_TavioUSBAudioPlugin::setSupportedVendorID(uint16_t vendorID) {
    g_supportedVendorID.store(vendorID, kRelaxed);
}
uint16_t com_Korvane_driver_TavioUSBAudioPlugin::supportedVendorID() { return g_supportedVendorID.load(kRelaxed); }

void com_Korvane_driver_TavioUSBAudioPlugin::setDaemonSocketPath(std::string path) {
    std::lock_guard<std::mutex> g(g_socketPathLock);
    g_socketPath = std::move(path);
}
// Returns a copy made under the lock, so the caller can use the path after another thread has
// replaced it.
std::string com_Korvane_driver_TavioUSBAudioPlugin::daemonSocketPath() {
    std::lock_guard<std::mutex> g(g_socketPathLock);
    return g_socketPath;
}

// ---- Lifecycle

IOReturn com_Korvane_driver_TavioUSBAudioPlugin::pluginInit(IOService* provider, uint16_t vendorID, uint16_t modelID) {
    const IOReturn r = AppleUSBAudioPlugin::pluginInit(provider, vendorID, modelID);
    // The vendor test comes before the test of r, so a foreign vendor gets kIOReturnNoDevice even
    // when the base class failed with another code.
    if (vendorID != supportedVendorID()) return kIOReturnNoDevice;
    if (r != kIOReturnSuccess) return r;

    sampleRate_.store(44100, kRelaxed);
    channels_.store(2, kRelaxed);
    setProcessingParameters(44100, 2);

    registerService(0);

    // The buffer is zeroed and its last byte kept zero: a release longer than
    // 11 characters is cut, never left unterminated.
    char release[12] = {};
    std::size_t length = sizeof release - 1;
    sysctlbyname("kern.osrelease", release, &length, nullptr, 0);
    // Only the major number survives, as my_atoi stops at the first dot. If the call leaves the
    // buffer zeroed the result is 0, which pluginReset and pluginStop treat like any version up to
    // 12.
    const auto major = static_cast<int32_t>(my_atoi(release));
    g_iKernelVersion.store(major, kRelaxed);
    setKernelVersion(major);

    for (const SwitchKey& k : kSwitchKeys) (this->*k.field).store(0, kRelaxed);
    // Lumora is the one switch that starts on; this must agree with the values
    // publishInitialSettings puts in the properties.
    lumora_.store(1, kRelaxed);
    // Both flags start raised so that the first buffer in each direction applies these defaults
    // without waiting for a property change.
    renderPending_.store(1, std::memory_order_release);
    capturePending_.store(1, std::memory_order_release);

    publishInitialSettings();
    readConfiguration();
    startDaemon();
    return kIOReturnSuccess;
}

// Opens a local stream socket, connects it to the daemon's path and closes it again without
// sending data. Results are not reported, so pluginInit succeeds whether or not anything is
// listening.
void com_Korvane_driver_TavioUSBAudioPlugin::startDaemon() {
    socket_t so = nullptr;
    if (sock_socket(PF_LOCAL, SOCK_STREAM, 0, nullptr, nullptr, &so) == 0 && so != nullptr) {
        sockaddr_un_k addr{};
        const std::string path = daemonSocketPath();
        // Cuts the path to leave at least one byte of the zeroed sun_path untouched; the strlen
        // below depends on that terminator.
        const std::size_t n = std::min(path.size(), sizeof addr.sun_path - 1);
        std::memcpy(addr.sun_path, path.data(), n);
        addr.sun_family = AF_LOCAL;
        // The 2 counts the one-byte length and family fields ahead of the path: a 20-character
        // path gives 22.
        addr.sun_len = static_cast<uint8_t>(std::strlen(addr.sun_path) + 2);
        sock_connect(so, &addr, 0);
    }
    if (so != nullptr) sock_close(so);
}

IOReturn com_Korvane_driver_TavioUSBAudioPlugin::pluginStart() {
    const IOReturn r = AppleUSBAudioPlugin::pluginStart();
    if (r == kIOReturnSuccess) resetProcessingState();
    return r;
}

IOReturn com_Korvane_driver_TavioUSBAudioPlugin::pluginReset() {
    // Above major version 12 a reset leaves the processing state as it is. pluginStop therefore
    // can't rely on this method there and repeats the two calls itself.
    if (g_iKernelVersion.load(kRelaxed) > 12) return kIOReturnSuccess;
    setProcessingParameters(static_cast<int32_t>(sampleRate()), static_cast<int32_t>(channels()));
    resetProcessingState();
    return kIOReturnSuccess;
}

IOReturn com_Korvane_driver_TavioUSBAudioPlugin::pluginSetFormat(const IOAudioStreamFormat* format,
                                                                 const IOAudioSampleRate* rate) {
    // A null argument keeps the stored value, so a call with only a rate of 48000 reconfigures
    // processing for 48000 and the previous channel count.
    if (rate != nullptr) sampleRate_.store(rate->whole, kRelaxed);
    if (format != nullptr) channels_.store(format->fNumChannels, kRelaxed);
    setProcessingParameters(static_cast<int32_t>(sampleRate()), static_cast<int32_t>(channels()));
    return kIOReturnSuccess;
}

IOReturn com_Korvane_driver_TavioUSBAudioPlugin::pluginStop() {
    if (g_iKernelVersion.load(kRelaxed) <= 12) {
        pluginReset();
    } else {
        setProcessingParameters(static_cast<int32_t>(sampleRate()), static_cast<int32_t>(channels()));
        resetProcessingState();
    }
    return AppleUSBAudioPlugin::pluginStop();
}

// ---- Audio

IOReturn com_Korvane_driver_TavioUSBAudioPlugin::pluginProcessInput(float* buffer, uint32_t frames,
                                                                    uint32_t channelsInBuffer) {
    const uint32_t rate = sampleRate_.load(kRelaxed);
    // Unsupported formats leave the buffer unchanged and still report success. Returning before
    // the exchange below also keeps a pending change raised until a buffer that can be processed
    // arrives.
    if ((rate != 44100 && rate != 48000) || channels_.load(kRelaxed) > 2) return kIOReturnSuccess;
    if (buffer == nullptr) return kIOReturnSuccess;
    // Taking and clearing the flag in one step loses no update: a change made after the exchange
    // raises it again, and the next buffer applies it.
    if (capturePending_.exchange(0, std::memory_order_acquire) != 0) {
        setCaptureLatencyMode(lowLatency_.load(kRelaxed) != 0, constantLatency_.load(kRelaxed) != 0);
        setFilterOptions(lumora_.load(kRelaxed) != 0, lumoraAggressive_.load(kRelaxed) != 0,
                         vextor2_.load(kRelaxed) != 0, vextor3_.load(kRelaxed) != 0, anc_.load(kRelaxed) != 0);
    }
    processSamples(buffer, frames, channelsInBuffer);
    return kIOReturnSuccess;
}

// Render counterpart of pluginProcessInput with its own flag, and without the limits on rate and
// channel count.
IOReturn com_Korvane_driver_TavioUSBAudioPlugin::pluginProcess(float* buffer, uint32_t frames,
                                                               uint32_t channelsInBuffer) {
    if (buffer == nullptr) return kIOReturnSuccess;
    if (renderPending_.exchange(0, std::memory_order_acquire) != 0)
        setFilterRenOptions(lumoraRender_.load(kRelaxed) != 0, lumoraAggressiveRender_.load(kRelaxed) != 0);
    processSamplesRender(buffer, frames, channelsInBuffer);
    return kIOReturnSuccess;
}

// ---- Properties

IOReturn com_Korvane_driver_TavioUSBAudioPlugin::setProperties(OSObject* properties) {
    OSDictionary* dict = safeMetaCast<OSDictionary>(properties);
    if (dict == nullptr) return kIOReturnUnsupported;

    for (const SwitchKey& k : kSwitchKeys) {
        OSBoolean* b = safeMetaCast<OSBoolean>(dict->getObject(k.key));
        // A missing key and a value that is not a boolean are both skipped, so callers may send
        // only the switches they want changed.
        if (b == nullptr) continue;
        const uint8_t value = b == kOSBooleanTrue ? 1 : 0;
        Flag& field = this->*k.field;
        if (field.load(kRelaxed) == value) continue;
        // The value must be stored before the flag is raised; otherwise an audio call could clear
        // the flag, read the old value and miss the change.
        field.store(value, kRelaxed);
        if (k.side == Side::Capture) capturePending_.store(1, std::memory_order_release);
        if (k.side == Side::Render) renderPending_.store(1, std::memory_order_release);
        setProperty(k.key, value != 0);
        // EQEnabled is the only row with Side::None, and this line relies on that: another such
        // row would switch the equaliser too.
        if (k.side == Side::None) setEQEnabled(value != 0);
    }

    for (int band = 0; band < 10; ++band) {
        OSNumber* n = safeMetaCast<OSNumber>(dict->getObject(kBandKeys[band]));
        if (n == nullptr) continue;
        // The cast recovers negative gains from the unsigned number: 4294967236 becomes -60, which
        // is stored as -6.0 dB.
        const auto v = static_cast<int32_t>(n->unsigned32BitValue());
        eqValues_[band].store(static_cast<float>(v) / 10.0f, kRelaxed);
        float dB[10];
        for (int i = 0; i < 10; ++i) dB[i] = eqValues_[i].load(kRelaxed);
        // The setter takes all ten bands, so each changed band sends the full set, including
        // earlier bands from this same dictionary.
        setEQValues(dB);
        setProperty(kBandKeys[band], static_cast<unsigned long long>(static_cast<uint32_t>(v)), 32);
    }
    return kIOReturnSuccess;
}

void com_Korvane_driver_TavioUSBAudioPlugin::publishInitialSettings() {
    const struct { const char* key; bool value; } initial[] = {
        {"ANC", false},    {"Vextor2", false},      {"Vextor3", false},
        {"Lumora", true},  {"LumoraAggressive", false}, {"Quellix", false},
        {"LumoraRender", false}, {"LumoraAggressiveRender", false}, {"EQEnabled", false},
        {"LowLatency", false}, {"ConstantLatency", false},
    };
    for (const auto& p : initial) setProperty(p.key, p.value);
    for (const char* key : kBandKeys) setProperty(key, 0ull, 32);
    for (auto& v : eqValues_) v.store(0.0f, kRelaxed);
}

void com_Korvane_driver_TavioUSBAudioPlugin::readConfiguration() {
    if (OSNumber* n = safeMetaCast<OSNumber>(getProperty("micBoost")))
        setMicBoost(static_cast<float>(n->unsigned32BitValue()) / 100.0f);
    if (OSNumber* n = safeMetaCast<OSNumber>(getProperty("speakerBoost")))
        setSpkrBoost(static_cast<float>(n->unsigned32BitValue()) / 100.0f);
    if (OSArray* a = safeMetaCast<OSArray>(getProperty("EQAfter"))) readEQAfter(a);
}

// Reads a flat list of triples: frequency in Hz, gain in tenths of a dB, width in hundredths. For
// example 1000, -60, 50 means 1000 Hz, -6 dB and 0.5.
void com_Korvane_driver_TavioUSBAudioPlugin::readEQAfter(OSArray* array) {
    const unsigned c = array->getCount();
    eqAfterCount_ = c / 3;
    // Together the limit of 32 and the multiple of 3 allow at most 30 elements, so the band index
    // below stays within 0 to 9.
    if (c < 3 || c > kEQAfterMaxElements || c % 3 != 0) {
        eqAfterCount_ = 0;
        return;
    }
    // Once set it stays set, so a single out-of-range band keeps the whole list from being
    // applied.
    bool invalid = false;
    for (uint32_t i = 0; i < eqAfterCount_; ++i) {
        if (OSNumber* n = safeMetaCast<OSNumber>(array->getObject(3 * i))) {
            eqAfterFrequency_[i] = static_cast<int32_t>(n->unsigned32BitValue());
            invalid |= eqAfterFrequency_[i] < kEQAfterMinHz || eqAfterFrequency_[i] > kEQAfterMaxHz;
        }
        if (OSNumber* n = safeMetaCast<OSNumber>(array->getObject(3 * i + 1))) {
            const auto v = static_cast<int32_t>(n->unsigned32BitValue());
            eqAfterGain_[i] = static_cast<float>(v) / 10.0f;
            invalid |= v < -300 || v > 300;
        }
        if (OSNumber* n = safeMetaCast<OSNumber>(array->getObject(3 * i + 2))) {
            const auto v = static_cast<int32_t>(n->unsigned32BitValue());
            eqAfterWidth_[i] = static_cast<float>(v) / 100.0f;
            invalid |= v < 1 || v > 99;
        }
        // An element that is not a number keeps the field's previous value;
        // a band is passed on only if what it holds is in range.
        invalid |= eqAfterFrequency_[i] < kEQAfterMinHz || eqAfterFrequency_[i] > kEQAfterMaxHz ||
                   eqAfterGain_[i] < kEQAfterMinDB || eqAfterGain_[i] > kEQAfterMaxDB ||
                   eqAfterWidth_[i] < kEQAfterMinWidth || eqAfterWidth_[i] > kEQAfterMaxWidth;
    }
    if (!invalid) setCapAfterEQValues(eqAfterCount_, eqAfterFrequency_, eqAfterGain_, eqAfterWidth_);
}
