#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "KVFilters/KV_FFT.h"
#include "common/Signals.h"

namespace {

std::vector<std::complex<double>> Dft(const std::vector<KVComplex>& x, bool forward) {
    const size_t n = x.size();
    std::vector<std::complex<double>> out(n);
    const double sign = forward ? -1.0 : 1.0;
    for (size_t k = 0; k < n; ++k) {
        std::complex<double> acc = 0.0;
        for (size_t t = 0; t < n; ++t) {
            const double a = sign * 2.0 * sig::kPi * static_cast<double>((k * t) % n) / static_cast<double>(n);
            acc += std::complex<double>(x[t].re, x[t].im) * std::complex<double>(std::cos(a), std::sin(a));
        }
        out[k] = forward ? acc : acc / static_cast<double>(n);
    }
    return out;
}

std::vector<KVComplex> RandomComplex(int n, uint32_t seed) {
    const auto re = sig::Noise(n, 1.0, seed);
    const auto im = sig::Noise(n, 1.0, seed + 1000);
    std::vector<KVComplex> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) x[static_cast<size_t>(i)] = KVComplex{re[static_cast<size_t>(i)], im[static_cast<size_t>(i)]};
    return x;
}

// Largest error relative to the RMS of the reference.
double RelativeError(const std::vector<KVComplex>& got, const std::vector<std::complex<double>>& want) {
    double err = 0.0, ref = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        err = std::max(err, std::abs(std::complex<double>(got[i].re, got[i].im) - want[i]));
        ref += std::norm(want[i]);
    }
    ref = std::sqrt(ref / static_cast<double>(want.size()));
    return ref > 0.0 ? err / ref : err;
}

}  // namespace

TEST(FFT, MatchesDftForEveryPowerOfTwo) {
    // The twiddle step's sine comes from sqrt((1 - c1) / 2) with c1 a float close
    // to 1, so its relative error grows about fourfold per extra stage once the
    // step angle is small. Measured worst relative errors (forward/inverse):
    // n <= 128: 3.7e-6, 256: 1.2e-5, 512: 1.9e-5, 1024: 5.2e-4, 2048: 1.1e-3,
    // 4096: 2.6e-3. Bounds, indexed by m, about twice those.
    const double bounds[13] = {1e-6, 1e-6, 1e-6, 1e-5, 1e-5, 1e-5, 1e-5, 1e-5, 3e-5, 5e-5, 1.2e-3, 2.5e-3, 5e-3};
    for (int m = 0; m <= 12; ++m) {
        const int n = 1 << m;
        SCOPED_TRACE(n);
        CKV_FFT fft;
        ASSERT_EQ(fft.Init(1, n), 1);
        const auto x = RandomComplex(n, 17u + static_cast<uint32_t>(m));
        const double bound = bounds[m];

        std::vector<KVComplex> fwd(static_cast<size_t>(n));
        auto in = x;
        fft.FFT(1, in.data(), fwd.data());
        EXPECT_LE(RelativeError(fwd, Dft(x, true)), bound);
        for (int i = 0; i < n; ++i) {  // out-of-place leaves the input alone
            EXPECT_EQ(in[static_cast<size_t>(i)].re, x[static_cast<size_t>(i)].re);
            EXPECT_EQ(in[static_cast<size_t>(i)].im, x[static_cast<size_t>(i)].im);
        }

        auto inv = x;
        fft.FFT(0, inv.data(), inv.data());
        EXPECT_LE(RelativeError(inv, Dft(x, false)), bound);
    }
}

TEST(FFT, InitReportsLengthAndKind) {
    CKV_FFT a;
    EXPECT_EQ(a.Init(2, 256), 1);
    EXPECT_EQ(a.m, 8);
    EXPECT_EQ(a.bins, 129);
    EXPECT_NE(a.work, nullptr);

    CKV_FFT b;
    EXPECT_EQ(b.Init(2, 200), 0);  // not a power of two, but work still allocated
    EXPECT_NE(b.work, nullptr);

    CKV_FFT c;
    EXPECT_EQ(c.Init(3, 256), 0);
    EXPECT_EQ(c.work, nullptr);

    CKV_FFT d;
    EXPECT_EQ(d.Init(1, 1), 1);
    EXPECT_EQ(d.m, 0);
}

