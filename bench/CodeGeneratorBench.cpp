// The code generator on 30 s of a fixed music-like signal: each stage alone and the
// whole chain, in samples per second (items_per_second).
#include <benchmark/benchmark.h>

#include <vector>

#include "codegen/AudioBufferInput.h"
#include "codegen/CodeGenerator.h"
#include "codegen/Fingerprint.h"
#include "codegen/SubbandAnalysis.h"
#include "codegen/TestSignals.h"
#include "codegen/WhitenedAnalysis.h"
#include "codegen/Whitening.h"

namespace {

using namespace kestrel;

// The function-local static is built on the first call and kept until exit, so the pointers handed
// out below stay valid across iterations and benchmarks.
const std::vector<float>& thirtySeconds() {
    static const std::vector<float> samples = test::music(30.0);
    return samples;
}

unsigned int count() { return static_cast<unsigned int>(thirtySeconds().size()); }

void Whitening30s(benchmark::State& state) {
    for (auto _ : state) {
        // A fresh object each iteration puts construction inside the measured time along with
        // Compute().
        Whitening whitening(thirtySeconds().data(), static_cast<int>(count()));
        whitening.Compute();
        // Handing one result to DoNotOptimize keeps the compiler from discarding the computation
        // as unused.
        benchmark::DoNotOptimize(whitening.getWhitenedSamples()[count() / 2]);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count());
}

void SubbandAnalysis30s(benchmark::State& state) {
    AudioBufferInput input;
    // Loaded before the loop, so filling the input is not timed; every iteration's analysis gets
    // the address of this one object.
    input.LoadBuffer(thirtySeconds().data(), count());
    for (auto _ : state) {
        SubbandAnalysis analysis(&input);
        analysis.Compute();
        benchmark::DoNotOptimize(analysis.getMatrix()(3, 100));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count());
}

void Fingerprint30s(benchmark::State& state) {
    // Prepared once outside the loop, so the timing covers the fingerprint alone.
    WhitenedAnalysis whitened(thirtySeconds().data(), count());
    for (auto _ : state) {
        Fingerprint fingerprint(&whitened.analysis(), 0);
        fingerprint.Compute();
        benchmark::DoNotOptimize(fingerprint.getCodes().size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count());
}

void EncodeCodes30s(benchmark::State& state) {
    WhitenedAnalysis whitened(thirtySeconds().data(), count());
    Fingerprint fingerprint(&whitened.analysis(), 0);
    // Must run before the loop, which encodes this same set of codes each time.
    fingerprint.Compute();
    for (auto _ : state) {
        benchmark::DoNotOptimize(CodeGenerator::EncodeCodes(fingerprint.getCodes()));
    }
    // Items are input samples here too, not codes, which keeps the rate comparable with the other
    // stages.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count());
}

void WholeChain30s(benchmark::State& state) {
    for (auto _ : state) {
        // No separate Compute() call: constructing the generator is the work being timed.
        const CodeGenerator generator(thirtySeconds().data(), count(), 0);
        benchmark::DoNotOptimize(generator.getNumCodes());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count());
    // kIsRate divides by the measured time: 100 iterations in 2 s give 3000 / 2 = 1500 times real
    // time.
    state.counters["x_real_time"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 30.0, benchmark::Counter::kIsRate);
}

BENCHMARK(Whitening30s)->Unit(benchmark::kMillisecond);
BENCHMARK(SubbandAnalysis30s)->Unit(benchmark::kMillisecond);
BENCHMARK(Fingerprint30s)->Unit(benchmark::kMillisecond);
BENCHMARK(EncodeCodes30s)->Unit(benchmark::kMillisecond);
BENCHMARK(WholeChain30s)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
