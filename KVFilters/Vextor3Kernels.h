// The FFT beamformer's spectrum step, one kernel per variant, and the state
// it works on: per hop it turns the two channels' half-spectra X0 and X1 into
// the output half-spectrum Z.
#pragma once

#include <cstdint>

#include "KVFilters/Isa.h"
#include "KVFilters/KV_FFT.h"

struct Vextor3Spectrum {
    static constexpr int kBins = 129;
    // Per-bin arrays hold whole groups of eight; the slots past kBins stay zero
    // or hold values nothing reads.
    static constexpr int kBinSlots = 136;
    static constexpr int kInternalRate = 8000;

    // A per-bin complex array with its real and imaginary parts apart.
    struct Bins {
        float re[kBinSlots] = {};
        float im[kBinSlots] = {};
    };
    KVComplex X0[kBinSlots] = {}, X1[kBinSlots] = {};  // the channels' spectra (input)
    KVComplex Z[kBinSlots] = {};                       // the output spectrum
    Bins S;  // fixed (sum) beam
    Bins C;  // smoothed cross-spectrum X0*conj(X1)
    Bins D;  // blocking beam
    Bins W;  // channel-matching weights
    Bins G;  // canceller weights
    Bins Sp, Dp, E, Ep;  // previous S and D; canceller output on this and the previous beams
    int32_t firstFrame = 1;
    int32_t fallback = 0;  // output the plain average of the two channels
    int32_t KE = 0;        // frames left before the output minimum window changes
    int32_t KX = 0;        // frames left before the channel minimum windows change
    int32_t internalRate = kInternalRate;
    int32_t binList[3][130] = {};  // bins of SNR class 2, 3 and >= 4, increasing
    int32_t binCount[3] = {};
    float CS = 0.0f, FI = 0.0f, FL = 0.0f, FR = 0.0f;
    float LS[kBinSlots] = {}, P0[kBinSlots] = {}, N0[kBinSlots] = {}, P1[kBinSlots] = {}, N1[kBinSlots] = {};
    float AS[kBinSlots] = {}, ME[kBinSlots] = {}, AF[kBinSlots] = {}, PE[kBinSlots] = {}, NM[kBinSlots] = {};
    float U0[kBinSlots] = {}, U1[kBinSlots] = {}, UE[kBinSlots] = {}, V0[kBinSlots] = {}, V1[kBinSlots] = {};
    float VE[kBinSlots] = {}, H[kBinSlots] = {}, NE[kBinSlots] = {}, LD[kBinSlots] = {};
    float MS[kBinSlots] = {}, M0[kBinSlots] = {}, B0[kBinSlots] = {}, M1[kBinSlots] = {}, B1[kBinSlots] = {};
    float Y[kBinSlots] = {}, MD[kBinSlots] = {}, BE[kBinSlots] = {}, g[kBinSlots] = {};
    float PA[kBinSlots] = {}, PB[kBinSlots] = {};

    // Per-bin tests of one hop, shared by the list walks.
    float inAny[kBinSlots] = {}, inR4[kBinSlots] = {};  // 1 in a class list / class >= 4 (and bins 0, 128)
    uint8_t inBeam[kBinSlots] = {};      // PA < thr
    uint8_t levelOff[kBinSlots] = {};    // channel levels differ by more than 10:1
    uint8_t cancelling[kBinSlots] = {};  // ME/MS < 0.5
    uint8_t speech[kBinSlots] = {};      // ME > 2 NE and ME/MS > 0.8
};

struct Vextor3Kernels {
    // One hop: X0, X1 and the trackers in, Z and the trackers out.
    void (*spectrumStep)(Vextor3Spectrum& s) noexcept;
};
KV_DECLARE_KERNEL_TABLES(Vextor3Kernels);