TEST(FFT, ImpulseAndCosine) {
    CKV_FFT fft;
    fft.Init(2, 256);
    std::vector<KVComplex> spec(129);
    auto impulse = sig::Impulse(256);
    fft.FFT(impulse.data(), spec.data());
    for (const auto& b : spec) {
        EXPECT_FLOAT_EQ(b.re, 1.0f);
        EXPECT_FLOAT_EQ(b.im, 0.0f);
    }

    std::vector<float> cosine(256);
    for (int t = 0; t < 256; ++t) cosine[static_cast<size_t>(t)] = static_cast<float>(std::cos(2.0 * sig::kPi * 8 * t / 256));
    fft.FFT(cosine.data(), spec.data());
    for (int k = 0; k < 129; ++k) {
        const float want = k == 8 ? 128.0f : 0.0f;
        EXPECT_NEAR(spec[static_cast<size_t>(k)].re, want, 1e-3) << k;  // 8e-6 of the peak
        EXPECT_NEAR(spec[static_cast<size_t>(k)].im, 0.0f, 1e-3) << k;
    }
    std::vector<float> back(256);
    fft.FFT_Inv(spec.data(), back.data());
    for (int t = 0; t < 256; ++t) EXPECT_NEAR(back[static_cast<size_t>(t)], cosine[static_cast<size_t>(t)], 1e-5);
}

TEST(FFT, RealWrappersRoundTripAndNeedKindTwo) {
    CKV_FFT fft;
    fft.Init(2, 256);
    auto x = sig::Noise(256, 30000.0, 5);
    std::vector<KVComplex> spec(129);
    std::vector<float> back(256);
    fft.FFT(x.data(), spec.data());
    fft.FFT_Inv(spec.data(), back.data());
    for (int t = 0; t < 256; ++t) EXPECT_NEAR(back[static_cast<size_t>(t)], x[static_cast<size_t>(t)], 0.5) << t;  // 1.7e-5 of full scale; 0.11 measured

    CKV_FFT complexOnly;
    complexOnly.Init(1, 256);
    std::vector<KVComplex> untouched(129, KVComplex{7.0f, 7.0f});
    complexOnly.FFT(x.data(), untouched.data());
    EXPECT_EQ(untouched[3].re, 7.0f);
    std::vector<float> out(256, 9.0f);
    complexOnly.FFT_Inv(spec.data(), out.data());
    EXPECT_EQ(out[0], 9.0f);
}

// The four-wide stages (where the processor has them) and the bit-reversed
// loading of the real wrappers must leave every bit as the two-wide stages and
// the swap loop do.
TEST(FFT, WideStagesAndReorderedLoadsAreBitIdentical) {
    if (!CKV_FFT::WideByDefault()) GTEST_SKIP() << "no four-wide stages on this processor";
    for (int n = 2; n <= 4096; n *= 2) {
        SCOPED_TRACE(n);
        const auto noise = sig::GaussianNoise(2 * n, 1000.0, static_cast<uint32_t>(n));
        CKV_FFT wide, narrow;
        ASSERT_EQ(wide.Init(2, n), 1);
        ASSERT_EQ(narrow.Init(2, n), 1);
        narrow.wide = false;
        for (int dir = 0; dir < 2; ++dir) {
            std::vector<KVComplex> a(static_cast<size_t>(n)), b;
            for (int i = 0; i < n; ++i) a[static_cast<size_t>(i)] = {noise[2 * i], noise[2 * i + 1]};
            b = a;
            // Out of place too: the input stays as it was.
            const std::vector<KVComplex> input = a;
            std::vector<KVComplex> c(a.size());
            wide.FFT(dir, a.data(), c.data());
            ASSERT_EQ(std::memcmp(a.data(), input.data(), a.size() * sizeof(KVComplex)), 0) << "dir " << dir;
            wide.FFT(dir, a.data(), a.data());
            narrow.FFT(dir, b.data(), b.data());
            ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(KVComplex)), 0) << "dir " << dir;
            ASSERT_EQ(std::memcmp(c.data(), b.data(), c.size() * sizeof(KVComplex)), 0) << "dir " << dir;
        }
        // Real forward against the plain complex transform of the real signal.
        std::vector<float> x(noise.begin(), noise.begin() + n);
        std::vector<KVComplex> spectrum(static_cast<size_t>(n / 2 + 1)), full(static_cast<size_t>(n));
        wide.FFT(x.data(), spectrum.data());
        for (int i = 0; i < n; ++i) full[static_cast<size_t>(i)] = {x[static_cast<size_t>(i)], 0.0f};
        narrow.FFT(1, full.data(), full.data());
        ASSERT_EQ(std::memcmp(spectrum.data(), full.data(), spectrum.size() * sizeof(KVComplex)), 0);
        // Real inverse against the plain inverse of the conjugate-symmetric spectrum.
        std::vector<float> back(static_cast<size_t>(n));
        wide.FFT_Inv(spectrum.data(), back.data());
        for (int k = 1; k < n / 2; ++k)
            full[static_cast<size_t>(n - k)] = {full[static_cast<size_t>(k)].re, -full[static_cast<size_t>(k)].im};
        narrow.FFT(0, full.data(), full.data());
        for (int t = 0; t < n; ++t) ASSERT_EQ(std::memcmp(&back[static_cast<size_t>(t)], &full[static_cast<size_t>(t)].re, 4), 0) << t;
    }
}
