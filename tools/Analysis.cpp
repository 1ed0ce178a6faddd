#include "tools/Analysis.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "driver/AudioFile.h"

namespace tavio {

namespace {
constexpr double kPi = 3.14159265358979323846;
}

void LevelMeter::Add(const float* x, int64_t samples) {
    if (blockSamples_ <= 0) {
        AddSpan(x, samples);
        return;
    }
    while (samples > 0) {
        const int64_t n = std::min(samples, blockSamples_ - blockFill_);
        const double before = sumSquares_;
        AddSpan(x, n);
        blockSum_ += sumSquares_ - before;
        blockFill_ += n;
        if (blockFill_ == blockSamples_) {
            blockEnergies_.push_back(blockSum_);
            blockSum_ = 0.0;
            blockFill_ = 0;
        }
        x += n;
        samples -= n;
    }
}

// Eight independent lanes, so the compiler can keep them in vector registers;
// each run of at most 4096 samples is summed in float, then added in double.
void LevelMeter::AddSpan(const float* x, int64_t n) {
    constexpr int kLanes = 8;
    for (int64_t start = 0; start < n; start += 4096) {
        const int64_t end = std::min(n, start + 4096);
        float sum[kLanes] = {}, peak[kLanes] = {};
        int clip[kLanes] = {};
        int64_t i = start;
        for (; i + kLanes <= end; i += kLanes)
            for (int l = 0; l < kLanes; ++l) {
                const float v = x[i + l];
                const float a = std::fabs(v);
                sum[l] += v * v;
                peak[l] = a > peak[l] ? a : peak[l];
                clip[l] += a >= clipLevel_ ? 1 : 0;
            }
        for (; i < end; ++i) {
            const float a = std::fabs(x[i]);
            sum[0] += a * a;
            peak[0] = a > peak[0] ? a : peak[0];
            clip[0] += a >= clipLevel_ ? 1 : 0;
        }
        double s = 0.0;
        for (int l = 0; l < kLanes; ++l) {
            s += static_cast<double>(sum[l]);
            peak_ = std::max(peak_, static_cast<double>(peak[l]));
            clipped_ += clip[l];
        }
        sumSquares_ += s;
    }
    count_ += n;
}

double LevelMeter::NoiseFloorDbfs() const {
    if (blockEnergies_.empty()) return -200.0;
    std::vector<double> e = blockEnergies_;
    const size_t quiet = std::max<size_t>(1, e.size() / 10);
    std::nth_element(e.begin(), e.begin() + static_cast<long>(quiet - 1), e.end());
    double sum = 0.0;
    for (size_t i = 0; i < quiet; ++i) sum += e[i];
    return ToDbfs(std::sqrt(sum / static_cast<double>(quiet * static_cast<size_t>(blockSamples_))));
}

double LevelMeter::RmsDbfs() const { return ToDbfs(count_ ? std::sqrt(sumSquares_ / static_cast<double>(count_)) : 0.0); }
double LevelMeter::PeakDbfs() const { return ToDbfs(peak_); }

double ToDbfs(double linear) { return linear > 1e-10 ? 20.0 * std::log10(linear) : -200.0; }

void FftDouble(std::vector<std::complex<double>>& x, bool inverse) {
    const size_t n = x.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    // Twiddle factors once per transform, not once per butterfly.
    std::vector<std::complex<double>> twiddle(n / 2);
    const double sign = inverse ? 1.0 : -1.0;
    for (size_t k = 0; k < n / 2; ++k) twiddle[k] = std::polar(1.0, sign * 2.0 * kPi * static_cast<double>(k) / static_cast<double>(n));
    for (size_t len = 2; len <= n; len <<= 1) {
        const size_t stride = n / len;
        for (size_t i = 0; i < n; i += len)
            for (size_t k = 0; k < len / 2; ++k) {
                // Written out: the library's complex product also handles
                // infinities, at many times the cost.
                const std::complex<double> w = twiddle[k * stride];
                const std::complex<double> a = x[i + k], c = x[i + k + len / 2];
                const std::complex<double> b(c.real() * w.real() - c.imag() * w.imag(), c.real() * w.imag() + c.imag() * w.real());
                x[i + k] = a + b;
                x[i + k + len / 2] = a - b;
            }
    }
    if (inverse)
        for (auto& v : x) v /= static_cast<double>(n);
}

int EstimateDelay(const std::vector<float>& input, const std::vector<float>& output, int maxLag) {
    const size_t len = std::min(input.size(), output.size());
    if (len == 0) return -1;
    size_t n = 1;
    while (n < len + static_cast<size_t>(maxLag)) n <<= 1;
    std::vector<std::complex<double>> a(n), b(n);
    double ea = 0.0, eb = 0.0;
    for (size_t i = 0; i < len; ++i) {
        a[i] = input[i];
        b[i] = output[i];
        ea += static_cast<double>(input[i]) * static_cast<double>(input[i]);
        eb += static_cast<double>(output[i]) * static_cast<double>(output[i]);
    }
    if (ea <= 0.0 || eb <= 0.0) return -1;
    FftDouble(a, false);
    FftDouble(b, false);
    for (size_t i = 0; i < n; ++i)
        a[i] = {b[i].real() * a[i].real() + b[i].imag() * a[i].imag(), b[i].imag() * a[i].real() - b[i].real() * a[i].imag()};
    FftDouble(a, true);
    int best = 0;
    double bestValue = -1e300;
    for (int lag = 0; lag <= maxLag && static_cast<size_t>(lag) < n; ++lag) {
        const double v = a[static_cast<size_t>(lag)].real();
        if (v > bestValue) {
            bestValue = v;
            best = lag;
        }
    }
    return best;
}

double BandLevelDb(const std::vector<float>& x, double centreHz, int rate) {
    constexpr size_t kFft = 8192;
    std::vector<std::complex<double>> frame(kFft);
    const double lo = centreHz / std::sqrt(2.0), hi = centreHz * std::sqrt(2.0);
    double power = 0.0;
    for (size_t start = 0; start + kFft <= x.size(); start += kFft / 2) {
        for (size_t i = 0; i < kFft; ++i)
            frame[i] = static_cast<double>(x[start + i]) * (0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) / kFft));
        FftDouble(frame, false);
        for (size_t k = 1; k < kFft / 2; ++k) {
            const double f = static_cast<double>(k) * rate / kFft;
            if (f >= lo && f < hi) power += std::norm(frame[k]);
        }
    }
    return power > 0.0 ? 10.0 * std::log10(power) : -200.0;
}

