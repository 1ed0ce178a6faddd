// First-order high-pass (DC and rumble blocker): y = c * (x - x1 + y1), the
// coefficient picked by sample rate. Owners run Process inline per sample, or
// the block forms, which keep the state in registers.
// Never allocates.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
        int i = 0;
#if defined(__SSE2__)
        if (step == 1) {
            // The terms without the feedback, c1*x1 + c0*x, four samples per
            // register; then the recursion on them, which is the only chain.
            const __m128 v0 = _mm_set1_ps(k0);
            const __m128 v1 = _mm_set1_ps(k1);
            alignas(16) float a[4];
            for (; i + 4 <= n; i += 4) {
                const __m128 x = _mm_loadu_ps(in + i);
                // x shifted by one sample: sx, x[0], x[1], x[2].
                const __m128 head = _mm_shuffle_ps(_mm_set_ss(sx), x, _MM_SHUFFLE(0, 0, 0, 0));
                const __m128 prev = _mm_shuffle_ps(head, x, _MM_SHUFFLE(2, 1, 2, 0));
                _mm_store_ps(a, _mm_add_ps(_mm_mul_ps(v1, prev), _mm_mul_ps(v0, x)));
                sx = _mm_cvtss_f32(_mm_shuffle_ps(x, x, _MM_SHUFFLE(3, 3, 3, 3)));
                const float ya = a[0] - k1 * sy;
                const float yb = a[1] - k1 * ya;
                const float yc = a[2] - k1 * yb;
                sy = a[3] - k1 * yc;
                out[i] = ya;
                out[i + 1] = yb;
                out[i + 2] = yc;
                out[i + 3] = sy;
            }
        }
#endif
        for (; i < n; i += step) {
            const float x = in[i];
            const float y = (k1 * sx + k0 * x) - k1 * sy;
            sx = x;
            sy = y;
            out[i] = y;
        }
        x1 = sx;
        y1 = sy;
    }

    // a on in[2i], b on in[2i + 1] for i < frames, into the same positions of
    // out (in may equal out); the two recursions run side by side.
    static void ProcessPairs(CHighPass& a, CHighPass& b, const float* in, float* out, int frames) noexcept {
#if defined(__SSE2__)
        // The two recursions in the low lanes of one register: the same
        // operations per lane, fewer instructions.
        const __m128 k0 = _mm_setr_ps(a.c0, b.c0, a.c0, b.c0);
        const __m128 k1 = _mm_setr_ps(a.c1, b.c1, a.c1, b.c1);
        __m128 px = _mm_setr_ps(a.x1, b.x1, 0.0f, 0.0f);
        __m128 py = _mm_setr_ps(a.y1, b.y1, 0.0f, 0.0f);
        int i = 0;
        // Two frames per register: the terms without the feedback,
        // c1*x1 + c0*x, for both at once, then the recursion frame by frame
        // (the upper lanes of the chain carry values nobody reads).
        for (; i + 2 <= frames; i += 2) {
            const __m128 x = _mm_loadu_ps(in + 2 * i);
            const __m128 feed = _mm_add_ps(_mm_mul_ps(k1, _mm_movelh_ps(px, x)), _mm_mul_ps(k0, x));
            const __m128 first = _mm_sub_ps(feed, _mm_mul_ps(k1, py));
            py = _mm_sub_ps(_mm_movehl_ps(feed, feed), _mm_mul_ps(k1, first));
            _mm_storeu_ps(out + 2 * i, _mm_movelh_ps(first, py));
            px = _mm_movehl_ps(x, x);
        }
        for (; i < frames; ++i) {
            const __m128 x = _mm_castsi128_ps(_mm_loadu_si64(in + 2 * i));
            const __m128 y = _mm_sub_ps(_mm_add_ps(_mm_mul_ps(k1, px), _mm_mul_ps(k0, x)), _mm_mul_ps(k1, py));
            _mm_storeu_si64(out + 2 * i, _mm_castps_si128(y));
            px = x;
            py = y;
        }
        alignas(16) float lanes[8];
        _mm_store_ps(lanes, px);
        _mm_store_ps(lanes + 4, py);
        a.x1 = lanes[0];
        b.x1 = lanes[1];
        a.y1 = lanes[4];
        b.y1 = lanes[5];
#else
        float ax = a.x1, ay = a.y1, bx = b.x1, by = b.y1;
        const float a0 = a.c0, a1 = a.c1, b0 = b.c0, b1 = b.c1;
        for (int i = 0; i < frames; ++i) {
            const float xa = in[2 * i];
            const float xb = in[2 * i + 1];
            const float ya = (a1 * ax + a0 * xa) - a1 * ay;
            const float yb = (b1 * bx + b0 * xb) - b1 * by;
            ax = xa;
            ay = ya;
            bx = xb;
            by = yb;
            out[2 * i] = ya;
            out[2 * i + 1] = yb;
        }
        a.x1 = ax;
        a.y1 = ay;
        b.x1 = bx;
        b.y1 = by;
#endif
    }

    float c0 = 0.0f;
    float c1 = 0.0f;
    float x1 = 0.0f;
    float y1 = 0.0f;
};
