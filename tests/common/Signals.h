// Reference signals and level measurements shared by the test suites.
// Signals are std::vector<float>; interleaved where a function says so.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace sig {

constexpr double kPi = 3.14159265358979323846;

inline std::vector<float> Sine(double freqHz, int rate, int samples, double amplitude = 1.0, double phase = 0.0) {
    std::vector<float> out(static_cast<size_t>(samples));
    for (int t = 0; t < samples; ++t)
        out[static_cast<size_t>(t)] = static_cast<float>(amplitude * std::sin(2.0 * kPi * freqHz * t / rate + phase));
    return out;
}

inline std::vector<float> Impulse(int samples, int at = 0, float height = 1.0f) {
    std::vector<float> out(static_cast<size_t>(samples), 0.0f);
    if (at >= 0 && at < samples) out[static_cast<size_t>(at)] = height;
    return out;
}

// Uniform noise in [-amplitude, amplitude], reproducible from the seed.
inline std::vector<float> Noise(int samples, double amplitude, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-amplitude, amplitude);
    std::vector<float> out(static_cast<size_t>(samples));
    for (auto& v : out) v = static_cast<float>(dist(gen));
    return out;
}

// Gaussian noise of the given standard deviation.
inline std::vector<float> GaussianNoise(int samples, double sigma, uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> dist(0.0, sigma);
    std::vector<float> out(static_cast<size_t>(samples));
    for (auto& v : out) v = static_cast<float>(dist(gen));
    return out;
}

// Exponential sine sweep from f0 to f1.
inline std::vector<float> Sweep(double f0, double f1, int rate, int samples, double amplitude = 1.0) {
    std::vector<float> out(static_cast<size_t>(samples));
    const double T = static_cast<double>(samples) / rate;
    const double k = std::log(f1 / f0);
    for (int t = 0; t < samples; ++t) {
        const double time = static_cast<double>(t) / rate;
        out[static_cast<size_t>(t)] =
            static_cast<float>(amplitude * std::sin(2.0 * kPi * f0 * T / k * (std::exp(time / T * k) - 1.0)));
    }
    return out;
}

// A voiced, speech-like signal: a 120-180 Hz glottal pulse train with formant-like
// harmonics, syllables of about 200 ms separated by pauses of about 150 ms.
// `voicedMask`, when given, receives 1 for samples inside a syllable.
inline std::vector<float> SpeechLike(int rate, int samples, double amplitude, uint32_t seed,
                                     std::vector<uint8_t>* voicedMask = nullptr) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<float> out(static_cast<size_t>(samples), 0.0f);
    if (voicedMask) voicedMask->assign(static_cast<size_t>(samples), 0);
    int t = static_cast<int>(0.1 * rate);
    while (t < samples) {
        const int len = static_cast<int>((0.16 + 0.08 * u(gen)) * rate);
        const double f0 = 120.0 + 60.0 * u(gen);
        const double formants[3] = {500.0 + 400.0 * u(gen), 1200.0 + 800.0 * u(gen), 2500.0 + 500.0 * u(gen)};
        for (int i = 0; i < len && t + i < samples; ++i) {
            const double time = static_cast<double>(i) / rate;
            const double env = std::sin(kPi * i / len);
            double s = 0.0;
            for (int h = 1; f0 * h < 4000.0; ++h) {
                const double f = f0 * h;
                double w = 0.0;
                for (double fm : formants) w += std::exp(-std::pow((f - fm) / 150.0, 2.0));
                s += (0.15 + w) / h * std::sin(2.0 * kPi * f * time);
            }
            out[static_cast<size_t>(t + i)] = static_cast<float>(amplitude * env * s * 0.5);
            if (voicedMask) (*voicedMask)[static_cast<size_t>(t + i)] = 1;
        }
        t += len + static_cast<int>((0.1 + 0.1 * u(gen)) * rate);
    }
    return out;
}

inline std::vector<float> Interleave(const std::vector<float>& left, const std::vector<float>& right) {
    std::vector<float> out(left.size() * 2);
    for (size_t i = 0; i < left.size(); ++i) {
        out[2 * i] = left[i];
        out[2 * i + 1] = right[i];
    }
    return out;
}

inline std::vector<float> Channel(const std::vector<float>& interleaved, int channel, int channels) {
    std::vector<float> out;
    out.reserve(interleaved.size() / static_cast<size_t>(channels));
    for (size_t i = static_cast<size_t>(channel); i < interleaved.size(); i += static_cast<size_t>(channels))
        out.push_back(interleaved[i]);
    return out;
}

inline std::vector<float> Scaled(std::vector<float> v, float k) {
    for (auto& x : v) x *= k;
    return v;
}

inline std::vector<float> Sum(const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> out(a.size());
    for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] + b[i];
    return out;
}

// The signal delayed by `samples` (zeros shifted in), same length.
inline std::vector<float> Delayed(const std::vector<float>& v, int samples) {
    std::vector<float> out(v.size(), 0.0f);
    for (size_t i = static_cast<size_t>(samples); i < v.size(); ++i) out[i] = v[i - static_cast<size_t>(samples)];
    return out;
}

// Two-microphone scene, interleaved: the talker on the look axis reaches both
// microphones at once; the interferer reaches microphone 1 `interfererDelay`
// samples after microphone 0.
inline std::vector<float> TwoMicScene(const std::vector<float>& talker, const std::vector<float>& interferer,
                                      int interfererDelay) {
    return Interleave(Sum(talker, interferer), Sum(talker, Delayed(interferer, interfererDelay)));
}

// RMS over [begin, end) (end < 0: to the end), optionally only where mask is set.
inline double Rms(const std::vector<float>& v, size_t begin = 0, long end = -1,
                  const std::vector<uint8_t>* mask = nullptr, bool maskValue = true) {
    const size_t stop = end < 0 ? v.size() : static_cast<size_t>(end);
    double acc = 0.0;
    size_t count = 0;
    for (size_t i = begin; i < stop && i < v.size(); ++i) {
        if (mask && ((*mask)[i] != 0) != maskValue) continue;
        acc += static_cast<double>(v[i]) * static_cast<double>(v[i]);
        ++count;
    }
    return count ? std::sqrt(acc / static_cast<double>(count)) : 0.0;
}

inline double Db(double ratio) { return 20.0 * std::log10(ratio > 1e-30 ? ratio : 1e-30); }

// Level in dB of a sine of known frequency, from a least-squares fit over [begin, end).
inline double ToneAmplitude(const std::vector<float>& v, double freqHz, int rate, size_t begin, size_t end) {
    double sc = 0.0, cc = 0.0, ss = 0.0, xs = 0.0, xc = 0.0;
    for (size_t t = begin; t < end && t < v.size(); ++t) {
        const double w = 2.0 * kPi * freqHz * static_cast<double>(t) / rate;
        const double s = std::sin(w), c = std::cos(w);
        ss += s * s; cc += c * c; sc += s * c;
        xs += static_cast<double>(v[t]) * s; xc += static_cast<double>(v[t]) * c;
    }
    const double det = ss * cc - sc * sc;
    if (det == 0.0) return 0.0;
    const double a = (xs * cc - xc * sc) / det;
    const double b = (xc * ss - xs * sc) / det;
    return std::sqrt(a * a + b * b);
}

inline bool AllFinite(const std::vector<float>& v) {
    for (float x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

}  // namespace sig
