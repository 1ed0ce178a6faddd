#include "KVFilters/DriftCorrection2.h"

#include <algorithm>
#include <cstring>

#include "KVFilters/IntDecKernels.h"

// Delay 12 samples, DC gain 0.8808; symmetric.
const float CoB1[25] = {
    -0.122733951f, 0.031686224f, -0.0141587202f, 0.0327824913f, -0.0226297472f,
    0.0353053659f, -0.0292673912f, 0.0381070562f, -0.0341469198f, 0.0402481966f,
    -0.0372344069f, 0.0415862277f, 0.961699963f, 0.0415862277f, -0.0372344069f,
    0.0402481966f, -0.0341469198f, 0.0381070562f, -0.0292673912f, 0.0353053659f,
    -0.0226297472f, 0.0327824913f, -0.0141587202f, 0.031686224f, -0.122733951f,
};

// Delay 11.75 samples, DC gain 0.8793.
const float CoB2[25] = {
    0.0f, -0.00018250577f, -0.020658385f, 0.00251706177f, -0.0139739159f,
    1.10006304e-05f, -0.00381647912f, -0.0102326768f, 0.0151709858f, -0.0372378714f,
    0.0652428195f, -0.15085201f, 0.869689405f, 0.324771196f, -0.154265329f,
    0.100581452f, -0.0802508742f, 0.0591048449f, -0.0541140251f, 0.037366055f,
    -0.0396681763f, 0.021455517f, -0.031275928f, 0.00765988557f, -0.0277598053f,
};

// Delay 11.5 samples, DC gain 1.1192; c[0] = 0, c[25 - j] = c[j].
const float CoB3[25] = {
    0.0f, 0.0102328407f, 0.015635252f, -0.00175497215f, 0.0211741347f,
    -0.0163427629f, 0.0340810157f, -0.0378227755f, 0.0593076646f, -0.0773393214f,
    0.121137895f, -0.205365121f, 0.636661768f, 0.636661768f, -0.205365121f,
    0.121137895f, -0.0773393214f, 0.0593076646f, -0.0378227755f, 0.0340810157f,
    -0.0163427629f, 0.0211741347f, -0.00175497215f, 0.015635252f, 0.0102328407f,
};

// Delay 11.25 samples, DC gain 0.8793; c[0] = 0, c[j] = CoB2[25 - j].
const float CoB4[25] = {
    0.0f, -0.0277598053f, 0.00765988557f, -0.031275928f, 0.021455517f,
    -0.0396681763f, 0.037366055f, -0.0541140251f, 0.0591048449f, -0.0802508742f,
    0.100581452f, -0.154265329f, 0.324771196f, 0.869689405f, -0.15085201f,
    0.0652428195f, -0.0372378714f, 0.0151709858f, -0.0102326768f, -0.00381647912f,
    1.10006304e-05f, -0.0139739159f, 0.00251706177f, -0.020658385f, -0.00018250577f,
};

namespace {
constexpr int kTaps = 25;
constexpr int kPrime = 12;

// Which of the four quarter filters serves position p, and the position
// where that quarter ends.
int QuarterOf(int p, int q) noexcept { return p < q ? 0 : p < 2 * q ? 1 : p < 3 * q ? 2 : 3; }
int QuarterEnd(int p, int q, int end) noexcept {
    const int k = QuarterOf(p, q);
    return k < 3 ? (k + 1) * q : end;
}
}  // namespace

CDriftCorrection2::CDriftCorrection2(int r) {
    coB1.Init(kTaps, CoB1);
    coB2.Init(kTaps, CoB2);
    coB3.Init(kTaps, CoB3);
    coB4.Init(kTaps, CoB4);
    Init(r);
}

CDriftCorrection2::~CDriftCorrection2() = default;

