// Flat interface between the plug-in class and the processing library. Owns
// every processing object of the module (capture chains, render filter, render
// and capture equalizers) and the settings that steer them; all state is
// module-wide. Buffers are interleaved floats, full scale 1.0, processed in place.
#pragma once

#include <cstdint>

class CKVFilters;

extern "C" {
void processSamples(float* buf, uint32_t frames, uint32_t channels);
void processSamplesRender(float* buf, uint32_t frames, uint32_t channels);
void setFilterOptions(bool lumora, bool lumoraAggressive, bool vextor2, bool vextor3, bool anc);
void setFilterRenOptions(bool lumora, bool lumoraAggressive);
void setMicBoost(float factor);
void setSpkrBoost(float factor);
void resetProcessingState();
void setProcessingParameters(int32_t rate, int32_t channels);
void setEQEnabled(bool on);
void setEQValues(const float dB[10]);
void setKernelVersion(int32_t major);
void setCapAfterEQValues(uint32_t n, const int32_t* frequencies, const float* dB, const float* widths);
}

// Finds or creates the capture chain bound to a buffer; null when all ten slots
// are bound elsewhere.
CKVFilters* GetFiltersObj(float* buf);
// Pushes the stored capture flags into one chain.
void setFilterOptions(CKVFilters* chain);
