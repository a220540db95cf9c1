#pragma once
// Small fixed-width float vectors for computing independent outputs side by side. Each
// lane is plain IEEE single precision: a lane's sum keeps its order and every product
// is rounded on its own, exactly as the scalar code would.
#include <cstring>

namespace kestrel::simd {

typedef float Float4 __attribute__((vector_size(16)));

inline Float4 load(const float* p) {
    Float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store(float* p, Float4 v) { std::memcpy(p, &v, sizeof v); }
inline Float4 broadcast(float value) { return Float4{value, value, value, value}; }

}  // namespace kestrel::simd