void CDriftCorrection2::Init(int r) noexcept {
    ratio = r;
    period = r < 0 ? -r : r;
    primed = 0;
    skipPending = 0;
    extraDone = 0;
    primeCount = 0;
    kernels = &SelectedKernels<IntDecKernels>();
    // The line is a ring whose next sample lands where the last Init put it:
    // restarting keeps the values in a rotated order.
    std::memmove(line, line + fill - kTaps, sizeof(float) * kTaps);
    std::rotate(line, line + kTaps - pushes, line + kTaps);
    fill = kTaps;
    pushes = 0;
}

const float* CDriftCorrection2::Append(const float* x, int n) noexcept {
    if (fill + n > kTaps + kRun) {
        std::memmove(line, line + fill - kTaps, sizeof(float) * kTaps);
        fill = kTaps;
    }
    std::memcpy(line + fill, x, sizeof(float) * static_cast<unsigned>(n));
    fill += n;
    pushes = (pushes + n) % kTaps;
    return line + fill - n + 1 - kTaps;
}

int CDriftCorrection2::RunQuarter(const CCoefficient* const* tables, int end, float*& in, int& count, int& capacity,
                                  float* out) noexcept {
    const int r = std::min(std::min(count, capacity), std::min(QuarterEnd(position, quarter, end) - position, kRun));
    kernels->drift(tables[QuarterOf(position, quarter)]->start, Append(in, r), out, r);
    in += r;
    count -= r;
    capacity -= r;
    position += r;
    return r;
}

int CDriftCorrection2::Prime(const float* in, int count) noexcept {
    if (count <= 0) return 0;
    const float zeros[kPrime] = {};
    if (primeCount == 0) Append(zeros, kPrime);
    const int used = std::min(kPrime - primeCount, count);
    Append(in, used);
    primeCount += used;
    if (primeCount == kPrime) {
        primed = 1;
        quarter = period / 4;
        position = 0;
        skipPending = 0;
    }
    return used;
}

int CDriftCorrection2::AdjustDrift(float* in, int count, float* out, int capacity) noexcept {
    if (in == nullptr || count < 0) count = 0;
    if (primed == 0) {
        // A short first call primes with what it has; the rest of the 12
        // samples come from the following calls.
        const int used = Prime(in, count);
        in += used;
        count -= used;
        capacity -= used;
        if (primed == 0) return 0;
    }
    if (ratio < 0) return AdjustDriftAdd(in, count, out, capacity);

    // Every input is filtered except the last of each period; runs of one
    // quarter's filter go through the line at once.
    const int n = period;
    const int skip = n >= 1 ? n - 1 : 0x7fffffff;
    if (skipPending != 0 && count > 0) {
        skipPending = 0;
        Append(in++, 1);
        --count;
        --capacity;
    }
    if (capacity <= 0) return 0;
    const CCoefficient* tables[4] = {&coB1, &coB2, &coB3, &coB4};
    int written = 0;
    while (count > 0 && capacity > 0) {
        if (position == skip) {
            Append(in++, 1);
            --count;
            --capacity;
            position = 0;
            continue;
        }
        written += RunQuarter(tables, skip, in, count, capacity, out + written);
    }
    if (position == skip) {
        skipPending = 1;
        position = 0;
    }
    return written;
}

int CDriftCorrection2::AdjustDriftAdd(float* in, int count, float* out, int capacity) noexcept {
    // One extra output, by the last quarter's filter, where the first quarter ends.
    const int n = period;
    const CCoefficient* tables[4] = {&coB1, &coB4, &coB3, &coB2};
    int written = 0;
    while (capacity > 0) {
        if (position == quarter && extraDone == 0) {
            kernels->drift(coB4.start, line + fill - kTaps, out + written++, 1);
            extraDone = 1;
            --capacity;
            continue;
        }
        if (count <= 0) break;
        written += RunQuarter(tables, n, in, count, capacity, out + written);
        if (position >= n) {
            position = 0;
            extraDone = 0;
        }
    }
    return written;
}
