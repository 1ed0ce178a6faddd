// First-order high-pass (DC and rumble blocker): y = c * (x - x1 + y1), the
// coefficient picked by sample rate. Owners run Process inline per sample, or
// the block forms, which keep the state in registers (a recursion of one
// multiply and subtract per sample: vector lanes do not shorten it).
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

    // Process on in[0], in[step], ... below n into the same positions of out (in
    // may equal out), with the state held in registers. Same arithmetic.
    void ProcessBlock(const float* in, float* out, int n, int step) noexcept {
        float sx = x1, sy = y1;
        const float k0 = c0, k1 = c1;
        for (int i = 0; i < n; i += step) {
            const float x = in[i];
            sy = (k1 * sx + k0 * x) - k1 * sy;
            sx = x;
            out[i] = sy;
        }
        x1 = sx;
        y1 = sy;
    }

    // a on in[2i], b on in[2i + 1] for i < frames, into the same positions of
    // out (in may equal out); the two recursions run side by side.
    static void ProcessPairs(CHighPass& a, CHighPass& b, const float* in, float* out, int frames) noexcept {
        float ax = a.x1, ay = a.y1, bx = b.x1, by = b.y1;
        const float a0 = a.c0, a1 = a.c1, b0 = b.c0, b1 = b.c1;
        for (int i = 0; i < frames; ++i) {
            const float xa = in[2 * i], xb = in[2 * i + 1];
            ay = (a1 * ax + a0 * xa) - a1 * ay;
            by = (b1 * bx + b0 * xb) - b1 * by;
            ax = xa;
            bx = xb;
            out[2 * i] = ay;
            out[2 * i + 1] = by;
        }
        a.x1 = ax;
        a.y1 = ay;
        b.x1 = bx;
        b.y1 = by;
    }

    float c0 = 0.0f;
    float c1 = 0.0f;
    float x1 = 0.0f;
    float y1 = 0.0f;
};
