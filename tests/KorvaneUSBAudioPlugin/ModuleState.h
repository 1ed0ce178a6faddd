// Puts the module-wide processing state of the entry points back to a known
// start, for suites whose tests run one after another in one process.
#pragma once

#include "KVFilters/Filters_Vextor3.h"
#include "KorvaneUSBAudioPlugin/ProcessFloatSamples.h"

// Load-time flags, 48000 Hz stereo, kernel 13, all gains 1, no equalizers. The
// shared chain gets those settings applied (an empty ProcessData) before its
// reset, so a test that switches noise reduction off always starts from freshly
// reset high-pass filters.
inline void RestoreModuleState() {
    setKernelVersion(13);
    setProcessingParameters(48000, 2);
    setFilterOptions(true, true, false, false, false);
    setFilterRenOptions(false, false);
    setCaptureLatencyMode(false, false);
    resetProcessingState();
    g_Filters.ProcessData(nullptr, nullptr, 0);
    resetProcessingState();
    g_fMicBoost.store(1.0f);   // setMicBoost refuses 1.0 itself
    setSpkrBoost(1.0f);
    setEQEnabled(false);
    g_bEQChanged.store(false);
    setCapAfterEQValues(0, nullptr, nullptr, nullptr);
}
