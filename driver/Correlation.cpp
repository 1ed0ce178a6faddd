/*
 * Finds how far one signal lags another by correlating them in the frequency domain. EstimateDelay
 * pads both signals with zeros, transforms them with FftDouble, multiplies one spectrum by the
 * conjugate of the other and transforms back; the position of the highest value is the delay.
 * Nothing is kept between calls.
 */
#include "driver/Correlation.h"

#include <algorithm>
#include <cmath>

namespace tavio {

namespace {
constexpr double kPi = 3.14159265358979323846;
}  // namespace

void FftDouble(std::vector<std::complex<double>>& x, bool inverse) {
    const size_t n = x.size();
    // Puts x in bit-reversed order, with j counting as i does but from the top bit down. For n =
    // 8, i = 3 meets j = 6 and they swap; the test i < j keeps i = 6 from swapping them back.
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
    // With n at least len + maxLag, lags up to maxLag do not wrap round: 48000 frames and a maxLag
    // of 4800 need 52800, so n becomes 65536.
    size_t n = 1;
    while (n < len + static_cast<size_t>(maxLag)) n <<= 1;
    std::vector<std::complex<double>> a(n), b(n);
    double ea = 0.0, eb = 0.0;
    for (size_t i = 0; i < len; ++i) {
        a[i] = static_cast<double>(input[i]);
        b[i] = static_cast<double>(output[i]);
        ea += static_cast<double>(input[i]) * static_cast<double>(input[i]);
        eb += static_cast<double>(output[i]) * static_cast<double>(output[i]);
    }
    if (ea <= 0.0 || eb <= 0.0) return -1;
    FftDouble(a, false);
    FftDouble(b, false);
    // Output times the conjugate of input, so a late output peaks at a positive lag.
    for (size_t i = 0; i < n; ++i)
        a[i] = {b[i].real() * a[i].real() + b[i].imag() * a[i].imag(), b[i].imag() * a[i].real() - b[i].real() * a[i].imag()};
    FftDouble(a, true);
    int best = 0;
    double bestValue = -1e300;
    for (int lag = 0; lag <= maxLag && static_cast<size_t>(lag) < n; ++lag) {
        const double v = a[static_cast<size_t>(lag)].real();
        // Strictly greater, so equal peaks resolve to the smallest lag.
        if (v > bestValue) {
            bestValue = v;
            best = lag;
        }
    }
    return best;
}

}  // namespace tavio
