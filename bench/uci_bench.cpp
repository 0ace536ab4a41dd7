// Our libuci on generated packages of 1,000 to 100,000 sections, named and
// anonymous: each iteration loads the package, walks every option, sets one
// option, commits (merging) and unloads. The phases are timed separately in
// the same run; free/load is the unload's share of the load time.
#include <benchmark/benchmark.h>

#include <uci.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gen_package.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// A directory of its own for the generated packages, removed at exit.
const std::string &bench_dir() {
    static const std::string dir = [] {
        const char *tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/uci-bench.XXXXXX";
        if (!mkdtemp(templ.data())) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        return templ;
    }();
    return dir;
}

void BM_LoadWalkSetCommitFree(benchmark::State &state) {
    const auto count = static_cast<unsigned>(state.range(0));
    const bool named = state.range(1) != 0;
    const std::string name = std::string(named ? "named" : "anon") + std::to_string(count);
    const std::string dir = bench_dir();
    if (gen_package((dir + "/" + name).c_str(), count, named) != 0) {
        state.SkipWithError("cannot write the package");
        return;
    }
    uci_context *ctx = uci_alloc_context();
    uci_set_confdir(ctx, dir.c_str());
    uci_set_savedir(ctx, (dir + "/.save").c_str());
    const std::string tuple_base =
        name + (named ? ".s00000.enabled=" : ".@interface[0].enabled=");

    double load = 0, walk = 0, commit = 0, unload = 0;
    size_t options = 0;
    unsigned round = 0;
    for (auto _ : state) {
        uci_package *p = nullptr;
        auto t0 = Clock::now();
        if (uci_load(ctx, name.c_str(), &p) != UCI_OK) {
            state.SkipWithError("uci_load failed");
            break;
        }
        auto t1 = Clock::now();
        options = 0;
        uci_element *se, *oe;
        uci_foreach_element(&p->sections, se) {
            uci_foreach_element(&uci_to_section(se)->options, oe) {
                benchmark::DoNotOptimize(uci_to_option(oe)->v.string);
                options++;
            }
        }
        auto t2 = Clock::now();
        std::string tuple = tuple_base + (round++ % 2 ? "1" : "0");
        uci_ptr ptr{};
        if (uci_lookup_ptr(ctx, &ptr, tuple.data(), true) != UCI_OK ||
            uci_set(ctx, &ptr) != UCI_OK || uci_commit(ctx, &p, false) != UCI_OK) {
            state.SkipWithError("set or commit failed");
            break;
        }
        auto t3 = Clock::now();
        uci_unload(ctx, p);
        auto t4 = Clock::now();
        load += seconds(t0, t1);
        walk += seconds(t1, t2);
        commit += seconds(t2, t3);
        unload += seconds(t3, t4);
    }
    uci_free_context(ctx);
    std::remove((dir + "/" + name).c_str());
    std::remove((dir + "/.save/" + name).c_str());
    if (options != 3 * static_cast<size_t>(count))
        state.SkipWithError("the walk missed options");

    using benchmark::Counter;
    state.counters["load_ms"] = Counter(load * 1e3, Counter::kAvgIterations);
    state.counters["walk_ms"] = Counter(walk * 1e3, Counter::kAvgIterations);
    state.counters["set_commit_ms"] = Counter(commit * 1e3, Counter::kAvgIterations);
    state.counters["free_ms"] = Counter(unload * 1e3, Counter::kAvgIterations);
    state.counters["free/load"] = load > 0 ? unload / load : 0;
    state.counters["load_ns/section"] =
        Counter(load * 1e9 / count, Counter::kAvgIterations);
}
BENCHMARK(BM_LoadWalkSetCommitFree)
    ->ArgNames({"sections", "named"})
    ->ArgsProduct({{1000, 10000, 100000}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::string dir = bench_dir();
    std::remove((dir + "/.save").c_str());
    std::remove(dir.c_str());
    return 0;
}
