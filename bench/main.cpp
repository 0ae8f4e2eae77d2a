// The benchmark program's main: Google Benchmark's console output, then for
// each group of benchmarks (the part of the name before the first '/') the
// time of each one as a multiple of the group's first.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) {
                continue;
            }
            const std::string name = run.benchmark_name();
            const std::string group = name.substr(0, name.find('/'));
            if (groups_.find(group) == groups_.end()) {
                order_.push_back(group);
            }
            groups_[group].push_back({name, run.GetAdjustedRealTime(), benchmark::GetTimeUnitString(run.time_unit)});
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nTime as a multiple of the first benchmark of its group:\n");
        for (const std::string& group : order_) {
            const auto& runs = groups_[group];
            if (runs.size() < 2) {
                continue;
            }
            for (const Timed& run : runs) {
                std::printf("  %-64s %10.2f %-2s  %6.2fx\n", run.name.c_str(), run.time, run.unit,
                            run.time / runs.front().time);
            }
        }
    }

private:
    struct Timed {
        std::string name;
        double time;       // in the benchmark's own unit
        const char* unit;  // a literal of the library's
    };
    std::vector<std::string> order_;
    std::map<std::string, std::vector<Timed>> groups_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
