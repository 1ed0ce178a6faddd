// Throughput of the capture chain per routing row, two channels at 44100 and
// 48000 Hz, for driver-sized buffers. x_realtime = audio seconds per CPU second
// for one stream.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "KVFilters/Filters_Vextor3.h"
#include "common/Signals.h"

namespace {

// Times a CKVFilters chain one buffer at a time, set up for one row of kRows. BM_CaptureChain
// turns its three arguments into a Fixture, which configures the chain, builds a looping
// two-microphone signal and warms up, all before the timed loop starts. Each iteration then copies
// the next slice into buf_ and filters it in place, so the copy counts in the result.
struct Row {
    const char* name;
    bool lumora, aggressive, vextor2, vextor3, anc;
};

const Row kRows[] = {
    {"fft_then_nr", true, false, false, true, false},
    {"fft_alone", false, false, false, true, false},
    {"multiband_then_nr_aggressive", true, true, true, false, false},
    {"multiband_builtin_nr", true, false, true, false, false},
    {"multiband_alone", false, false, true, false, false},
    {"nr_per_channel", true, false, false, false, false},
    {"highpass_only", false, false, false, false, false},
};

// The braces zero the fields not set here. Mode stays 1 except for identifier 0, where an
// aggressive row passes 2.
void Set(CKVFilters& chain, int id, int enabled, int mode = 1) {
    tagFILTERINFO r{};
    r.identifier = id;
    r.enabled = enabled;
    r.mode = mode;
    chain.SetFilterOptions(&r);
}

class Fixture {
public:
    Fixture(const Row& row, int rate, int frames) : rate_(rate), frames_(frames), buf_(static_cast<size_t>(2 * frames)) {
        chain_.SetAudioProperties(rate, 2, 32);
        Set(chain_, 0, row.lumora, row.aggressive ? 2 : 1);
        Set(chain_, 1, row.vextor2);
        Set(chain_, 3, row.vextor3);
        Set(chain_, 4, row.anc);
        chain_.ShutdownFilters(1);  // initialises the FFT beamformer, primes the queue
        const int n = 4 * rate;
        auto talk = sig::SpeechLike(rate, n, 0.3 * 32767.0, 8);
        auto noise = sig::Noise(n, 0.03 * 32767.0, 9);
        source_ = sig::TwoMicScene(sig::Sum(talk, sig::Noise(n, 0.01 * 32767.0, 10)), noise, 4);
        // The integer division rounds down and the extra buffer makes up for it: at 48000 Hz and
        // 512 frames, 93 + 1 buffers cover 48128 frames.
        for (int i = 0; i < rate / frames + 1; ++i) ProcessOneBuffer();  // one second of warm-up
    }
    void ProcessOneBuffer() {
        const size_t n = buf_.size();
        // Starts over when less than a full buffer is left, so a short tail is skipped rather than
        // read past the end.
        if (pos_ + n > source_.size()) pos_ = 0;
        std::copy_n(source_.begin() + static_cast<long>(pos_), n, buf_.begin());
        pos_ += n;
        benchmark::DoNotOptimize(chain_.ProcessData(buf_.data(), buf_.data(), static_cast<int>(n)));
    }
    double SecondsPerBuffer() const { return static_cast<double>(frames_) / rate_; }

private:
    CKVFilters chain_;
    int rate_, frames_;
    std::vector<float> buf_, source_;
    size_t pos_ = 0;
};

void BM_CaptureChain(benchmark::State& st) {
    const Row& row = kRows[st.range(0)];
    Fixture f(row, static_cast<int>(st.range(1)), static_cast<int>(st.range(2)));
    for (auto _ : st) {
        f.ProcessOneBuffer();
        benchmark::ClobberMemory();
    }
    st.SetLabel(row.name);
    st.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(st.iterations()) * f.SecondsPerBuffer(), benchmark::Counter::kIsRate);
}

}  // namespace

// The last row index is derived from kRows, so a new row is picked up here by itself; seven rows,
// two rates and four sizes give 56 runs.
BENCHMARK(BM_CaptureChain)
    ->ArgNames({"row", "rate", "frames"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int>(std::size(kRows)) - 1, 1),
                   {44100, 48000},
                   {64, 253, 512, 4096}});
