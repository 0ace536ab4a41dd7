// Our libuci on generated packages of 1,000 to 100,000 sections, named and
// anonymous: each iteration loads the package, walks every option, sets one
// option, commits (merging) and unloads. The phases are timed separately in
// the same run; free/load is the unload's share of the load time, and
// load_faults the page faults of a load. Each case runs on a warm and on a
// cold heap (below). run-bench repeats the cases in random order and
// reports their median and their least repetition.
#include <benchmark/benchmark.h>

#include <uci.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/resource.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "gen_package.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// The heap a load starts from. By default glibc keeps or gives back freed
// memory as thresholds decide that move after the sizes it has seen, so the
// same case would fault in fresh pages or not depending on which cases ran
// before it. main() fixes the thresholds so that nothing is given back on
// its own. A "cold" case then gives the whole free heap back at every
// unload (timed with it, as glibc's trimming would be), and each of its
// loads starts on fresh pages, as a process's first load does. A "warm"
// case reuses the pages of the load before: the layer's own work, without
// the kernel's.
void keep_freed_memory() {
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
#endif
}

void give_back_freed_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// Page faults of this process so far: fresh memory costs one per page.
long minor_faults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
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
    const bool cold = state.range(2) != 0;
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

    double load = 0, walk = 0, commit = 0, unload = 0, faults = 0;
    size_t options = 0;
    unsigned round = 0;
    // One untimed load first, so that a warm case's first load is warm too.
    // (A skipped case's loop body does not run.)
    uci_package *first = nullptr;
    if (uci_load(ctx, name.c_str(), &first) == UCI_OK)
        uci_unload(ctx, first);
    else
        state.SkipWithError("uci_load failed");
    if (cold)
        give_back_freed_memory();
    for (auto _ : state) {
        uci_package *p = nullptr;
        long f0 = minor_faults();
        auto t0 = Clock::now();
        if (uci_load(ctx, name.c_str(), &p) != UCI_OK) {
            state.SkipWithError("uci_load failed");
            break;
        }
        auto t1 = Clock::now();
        faults += static_cast<double>(minor_faults() - f0);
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
        if (cold)
            give_back_freed_memory();
        auto t4 = Clock::now();
        load += seconds(t0, t1);
        walk += seconds(t1, t2);
        commit += seconds(t2, t3);
        unload += seconds(t3, t4);
    }
    uci_free_context(ctx);
    std::remove((dir + "/" + name).c_str());
    std::remove((dir + "/.save/" + name).c_str());
    if (!state.error_occurred() && options != 3 * static_cast<size_t>(count))
        state.SkipWithError("the walk missed options");

    using benchmark::Counter;
    state.counters["load_ms"] = Counter(load * 1e3, Counter::kAvgIterations);
    state.counters["walk_ms"] = Counter(walk * 1e3, Counter::kAvgIterations);
    state.counters["set_commit_ms"] = Counter(commit * 1e3, Counter::kAvgIterations);
    state.counters["free_ms"] = Counter(unload * 1e3, Counter::kAvgIterations);
    state.counters["load_faults"] = Counter(faults, Counter::kAvgIterations);
    state.counters["free/load"] = load > 0 ? unload / load : 0;
    state.counters["load_ns/section"] =
        Counter(load * 1e9 / count, Counter::kAvgIterations);
}
BENCHMARK(BM_LoadWalkSetCommitFree)
    ->ArgNames({"sections", "named", "cold"})
    ->ArgsProduct({{1000, 10000, 100000}, {1, 0}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    // This machine is shared: other work only ever adds time, so the least
    // of the repetitions is the figure to compare sizes by.
    ->ComputeStatistics("min",
                        [](const std::vector<double> &v) {
                            return *std::min_element(v.begin(), v.end());
                        });

} // namespace

int main(int argc, char **argv) {
    keep_freed_memory();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::string dir = bench_dir();
    std::remove((dir + "/.save").c_str());
    std::remove(dir.c_str());
    return 0;
}
