// Multi-band adaptive beamformer: two interleaved channels in, one channel out,
// both at the device rate on the 16-bit scale. Each channel is split into
// sub-bands; per band the half sum (look direction) passes through an adaptive
// canceller driven by the difference (look direction cancelled), and the band
// outputs are recombined, optionally with the recombiner's noise gate. Above
// 24000 Hz the channels are decimated by 2 or 3 first and the output
// interpolated back.
// Latency: N - D samples at the processing rate (240 with 32 bands), plus the
// rate conversion; output that does not fit waits for the next call. Init and
// the first EnableLumora(1) allocate (control path); FilterStream only when
// the decimated path meets a larger block than any before. One thread calls.
#pragma once

#include <cstdint>

#include "KVFilters/Adapt.h"
#include "KVFilters/Buffers.h"
#include "KVFilters/IntDec.h"
#include "KVFilters/Recom.h"
#include "KVFilters/Split.h"

class CMultiBandVextor {
public:
    CMultiBandVextor();
    virtual ~CMultiBandVextor();
    CMultiBandVextor(const CMultiBandVextor&) = delete;
    CMultiBandVextor& operator=(const CMultiBandVextor&) = delete;

    // Configures for a device rate; numBands 0 picks the bank from the rate.
    // The same rate again empties every FIFO and restarts the cancellers'
    // calibration; rate 0 releases everything.
    void Init(int rateArg, int numBandsArg);
    // Recombiner noise reduction on or off; kept across Init calls.
    void EnableLumora(int on);
    // in: n floats, two channels interleaved (n even; overwritten when
    // decimating). Writes at most outMax mono samples; returns their number.
    int FilterStream(float* in, int n, float* out, int outMax) noexcept;
    // 16-bit variant (allocates temporaries per call; not for the audio path).
    int FilterStream(short* in, int n, short* out, int outMax);
    // Band processing of one interleaved block at the processing rate; writes at
    // most room samples to out and queues the rest in outFifo.
    int AdaptProcess(float* in, int n, float* out, int room) noexcept;
    void DeleteBuffers();

private:
    bool FifosEmpty() const noexcept;  // every band and canceller FIFO
    // One round without the FIFOs: frames of both channels through the
    // cancellers into recomBuf until the input runs out or a band FIFO's worth
    // is done. Returns the number of samples there.
    int DirectRound(float*& in, int& left) noexcept;
    // FifosEmpty as of the last round through the FIFOs (0 from Init on, for
    // the zero frame); direct rounds leave the FIFOs as they find them.
    int32_t fifosClear = 0;

public:
    int32_t decimating = 0;
    int32_t justInitialised = 0;
    int32_t lumora = 1;
    int32_t numBands = 0;
    int32_t hop = 0;
    int32_t halfLength = 0;
    int32_t tempCapacity = 0;
    int32_t rate = 0;
    float* temp = nullptr;
    float* recomBuf = nullptr;
    // 1: while the FIFOs are empty, rounds go without them; 0: always through
    // them (same output).
    int32_t directPath = 1;
    // A batch of frames on the direct path, frame f's bands at f·numBands:
    // the two splitters' outputs and the cancellers' outputs.
    float* frames0 = nullptr;
    float* frames1 = nullptr;
    float* framesOut = nullptr;
    CBuffer outFifo;
    CBuffer** primary = nullptr;
    CBuffer** bandOut = nullptr;
    CBuffer** reference = nullptr;
    CBuffer** bands0 = nullptr;
    CBuffer** bands1 = nullptr;
    CAdaptVextor** cancellers = nullptr;
    // The cancellers regrouped by filter length (groups of at most
    // CAdaptVextor::kMaxGroup, in the order of their first band; groupSizes
    // holds numGroups sizes, groupedBands0/1 follow the same order). Each group
    // keeps the lane state between calls; the cancellers' level fields are
    // current once it has released them.
    CAdaptGroup* groups = nullptr;
    CAdaptVextor** grouped = nullptr;
    CBuffer** groupedBands0 = nullptr;
    CBuffer** groupedBands1 = nullptr;
    int32_t* groupSizes = nullptr;
    int32_t numGroups = 0;
    CRecom* recom = nullptr;
    CSplit* split0 = nullptr;
    CSplit* split1 = nullptr;
    CIntDec dec0;
    CIntDec dec1;
    CIntDec interp;

    static constexpr int kBandFifoSize = 257;
    static constexpr int kOutFifoSize = 4096;
};
