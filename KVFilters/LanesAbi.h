// The lane types compiled for AVX2 get names of their own (an inline
// namespace), so that the linker can never take an AVX2-compiled copy of an
// inline lane operation for baseline code, as it could in a build that does
// not inline them.
#pragma once

#if defined(KV_ISA_AVX2)
#define KV_LANES_ABI avx2_build
#else
#define KV_LANES_ABI base_build
#endif
