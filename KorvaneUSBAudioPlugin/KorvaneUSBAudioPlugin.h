// The plug-in object the USB audio driver creates for each supported device.
// It keeps the device's settings, publishes them on its registry entry, takes
// changes as registry set requests (setProperties), and forwards buffers,
// settings and the stream format to the processing entry points
// (ProcessFloatSamples.h). It processes nothing itself.
//
// Threads: pluginProcessInput on the capture thread, pluginProcess on the
// render thread (two flag tests and a direct call each; no allocation, lock or
// system call); setProperties on a registry request thread; the other hooks on
// the driver's control paths, never overlapping an audio call of the same
// device. Settings cross threads as atomic stores followed by a pending flag
// that the audio hook clears before it passes the settings on.
// pluginInit and setProperties allocate (published property values); pluginInit
// also opens and closes one socket. The audio hooks never allocate.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/AppleUSBAudioPlugin.h"

// The USB vendor identifier accepted by pluginInit; set at build time with
// -DTAVIO_VENDOR_ID=0x.... (CMake cache variable).
#ifndef TAVIO_VENDOR_ID
#define TAVIO_VENDOR_ID 0xFFFF
#endif
inline constexpr uint16_t kTavioVendorID = TAVIO_VENDOR_ID;

// The path whose connection wakes the companion service.
inline constexpr const char* kTavioDaemonSocketPath = "/var/run/com.Korvane.kext.TavioUSBAudioPlugin.socket";

// Leading decimal digits of s as an unsigned number (modulo 2^32); 0 for an
// empty or null string or one that starts with another character.
uint32_t my_atoi(const char* s);

// Major number of the running kernel's release, read by pluginInit.
extern std::atomic<int32_t> g_iKernelVersion;

class com_Korvane_driver_TavioUSBAudioPlugin : public AppleUSBAudioPlugin {
    OSDeclareDefaultStructors(com_Korvane_driver_TavioUSBAudioPlugin)
public:
    com_Korvane_driver_TavioUSBAudioPlugin() = default;

    // Registry set requests: switch keys and band keys; 0, or kIOReturnUnsupported
    // when the request is not a dictionary.
    IOReturn setProperties(OSObject* properties) override;
    IOReturn pluginProcessInput(float* buffer, uint32_t frames, uint32_t channelsInBuffer) override;
    // kIOReturnNoDevice for a vendor other than supportedVendorID().
    IOReturn pluginInit(IOService* provider, uint16_t vendorID, uint16_t modelID) override;
    IOReturn pluginStart() override;
    IOReturn pluginReset() override;
    // Either pointer may be null: that value stays as it was.
    IOReturn pluginSetFormat(const IOAudioStreamFormat* format, const IOAudioSampleRate* rate) override;
    IOReturn pluginProcess(float* buffer, uint32_t frames, uint32_t channelsInBuffer) override;
    IOReturn pluginStop() override;

    // Connects once to daemonSocketPath() and closes again; the result is ignored.
    void startDaemon();

    // Module-wide settings of the host (control path). The vendor defaults to
    // kTavioVendorID, the socket path to kTavioDaemonSocketPath.
    static void setSupportedVendorID(uint16_t vendorID);
    static uint16_t supportedVendorID();
    static void setDaemonSocketPath(std::string path);
    static std::string daemonSocketPath();

    // Read-only view of the object's state, for the host and for tests.
    uint32_t sampleRate() const { return sampleRate_.load(std::memory_order_relaxed); }
    uint32_t channels() const { return channels_.load(std::memory_order_relaxed); }
    bool capturePending() const { return capturePending_.load(std::memory_order_relaxed) != 0; }
    bool renderPending() const { return renderPending_.load(std::memory_order_relaxed) != 0; }
    uint32_t eqAfterCount() const { return eqAfterCount_; }

protected:
    ~com_Korvane_driver_TavioUSBAudioPlugin() override = default;

private:
    using Flag = std::atomic<uint8_t>;
    struct SwitchKey;
    static const SwitchKey kSwitchKeys[11];

    void publishInitialSettings();
    void readConfiguration();
    void readEQAfter(OSArray* array);

    std::atomic<uint32_t> sampleRate_{0};
    std::atomic<uint32_t> channels_{0};
    Flag capturePending_{0};
    Flag renderPending_{0};
    Flag anc_{0};
    Flag vextor2_{0};
    Flag vextor3_{0};
    Flag lumora_{0};
    Flag lumoraAggressive_{0};
    Flag lumoraRender_{0};
    Flag lumoraAggressiveRender_{0};
    Flag quellix_{0};
    Flag eqEnabled_{0};
    Flag lowLatency_{0};        // capture latency mode, off by default
    Flag constantLatency_{0};
    std::atomic<float> eqValues_[10] = {};   // dB; written by initialisation and set requests
    uint32_t eqAfterCount_ = 0;        // initialisation only
    int32_t eqAfterFrequency_[10] = {};
    float eqAfterGain_[10] = {};
    float eqAfterWidth_[10] = {};
};
