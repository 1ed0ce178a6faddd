// Peak limiter with instant attack above the threshold and slow release
// (time constant about 3030 samples). Samples on the 16-bit scale. Never allocates.
#pragma once

#include <cmath>

class CDRC {
public:
    CDRC() = default;
    virtual ~CDRC() = default;

    void Init(int maxGainArg) noexcept {
        maxGain = maxGainArg == 0 ? 1.0f : static_cast<float>(maxGainArg);
        threshold = 1.0f / maxGain;
        gain = 1.0f;
    }

    // One step: returns x * gain * outputFactor after updating the gain.
    float Process(float x, float outputFactor) noexcept {
        const float level = std::fabs(x) / 32767.0f;
        float target;
        if (level < 0.001f) target = 1.0f;
        else if (level < threshold) target = maxGain;
        else target = 1.0f / level;
        if (gain > target && level > threshold)
            gain = target;
        else
            gain = gain * 0.9996700286865234f + target * 0.0003299713134765625f;
        return x * gain * outputFactor;
    }

    float maxGain = 1.0f;
    float gain = 1.0f;
    float threshold = 1.0f;
};
