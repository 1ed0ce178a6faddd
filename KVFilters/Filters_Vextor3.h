// Capture chain: per-channel high-pass, optional two-microphone difference, then
// one processing path (noise reducer, multi-band beamformer or FFT beamformer),
// and finally an output queue that evens out what the block-based paths deliver.
// Samples are interleaved, one or two channels, on the 16-bit scale (32767.0).
//
// Settings are kept twice: setters write the requested fields, ProcessData moves
// them into the applied fields at its start. Blocks of at most 4096 samples.
// After InitFilters the queue holds 3200 zeros: output is 3200 samples late.
//
// Low-latency mode (off by default, 44100 and 48000 Hz, one or two channels):
// the queue holds only what the active path can fall short by, so the output is
// the default output advanced by the difference. With constant latency as well,
// every path is delayed as much as the slowest path of the stream's channel
// count, and a path switch keeps the output's alignment. See LatencyFrames().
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
    static constexpr int kLowLatencyQueueSize = 8192;  // low-latency queue: room for the constant delay

    // Delay classes of the processing paths (what runs after the high-pass).
    enum Path : int32_t { kPathNone, kPathNR, kPathMultiBand, kPathMultiBandNR, kPathFFT, kPathFFTNR };
    // Frames a path's output can fall behind its input over any sequence of
    // calls: each stage delivers in whole units of U input frames and so holds
    // at most U - 1. Filter-bank stages (noise reducer, multi-band beamformer)
    // decimate by 3 and run frames of 16: U = 48. The FFT beamformer decimates
    // by 6 and completes its first 256-sample frame after U = 1536. Stages add.
    static int PathShortfallFrames(int path) noexcept;
    // Delay of a path's delivered stream behind its input, in frames (group
    // delay of the filter bank and its rate conversion: 741; FFT beamformer: 42).
    static int PathDelayFrames(int path) noexcept;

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
    // Requests the latency mode, applied at the start of the next ProcessData.
    // A change while audio runs moves the output's alignment once.
    void SetLatencyMode(int lowLatency, int constantLatency) noexcept;
    // Path the applied settings route a block of the applied format through.
    int ActivePath() const noexcept;
    // The same for given settings; fftReady: the FFT beamformer can run.
    static int PathFor(int channels, int lumoraOn, int aggressive, int vextor2On, int vextor3On, int fftReady) noexcept;
    // Frames between an input sample and its output for path in the applied
    // mode, format and settings (what the queue plus the path delay add up to).
    int LatencyFrames(int path) const noexcept;
    // The same for a given mode and format, right after priming.
    static int LatencyFramesFor(int path, int rate, int channels, int lowLatency, int constantLatency,
                                int fftReady) noexcept;
    // True while the low-latency mode runs (see LatencyFramesFor).
    bool LowLatencyActive() const noexcept;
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
    std::unique_ptr<CBuffer> lowLatencyFifo;  // the queue while the low-latency mode is active
    CBuffer* queue = nullptr;                 // the queue in use: fifo or lowLatencyFifo
    std::atomic<int32_t> lowLatencyReq{0};
    std::atomic<int32_t> constantLatencyReq{0};
    int32_t lowLatency = 0;
    int32_t constantLatency = 0;
    // Frames each sub-filter has taken in but not yet delivered since its last Init.
    int32_t heldLumora = 0;
    int32_t heldPair = 0;
    int32_t heldMultiBand = 0;
    int32_t heldVextor3 = 0;
    int32_t appliedPath = kPathNone;  // ActivePath() as of this ProcessData
    float* workA = nullptr;
    float* workB = nullptr;

private:
    void ApplyRequested(bool justInit);
    // The beamformers and the mono noise reducer for rate (0 shuts them down).
    void InitPaths(int rate, int requestedRate);
    void HighPassAndDifference(float* buf, int n) noexcept;
    int ProcessBlock(float* p, float* q, int b) noexcept;
    int HeldFrames(int path) const noexcept;
    void ApplyLatency(bool wasActive) noexcept;
    // The applied noise-reduction switches and rate to the noise reducers and high-passes.
    void ApplyNoiseAndRate() noexcept;
};
