// The equalizer's 22 presets: band gains in tenths of a dB, band 0 (31 Hz) first.
// Row r is pop-up item r + 1; item 0 is the title "Presets". One table read by the settings
// pane, the tool's demo and the LV2 preset files.
#pragma once

namespace tavio {

constexpr int kNumEQBands = 10;
constexpr int kNumEQPresets = 22;

extern const long g_EQPresets[kNumEQPresets][kNumEQBands];
extern const char* const g_EQPresetNames[kNumEQPresets];
extern const char* const kPresetsTitle;  // "Presets"

}  // namespace tavio
