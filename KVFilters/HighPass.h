// First-order high-pass (DC and rumble blocker): y = c * (x - x1 + y1), the
// coefficient picked by sample rate. Owners run Process inline per sample.
// Never allocates.
#pragma once

class CHighPass {
public:
    explicit CHighPass(int rate) { SetSampleRate(rate); }
    virtual ~CHighPass() = default;

    // Coefficient for the rate; also clears the filter history.
    void SetSampleRate(int rate) noexcept {
        float c;
        if (rate <= 8000) c = 0.98f;
        else if (rate <= 11025) c = 0.985f;
        else if (rate <= 16000) c = 0.99f;
        else if (rate <= 22050) c = 0.993f;
        else c = 0.995f;
        c0 = c;
        c1 = -c;
        x1 = 0.0f;
        y1 = 0.0f;
    }

    // One step, evaluated as (c1*x1 + c0*x) - c1*y1.
    float Process(float x) noexcept {
        const float y = (c1 * x1 + c0 * x) - c1 * y1;
        x1 = x;
        y1 = y;
        return y;
    }

    float c0 = 0.0f;
    float c1 = 0.0f;
    float x1 = 0.0f;
    float y1 = 0.0f;
};
