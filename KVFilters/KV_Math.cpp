#include "KVFilters/KV_Math.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace {

int32_t Word(float f) { return std::bit_cast<int32_t>(f); }
// The value with the low 12 bits of its significand cleared.
float High(float f) { return std::bit_cast<float>(Word(f) & ~int32_t{0xfff}); }

// tan(x + y) for |x + y| <= pi/4 (iy = 1), or -1 / tan(x + y) (iy = -1): an
// odd polynomial in 13 terms split into even and odd halves; above 0.6744 it
// runs on pi/4 - x.
float KernelTan(float x, float y, int iy) {
    constexpr float T[] = {3.3333334327e-01f, 1.3333334029e-01f, 5.3968254477e-02f, 2.1869488060e-02f,
                           8.8632395491e-03f, 3.5920790397e-03f, 1.4562094584e-03f, 5.8804126456e-04f,
                           2.4646313977e-04f, 7.8179444245e-05f, 7.1407252108e-05f, -1.8558637748e-05f,
                           2.5907305826e-05f};
    constexpr float kPiOver4 = 7.8539812565e-01f, kPiOver4Lo = 3.7748947079e-08f;
    const int32_t hx = Word(x);
    const int32_t ix = hx & 0x7fffffff;
    if (ix < 0x39000000) return iy == 1 ? x : -1.0f / (x + y);  // |x| < 2^-13
    const float sign = static_cast<float>(1 - ((hx >> 30) & 2));
    const bool big = ix >= 0x3f2ca140;
    if (big) {
        if (hx < 0) {
            x = -x;
            y = -y;
        }
        x = (kPiOver4 - x) + (kPiOver4Lo - y);
        y = 0.0f;
        if (std::fabs(x) < 0x1p-13f) return sign * static_cast<float>(iy) * (1.0f - 2.0f * static_cast<float>(iy) * x);
    }
    const float z = x * x;
    float w = z * z;
    float r = T[1] + w * (T[3] + w * (T[5] + w * (T[7] + w * (T[9] + w * T[11]))));
    float v = z * (T[2] + w * (T[4] + w * (T[6] + w * (T[8] + w * (T[10] + w * T[12])))));
    const float s = z * x;
    r = y + z * (s * (r + v) + y);
    r += T[0] * s;
    w = x + r;
    if (big) {
        v = static_cast<float>(iy);
        return sign * (v - 2.0f * (x - (w * w / (w + v) - r)));
    }
    if (iy == 1) return w;
    // -1 / w with w = x + r split into a high part and the rest.
    const float wh = High(w);
    v = r - (wh - x);
    const float a = -1.0f / w;
    const float t = High(a);
    return t + a * ((1.0f + t * wh) + t * v);
}

}  // namespace

float KVTan(float x) noexcept {
    if ((Word(x) & 0x7fffffff) <= 0x3f490fda) return KernelTan(x, 0.0f, 1);  // |x| <= pi/4
    if (!(std::fabs(x) < 120.0f)) return std::tan(x);
    // x - k pi/2 in double, passed on as a float and its remainder.
    const double xd = static_cast<double>(x);
    const double k = std::round(xd * 0.63661977236758134308);
    const double r = xd - k * 1.57079632679489661923;
    const float y0 = static_cast<float>(r);
    const float y1 = static_cast<float>(r - static_cast<double>(y0));
    return KernelTan(y0, y1, (static_cast<int64_t>(k) & 1) != 0 ? -1 : 1);
}