void WriteSpectrogramPng(const std::string& path, const std::vector<std::vector<float>>& signals, int rate, double maxHz) {
    constexpr int kFft = 2048, kHop = 384, kRows = 320, kGap = 6;
    const int bins = std::max(1, static_cast<int>(std::min(maxHz, rate / 2.0) * kFft / rate));
    size_t columns = 1;
    for (const auto& s : signals) columns = std::max(columns, s.size() >= kFft ? (s.size() - kFft) / kHop + 1 : 1);
    const int width = static_cast<int>(columns);
    const int height = static_cast<int>(signals.size()) * (kRows + kGap) - kGap;
    std::vector<unsigned char> image(static_cast<size_t>(width) * static_cast<size_t>(height) * 3, 40);

    std::vector<double> window(kFft);
    double windowSum = 0.0;
    for (int i = 0; i < kFft; ++i) {
        window[static_cast<size_t>(i)] = 0.5 - 0.5 * std::cos(2.0 * kPi * i / kFft);
        windowSum += window[static_cast<size_t>(i)];
    }
    std::vector<std::complex<double>> frame(kFft);
    for (size_t p = 0; p < signals.size(); ++p) {
        const auto& s = signals[p];
        const int top = static_cast<int>(p) * (kRows + kGap);
        for (size_t c = 0; c < columns; ++c) {
            for (int i = 0; i < kFft; ++i) {
                const size_t t = c * kHop + static_cast<size_t>(i);
                frame[static_cast<size_t>(i)] = t < s.size() ? static_cast<double>(s[t]) * window[static_cast<size_t>(i)] : 0.0;
            }
            FftDouble(frame, false);
            for (int row = 0; row < kRows; ++row) {
                const auto k = static_cast<size_t>(row * bins / kRows);
                const double magnitude = 2.0 * std::abs(frame[k]) / windowSum;
                const double v = std::clamp((ToDbfs(magnitude) + 110.0) / 100.0, 0.0, 1.0);
                // Dark blue through magenta to yellow.
                const auto r = static_cast<unsigned char>(255.0 * std::clamp(1.6 * v, 0.0, 1.0));
                const auto g = static_cast<unsigned char>(255.0 * std::clamp(1.6 * v - 0.6, 0.0, 1.0));
                const auto b = static_cast<unsigned char>(255.0 * std::clamp(0.35 + 0.9 * v - 1.4 * v * v, 0.0, 1.0));
                const size_t y = static_cast<size_t>(top + kRows - 1 - row);
                unsigned char* px = &image[(y * static_cast<size_t>(width) + c) * 3];
                px[0] = r;
                px[1] = g;
                px[2] = b;
            }
        }
    }

    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) throw ToolError("cannot write '" + path + "'");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw ToolError("cannot write '" + path + "'");
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) png_write_row(png, &image[static_cast<size_t>(y) * static_cast<size_t>(width) * 3]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
}

}  // namespace tavio
