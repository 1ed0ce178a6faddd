/*
 * Finds a preset by its exact, case-sensitive name and returns its row of gains.
 */
#include "tools/Presets.h"

#include <cstring>

#include "settings/EQPresets.h"

namespace tavio {

const long* PresetGains(const char* name) {
    for (int r = 0; r < kNumEQPresets; ++r)
        if (std::strcmp(g_EQPresetNames[r], name) == 0) return g_EQPresets[r];
    return nullptr;
}

}  // namespace tavio
