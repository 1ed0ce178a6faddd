// The USB audio driver's plug-in base class and the stream types its hooks use.
// The host plays the driver: it creates one plug-in object per supported
// device, puts the device configuration into the object's property table,
// then calls pluginInit, pluginSetFormat, pluginStart, the audio hooks,
// pluginReset and pluginStop. It never overlaps a format change, reset or stop
// with an audio call of the same device. The base class's own hooks do nothing
// and succeed.
#pragma once

#include <cstdint>

#include "platform/IORegistry.h"

struct IOAudioSampleRate {
    uint32_t whole;
    uint32_t fraction;
};

struct IOAudioStreamFormat {
    uint32_t fNumChannels;
    uint32_t fSampleFormat;
    uint32_t fNumericRepresentation;
    uint8_t fBitDepth;
    uint8_t fBitWidth;
    uint8_t fAlignment;
    uint8_t fByteOrder;
    uint8_t fIsMixable;
    uint32_t fDriverTag;
};

class AppleUSBAudioPlugin : public IOService {
    OSDeclareDefaultStructors(AppleUSBAudioPlugin)
public:
    AppleUSBAudioPlugin() = default;

    // Control path.
    virtual IOReturn pluginInit(IOService* provider, uint16_t vendorID, uint16_t modelID);
    virtual IOReturn pluginStart();
    virtual IOReturn pluginReset();
    virtual IOReturn pluginSetFormat(const IOAudioStreamFormat* format, const IOAudioSampleRate* rate);
    virtual IOReturn pluginStop();
    // Audio threads: one render (playback) buffer, one capture (microphone) buffer,
    // frames × channels interleaved floats, processed in place.
    virtual IOReturn pluginProcess(float* buffer, uint32_t frames, uint32_t channels);
    virtual IOReturn pluginProcessInput(float* buffer, uint32_t frames, uint32_t channels);

protected:
    ~AppleUSBAudioPlugin() override = default;
};
