// Flat interface between the plug-in class and the processing library. Owns
// every processing object of the module (capture chains, render filter, render
// and capture equalizers) and the settings that steer them; all state is
// module-wide. Buffers are interleaved floats, full scale 1.0, processed in place.
//
// Threads: processSamples and setFilterOptions(...) on the capture thread,
// processSamplesRender and setFilterRenOptions on the render thread, the other
// setters from initialisation, format, reset, stop and property hooks. Values
// that cross threads are atomics; rebuilding or destroying processing objects
// (setProcessingParameters with a new format, resetProcessingState) must not
// overlap an audio call: the caller serialises those hooks.
// Allocation: only a chain for a newly seen buffer region (kernel 12 or lower)
// and the capture equalizer, built once at the first capture buffer after bands
// were set; everything else exists from load time.
#pragma once

#include <atomic>
#include <cstdint>

class CKVFilters;
class CKVFilterLumora;
class CEQ;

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
// At most 10 bands are kept; a larger n is cut to 10.
void setCapAfterEQValues(uint32_t n, const int32_t* frequencies, const float* dB, const float* widths);
}

// Finds or creates the capture chain bound to a buffer; null when all ten slots
// are bound elsewhere.
CKVFilters* GetFiltersObj(float* buf);
// Pushes the stored capture flags into one chain.
void setFilterOptions(CKVFilters* chain);
// Pushes the given capture flags into one chain (the four option records).
void setFilterOptions(CKVFilters* chain, bool lumora, bool lumoraAggressive, bool vextor2, bool vextor3, bool anc);

// The input guard of both entry points, for hosts that run their own chains:
// a non-finite sample becomes 0 and a magnitude above 1024 (60 dB over full
// scale) is saturated; any other sample keeps its bits. The capture form also
// applies the capture entry's gain, micBoost x 32767.
void PrepareCaptureInput(float* buf, int32_t n, float micBoost) noexcept;
void PrepareRenderInput(float* buf, int32_t n) noexcept;
// Silences a buffer holding a non-finite sample; true when it did.
bool SilenceNonFinite(float* buf, int32_t n) noexcept;

// Steps 5 and 6 of a capture buffer: pads samples delivered..n-1 with the last
// delivered sample (0.0 if none), scales back from the 16-bit scale and clips
// to +-0.995 (compared in double precision).
void FinishCaptureBuffer(float* buf, int32_t n, int32_t delivered) noexcept;

// Module state, readable by the plug-in class and by tests.
constexpr int kCaptureSlots = 10;          // capture chains by buffer region
constexpr uintptr_t kSlotWindowBytes = 32768;
constexpr uint32_t kMaxCapEQBands = 10;

extern CKVFilters g_Filters;
extern CKVFilters* g_FilterObjs[kCaptureSlots];
extern uintptr_t g_bufAddrs[kCaptureSlots];
extern CKVFilterLumora g_FiltersRender;
extern CEQ g_EQ;
extern CEQ g_EQCap;

extern std::atomic<bool> g_bLumora;
extern std::atomic<bool> g_bAggLumora;
extern std::atomic<bool> g_bVextor2;
extern std::atomic<bool> g_bVextor3;
extern std::atomic<bool> g_bANC;
extern std::atomic<bool> g_bLumoraRender;
extern std::atomic<bool> g_bAggLumoraRender;
extern std::atomic<float> g_fMicBoost;
extern std::atomic<int32_t> g_iSampleRate;
extern std::atomic<int32_t> g_iNumChannels;
extern std::atomic<int32_t> g_iKernVersion;
extern std::atomic<bool> g_bEQEnabled;
extern std::atomic<bool> g_bEQChanged;
extern std::atomic<float> g_DBValues[10];
// Set by an audio call whose chain output turned non-finite (that buffer is
// silenced); the next resetProcessingState or setProcessingParameters rebuilds
// the chains of that side and clears it.
extern std::atomic<bool> g_captureFaulted;
extern std::atomic<bool> g_renderFaulted;
extern bool g_EQCapInit;
extern std::atomic<uint32_t> g_EQCapNumBands;
extern int32_t g_EQCapFrequencies[kMaxCapEQBands];
extern float g_EQCapDBValues[kMaxCapEQBands];
extern float g_EQCapBandWidths[kMaxCapEQBands];
