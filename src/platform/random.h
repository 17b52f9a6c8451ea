// Per-thread random numbers, seeded from the operating system. Tests may seed
// the calling thread's source to make draws repeatable.
#pragma once

#include <cstdint>

namespace velm::platform {

// Uniform integer in [lo, hi); requires lo < hi.
int64_t random_range(int64_t lo, int64_t hi);
// Uniform double in [lo, hi).
double random_real(double lo, double hi);
// Reseeds this thread's source (tests); the OS seed is used otherwise.
void seed_thread_random(uint64_t seed);

}  // namespace velm::platform
