// The capture routing rows that tests and benchmarks run through the chain or
// the entry points: one setting of the five capture switches and a channel
// count each. Golden output records follow this order.
#pragma once

struct CaptureRow {
    const char* name;
    int channels;
    bool lumora, aggressive, vextor2, vextor3, anc;
};

inline constexpr CaptureRow kCaptureRows[] = {
    {"fft_then_nr", 2, true, false, false, true, false},
    {"fft_alone", 2, false, false, false, true, false},
    {"multiband_then_nr_aggressive", 2, true, true, true, false, false},
    {"multiband_builtin_nr", 2, true, false, true, false, false},
    {"multiband_alone", 2, false, false, true, false, false},
    {"nr_per_channel", 2, true, false, false, false, false},
    {"nr_per_channel_aggressive", 2, true, true, false, false, false},
    {"difference_and_nr", 2, true, true, false, false, true},
    {"nothing", 2, false, false, false, false, false},
    {"mono_nr", 1, true, false, false, false, false},
    {"mono_nr_aggressive", 1, true, true, false, false, false},
    {"mono_nothing", 1, false, false, false, false, false},
};
inline constexpr int kNumCaptureRows = static_cast<int>(sizeof kCaptureRows / sizeof kCaptureRows[0]);
