/*
 * Gives the plug-in base class default hooks that return success without reading their arguments,
 * so a derived class overrides just the hooks it needs, and audio sent to a hook left as it is
 * comes back unchanged.
 */
#include "platform/AppleUSBAudioPlugin.h"

OSDefineMetaClassAndStructors(AppleUSBAudioPlugin, IOService)

IOReturn AppleUSBAudioPlugin::pluginInit(IOService*, uint16_t, uint16_t) { return kIOReturnSuccess; }
IOReturn AppleUSBAudioPlugin::pluginStart() { return kIOReturnSuccess; }
IOReturn AppleUSBAudioPlugin::pluginReset() { return kIOReturnSuccess; }
IOReturn AppleUSBAudioPlugin::pluginSetFormat(const IOAudioStreamFormat*, const IOAudioSampleRate*) {
    return kIOReturnSuccess;
}
IOReturn AppleUSBAudioPlugin::pluginStop() { return kIOReturnSuccess; }
IOReturn AppleUSBAudioPlugin::pluginProcess(float*, uint32_t, uint32_t) { return kIOReturnSuccess; }
IOReturn AppleUSBAudioPlugin::pluginProcessInput(float*, uint32_t, uint32_t) { return kIOReturnSuccess; }
