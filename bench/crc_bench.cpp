/*
 * Times three CRC-32 routines over the same pseudo-random bytes, so that their throughput can be
 * compared size by size. Each benchmark passes its routine to run, which takes the length from the
 * registered argument and reads that many bytes from the start of one shared buffer.
 */
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include <zlib.h>

#include "link/crc32.hpp"

namespace {

const std::vector<std::uint8_t>& data(std::size_t n) {
    static std::vector<std::uint8_t> buf = [] {
        // A registered argument must not exceed these 64 MiB; the largest one below is 50 MiB.
        std::vector<std::uint8_t> b(64 << 20);
        std::mt19937_64 rng(7);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        return b;
    }();
    (void)n;
    return buf;
}

template <class F>
void run(benchmark::State& state, F crc) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const auto& buf = data(n);
    for (auto _ : state) benchmark::DoNotOptimize(crc(buf.data(), n));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
}

void BM_Crc32_Ours(benchmark::State& s) { run(s, ns::crc32); }
void BM_Crc32_Bytewise(benchmark::State& s) { run(s, ns::crc32_bytewise); }
void BM_Crc32_Zlib(benchmark::State& s) {
    run(s, [](const std::uint8_t* p, std::size_t n) { return ::crc32(0L, p, static_cast<uInt>(n)); });
}

BENCHMARK(BM_Crc32_Ours)->Arg(4)->Arg(4096)->Arg(1 << 20)->Arg(50 << 20);
BENCHMARK(BM_Crc32_Bytewise)->Arg(4)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Crc32_Zlib)->Arg(4)->Arg(4096)->Arg(1 << 20)->Arg(50 << 20);

}  // namespace
