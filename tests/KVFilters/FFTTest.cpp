#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "KVFilters/KV_FFT.h"
#include "common/Signals.h"
#include "tests/KVFilters/FFTReference.h"
#include "tests/KVFilters/KernelVariants.h"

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

// Every variant against the recurrence form, bit for bit: complex transforms
// in both directions, in place and out of place (the input left alone), and
// the real wrappers, at every length; on noise with signed zeros, and on
// input holding infinities and NaN (which must land where the reference puts
// them; any NaN matches any NaN).
class FFTVariants : public kvtest::VariantTest {};

bool SameBits(const float* a, const float* b, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0 && !(std::isnan(a[i]) && std::isnan(b[i]))) return false;
    return true;
}
bool SameBits(const std::vector<KVComplex>& a, const std::vector<KVComplex>& b) {
    return a.size() == b.size() && SameBits(&a[0].re, &b[0].re, 2 * a.size());
}

TEST_P(FFTVariants, EveryTransformMatchesTheRecurrenceForm) {
    for (bool nonFinite : {false, true})
        for (int n = 1; n <= 4096; n *= 2) {
            SCOPED_TRACE("n " + std::to_string(n) + (nonFinite ? " with inf and NaN" : ""));
            const auto noise = sig::GaussianNoise(2 * n, 3000.0, static_cast<uint32_t>(n + nonFinite));
            std::vector<KVComplex> x(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i) x[static_cast<size_t>(i)] = {noise[2 * i], noise[2 * i + 1]};
            x[0] = {-0.0f, -0.0f};  // signed zeros exercise the sign of each sum
            if (n > 2) x[static_cast<size_t>(n / 2 + 1)] = {0.0f, -0.0f};
            if (nonFinite && n > 4) {
                x[3].re = std::numeric_limits<float>::infinity();
                x[static_cast<size_t>(n - 2)].im = std::numeric_limits<float>::quiet_NaN();
            }
            CKV_FFT fft;
            ASSERT_EQ(fft.Init(2, n), 1);
            for (int dir : {0, 1}) {
                SCOPED_TRACE(dir);
                auto want = x;
                fftref::Complex(dir, want);
                auto in = x;
                std::vector<KVComplex> out(x.size());
                fft.FFT(dir, in.data(), out.data());
                EXPECT_TRUE(SameBits(out, want));
                EXPECT_TRUE(SameBits(in, x));
                fft.FFT(dir, in.data(), in.data());
                EXPECT_TRUE(SameBits(in, want));
            }
            std::vector<float> real(static_cast<size_t>(n));
            for (int t = 0; t < n; ++t) real[static_cast<size_t>(t)] = x[static_cast<size_t>(t)].re;
            std::vector<KVComplex> spectrum(static_cast<size_t>(n / 2 + 1));
            fft.FFT(real.data(), spectrum.data());
            EXPECT_TRUE(SameBits(spectrum, fftref::RealForward(real)));
            // The inverse of any bins, not only of a real signal's.
            std::vector<KVComplex> bins(x.begin(), x.begin() + n / 2 + 1);
            std::vector<float> back(static_cast<size_t>(n));
            fft.FFT_Inv(bins.data(), back.data());
            const auto wantBack = fftref::RealInverse(bins, n);
            EXPECT_TRUE(SameBits(back.data(), wantBack.data(), back.size()));
        }
}

INSTANTIATE_VARIANTS(FFTVariants);

}  // namespace
