// Capture chain: per-channel high-pass, optional two-microphone difference, then
// one processing path (noise reducer, multi-band beamformer or FFT beamformer),
// and finally an output queue that evens out what the block-based paths deliver.
// Samples are interleaved, one or two channels, on the 16-bit scale (32767.0).
//
// Settings are kept twice: setters write the requested fields, ProcessData moves
// them into the applied fields at its start. Blocks of at most 4096 samples.
// After InitFilters the queue holds 3200 zeros: output is 3200 samples late.
//
// Threads: ProcessData and SetFilterOptions on the capture thread; SetAudioProperties
// and ShutdownFilters from control hooks, never overlapping a ProcessData of the
// same chain (ShutdownFilters(1) re-initialises sub-filters directly).
// Allocation: the constructor allocates everything (sub-filter Init calls may
// allocate inside those classes); ProcessData allocates nothing itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "KVFilters/Buffers.h"
#include "KVFilters/HighPass.h"

class CLumora2;
class CMultiBandVextor;
class CVextor3;

// Option record exchanged with the entry layer.
struct tagFILTERINFO {
    int32_t identifier;    // 0 noise reduction, 1 multi-band beamformer, 3 FFT beamformer, 4 difference
    int32_t reserved1;
    int32_t available;     // reported by GetFilterOptions
    int32_t enabled;       // 0 off, 1 on
    int32_t reserved2[8];
    int32_t mode;          // identifier 0: 2 = aggressive, anything else normal
};

class CKVFilters {
public:
    static constexpr int kBlock = 4096;        // largest block one path call sees
    static constexpr int kWorkFloats = 4106;   // beamformer path work buffers
    static constexpr int kQueueSize = 3204;    // output queue: 3208 slots
    static constexpr int kQueuePrime = 3200;   // zeros placed by InitFilters

    CKVFilters();
    virtual ~CKVFilters();
    CKVFilters(const CKVFilters&) = delete;
    CKVFilters& operator=(const CKVFilters&) = delete;

    // Processes n interleaved samples of in into out (may be the same buffer);
    // returns the number of samples placed at the front of out. Modifies in.
    int ProcessData(float* in, float* out, int n) noexcept;
    // Writes one requested option; unknown identifiers are ignored.
    void SetFilterOptions(const tagFILTERINFO* rec) noexcept;
    // Reports one requested option (nothing in this system calls it).
    void GetFilterOptions(tagFILTERINFO* rec, int keepAvailable) const noexcept;
    // Requests a stream format: 4000..48000 Hz, 1..4 channels, 16 or 32 bits;
    // anything else is ignored.
    void SetAudioProperties(int rate, int channels, int bits) noexcept;
    void SetMaxChannels(int n) noexcept { maxChannels = n; }
    // Marks the sub-filters for re-initialisation at the next ProcessData;
    // immediate != 0 also shuts them down and primes the queue at once.
    void ShutdownFilters(int immediate);
    // Initialises the sub-filters for rate (0 shuts them down) and primes the queue.
    void InitFilters(int rate);
    // Control path, after an output turned non-finite: rebuilds every sub-filter
    // and the high-pass filters for the applied settings, and primes the queue.
    void RebuildAfterFault();
    // Passes the first `produced` samples of buf through the queue and tops the
    // block up to n from the queue; returns the number of samples delivered.
    int SendThroughCirBuf(float* buf, int n, int produced) noexcept;

    // Fields in the order of the option model; requested values may be written
    // from a control thread, applied values only by ProcessData.
    int32_t vextor3Ready = 0;
    std::atomic<int32_t> reinitPending{0};
    int32_t lumoraOn = 1;
    std::atomic<int32_t> lumoraOnReq{1};
    int32_t lumoraAggr = 0;
    std::atomic<int32_t> lumoraAggrReq{0};
    int32_t ancOn = 0;
    std::atomic<int32_t> ancOnReq{0};
    int32_t vextor2On = 1;
    int32_t vextor3On = 0;
    std::atomic<int32_t> vextor2OnReq{1};
    std::atomic<int32_t> vextor3OnReq{0};
    int32_t sampleRate = 44100;
    std::atomic<int32_t> sampleRateReq{44100};
    int32_t channels = 2;
    std::atomic<int32_t> channelsReq{2};
    int32_t maxChannels = 1;

    std::unique_ptr<CLumora2> lumora;        // mono path and after the beamformers
    std::unique_ptr<CLumora2> lumoraLeft;    // channel 0 of a two-channel stream
    std::unique_ptr<CLumora2> lumoraRight;   // channel 1 of a two-channel stream
    std::unique_ptr<CMultiBandVextor> multiBand;
    std::unique_ptr<CVextor3> vextor3;
    // Built for the initial applied rate, so that a chain whose settings never
    // change still filters with the coefficient of its stream rate.
    CHighPass hp0{44100};
    CHighPass hp1{44100};
    std::unique_ptr<CBuffer> fifo;
    float* workA = nullptr;
    float* workB = nullptr;

private:
    void ApplyRequested(bool justInit);
    void HighPassAndDifference(float* buf, int n) noexcept;
    int ProcessBlock(float* p, float* q, int b) noexcept;
};
