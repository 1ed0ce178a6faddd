/*
 * Holds the title, names and gains of the preset list as constant data. Names and gains are
 * parallel arrays tied together only by index, so a preset added, removed or moved in one must
 * change the same way in the other. The header must stay included here: its extern declarations
 * give these const objects external linkage, which constants at namespace scope otherwise lack.
 */
#include "settings/EQPresets.h"

namespace tavio {

const char* const kPresetsTitle = "Presets";

// In alphabetical order; Flat has index 7, so it is pop-up item 8.
const char* const g_EQPresetNames[kNumEQPresets] = {
    "Acoustic", "Bass Booster", "Bass Reducer", "Classical", "Dance", "Deep", "Electronic", "Flat",
    "Hip-Hop", "Jazz", "Latin", "Loudness", "Lounge", "Piano", "Pop", "R&B", "Rock", "Small Speakers",
    "Spoken Word", "Treble Booster", "Treble Reducer", "Vocal Booster",
};

// Gains run from -60 to 70, or -6.0 to +7.0 dB. A row with too few values would still compile, its
// last bands set to 0.
const long g_EQPresets[kNumEQPresets][kNumEQBands] = {
    {45, 45, 40, 10, 15, 15, 30, 40, 30, 20},           // Acoustic
    {50, 40, 30, 20, 10, 0, 0, 0, 0, 0},                // Bass Booster
    {-60, -45, -40, -30, -15, 0, 0, 0, 0, 0},           // Bass Reducer
    {45, 40, 30, 20, -15, -15, 0, 20, 30, 40},          // Classical
    {30, 60, 45, 0, 15, 30, 45, 40, 30, 0},             // Dance
    {45, 30, 15, 10, 30, 20, 10, -20, -40, -45},        // Deep
    {40, 35, 10, 0, -20, 20, 5, 10, 40, 45},            // Electronic
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},                     // Flat
    {45, 40, 15, 30, -15, -15, 10, -5, 15, 30},         // Hip-Hop
    {40, 30, 15, 20, -15, -15, 0, 12, 30, 40},          // Jazz
    {42, 30, 0, 0, -15, -15, -15, 0, 30, 45},           // Latin
    {60, 40, 0, 0, -20, 0, -15, -50, 45, 10},           // Loudness
    {-30, -15, -10, 12, 40, 20, 0, -15, 15, 10},        // Lounge
    {25, 15, 0, 20, 25, 13, 35, 42, 25, 35},            // Piano
    {-15, -12, 0, 17, 40, 40, 17, 0, -12, -15},         // Pop
    {20, 70, 55, 13, -25, -15, 20, 25, 28, 35},         // R&B
    {45, 35, 30, 13, -10, -15, 5, 20, 32, 35},          // Rock
    {50, 40, 30, 20, 10, 0, -15, -25, -35, -45},        // Small Speakers
    {-40, -10, 0, 10, 35, 45, 45, 40, 20, 0},           // Spoken Word
    {0, 0, 0, 0, 0, 10, 20, 30, 40, 50},                // Treble Booster
    {0, 0, 0, 0, 0, -15, -25, -35, -45, -55},           // Treble Reducer
    {-15, -30, -30, 13, 35, 35, 28, 13, 0, -15},        // Vocal Booster
};

}  // namespace tavio
