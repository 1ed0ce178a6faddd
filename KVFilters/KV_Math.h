// Elementary functions whose results must not depend on the processor: the C
// library's single-precision versions are compiled differently per
// architecture (with fused multiply-adds where the processor has them) and
// differ in the last bit for some arguments.
#pragma once

// tan(x) in single precision, bit-identical to the x86-64 C library's tanf for
// |x| < 120 on every architecture (evaluated in the same order, unfused);
// larger or non-finite arguments go to tanf itself.
float KVTan(float x) noexcept;
