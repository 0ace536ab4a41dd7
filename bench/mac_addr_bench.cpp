// Cost of one get_mac_addr call (one process start, no shell) against
// popen("eth_mac r lo"), which starts a shell that then starts the tool.
// The shipped stand-in eth_mac is put first on PATH.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fwconf.h>

namespace {

void put_tool_on_path() {
    const char *old = std::getenv("PATH");
    const std::string path = std::string(FWCONF_TOOLS_DIR) + ":" + (old ? old : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
}

void BM_get_mac_addr(benchmark::State &state) {
    char out[64];
    for (auto _ : state) {
        if (get_mac_addr("lo", out) != 0) {
            state.SkipWithError("get_mac_addr failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_get_mac_addr)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_popen(benchmark::State &state) {
    char out[64];
    for (auto _ : state) {
        std::FILE *p = popen("eth_mac r lo", "r");
        if (!p) {
            state.SkipWithError("popen failed");
            break;
        }
        while (std::fgets(out, sizeof out, p)) {
        }
        pclose(p);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_popen)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    put_tool_on_path();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
