// align_compare OFFLINE.wav LIVE.wav: finds where the live recording lies in
// the offline output (channel 0, by cross-correlation) and prints
// "lag LAG correlation C residual_db R differing N" for the aligned second
// half of the recording (at most one second), N being the samples that differ.
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <vector>

static std::vector<float> Channel0(const char* path, int& rate) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path, SFM_READ, &info);
    if (f == nullptr) return {};
    std::vector<float> all(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    sf_readf_float(f, all.data(), info.frames);
    sf_close(f);
    rate = info.samplerate;
    std::vector<float> out(static_cast<size_t>(info.frames));
    for (size_t i = 0; i < out.size(); ++i) out[i] = all[i * static_cast<size_t>(info.channels)];
    return out;
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    int rate = 0, liveRate = 0;
    const auto ref = Channel0(argv[1], rate), live = Channel0(argv[2], liveRate);
    if (ref.empty() || live.size() < 8192 || rate != liveRate) {
        std::fprintf(stderr, "align_compare: unreadable or short input\n");
        return 1;
    }
    // The window: the recording's second half, at most one second.
    const size_t len = std::min<size_t>(live.size() / 2, static_cast<size_t>(rate));
    const size_t start = live.size() - len;
    double bestValue = -1e300;
    long best = -1;
    for (size_t at = 0; at + len <= ref.size(); ++at) {
        double s = 0.0;
        for (size_t i = 0; i < len; i += 4) s += static_cast<double>(ref[at + i]) * live[start + i];
        if (s > bestValue) {
            bestValue = s;
            best = static_cast<long>(at);
        }
    }
    double xy = 0.0, xx = 0.0, yy = 0.0, ee = 0.0;
    long differing = 0;
    for (size_t i = 0; i < len; ++i) {
        const double x = ref[static_cast<size_t>(best) + i], y = live[start + i];
        xy += x * y;
        xx += x * x;
        yy += y * y;
        ee += (x - y) * (x - y);
        if (ref[static_cast<size_t>(best) + i] != live[start + i]) ++differing;
    }
    const double c = xx > 0.0 && yy > 0.0 ? xy / std::sqrt(xx * yy) : 0.0;
    const double r = xx > 0.0 ? 10.0 * std::log10(std::max(ee, 1e-30) / xx) : 0.0;
    std::printf("lag %ld correlation %.6f residual_db %.1f differing %ld\n", best - static_cast<long>(start), c, r, differing);
    return 0;
}
