#include <random>

#include "platform/random.h"

namespace velm::platform {
namespace {

std::mt19937_64& thread_source() {
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }());
  return gen;
}

}  // namespace

int64_t random_range(int64_t lo, int64_t hi) {
  return std::uniform_int_distribution<int64_t>(lo, hi - 1)(thread_source());
}

double random_real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(thread_source()); }

void seed_thread_random(uint64_t seed) { thread_source().seed(seed); }

}  // namespace velm::platform
