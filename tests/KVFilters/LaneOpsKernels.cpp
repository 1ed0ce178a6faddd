/*
 * Runs lane operations over plain float arrays through a lane type L, so that a test can hold the
 * results against scalar code. The array loops load a group of L::kWidth values, work on it and
 * store it, with nothing carried from one group to the next. MakeLaneOps gathers the
 * instantiations for one L into a table of function pointers, which the macro at the end uses to
 * define the kernel table.
 */
#include "tests/KVFilters/LaneOps.h"

#include "KVFilters/IsaLanes.h"

namespace {

template <class L>
void Apply(LaneOp op, const float* a, const float* b, float* out, int n) {
    using V = typename L::V;
    const V one = L::Splat(1.0f), zero = L::Splat(0.0f);
    // There is no tail loop: with width 8 and n = 12 the second pass would touch indices up to 15.
    for (int i = 0; i < n; i += L::kWidth) {
        const V x = L::Load(a + i), y = L::Load(b + i);
        V r = zero;
        switch (op) {
        case LaneOp::Add: r = x + y; break;
        case LaneOp::Sub: r = x - y; break;
        case LaneOp::Mul: r = x * y; break;
        case LaneOp::Div: r = x / y; break;
        case LaneOp::Min: r = Min(x, y); break;
        case LaneOp::Max: r = Max(x, y); break;
        case LaneOp::Sqrt: r = Sqrt(x); break;
        case LaneOp::Abs: r = Abs(x); break;
        case LaneOp::Less: r = Select(x < y, one, zero); break;
        case LaneOp::Greater: r = Select(x > y, one, zero); break;
        case LaneOp::LessEq: r = Select(x <= y, one, zero); break;
        case LaneOp::GreaterEq: r = Select(x >= y, one, zero); break;
        case LaneOp::Equal: r = Select(x == y, one, zero); break;
        case LaneOp::IsFinite: r = Select(kvlanes::IsFinite<L>(x), one, zero); break;
        case LaneOp::Reverse: r = Reverse(x); break;
        case LaneOp::ShiftIn: r = ShiftIn(x, y); break;
        case LaneOp::Count: break;
        }
        L::Store(out + i, r);
    }
}

template <class L>
void Transpose(float* rows) {
    // Every row is loaded before the first store, because the stores overwrite the input.
    typename L::V v[L::kWidth];
    for (int i = 0; i < L::kWidth; ++i) v[i] = L::Load(rows + i * L::kWidth);
    L::Transpose(v);
    for (int i = 0; i < L::kWidth; ++i) L::Store(rows + i * L::kWidth, v[i]);
}

template <class L>
void SplitComplex(const float* z, float* re, float* im, int n) {
    for (int i = 0; i < n; i += L::kWidth) {
        typename L::V r, m;
        // The cast binds before + i, so i counts complex values: i = 4 starts at float 8 of z.
        L::LoadComplex(reinterpret_cast<const KVComplex*>(z) + i, r, m);
        L::Store(re + i, r);
        L::Store(im + i, m);
    }
}

template <class L>
void JoinComplex(const float* re, const float* im, float* z, int n) {
    for (int i = 0; i < n; i += L::kWidth)
        L::StoreComplex(reinterpret_cast<KVComplex*>(z) + i, L::Load(re + i), L::Load(im + i));
}

template <class L>
int LessBits(const float* a, const float* b) {
    return Bits(L::Load(a) < L::Load(b));
}

template <class L>
constexpr LaneOpsKernels MakeLaneOps() {
    return {L::kWidth, &Apply<L>, &Transpose<L>, &SplitComplex<L>, &JoinComplex<L>, &LessBits<L>};
}

}  // namespace

KV_DEFINE_KERNEL_TABLE(LaneOpsKernels, MakeLaneOps)
