// The settings pane's equalizer presets, looked up by name for the demo.
#pragma once

namespace tavio {

// Ten band gains in tenths of a dB, band 0 (31 Hz) first; null for an unknown name.
const long* PresetGains(const char* name);

}  // namespace tavio
