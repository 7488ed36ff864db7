// SHA-256 throughput over one 256 MiB buffer, beside the machine's coreutils sha256sum on the same
// bytes written to a temporary file. After the Google Benchmark runs, prints one summary line with
// both rates in MB/s (10^6 bytes per second) and their ratio; the goal is a ratio of at least 0.8.

#include "kit/Sha256.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. runSha256sum passes it on so that the child
// inherits this process's environment.
extern char** environ;

namespace
{

// 268,435,456 bytes. The size must stay a multiple of 8 for the fill in buffer() and of 64 for the
// portable runs, which hash whole blocks only.
constexpr std::size_t kBufferBytes = 256u << 20;

// Filled on the first call and then shared by the benchmarks and the comparison, so all of them
// hash the same bytes. The fixed seed repeats them from run to run.
const std::vector<std::uint8_t>& buffer()
{
    static const std::vector<std::uint8_t> bytes = []
    {
        std::vector<std::uint8_t> b(kBufferBytes);
        std::mt19937_64 random(1);
        // Each draw supplies eight bytes, which stays inside the vector only because its size is a
        // multiple of 8.
        for (std::size_t i = 0; i < b.size(); i += 8)
        {
            const std::uint64_t v = random();
            for (std::size_t k = 0; k < 8; ++k)
                b[i + k] = std::uint8_t(v >> (8 * k));
        }
        return b;
    }();
    return bytes;
}

void BM_Sha256Hex(benchmark::State& state)
{
    const auto& bytes = buffer();
    for (auto _ : state)
        benchmark::DoNotOptimize(PalvoroNQ::sha256Hex(bytes.data(), bytes.size()));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
    state.SetLabel(PalvoroNQ::sha256HardwareSupported() ? "SHA extensions" : "portable");
}
BENCHMARK(BM_Sha256Hex)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Runs the block function directly over 4,194,304 blocks, with no padding or length block, so the
// resulting state is not the buffer's SHA-256 digest. One more block would not change the speed
// noticeably.
void BM_Sha256Portable(benchmark::State& state)
{
    const auto& bytes = buffer();
    for (auto _ : state)
    {
        PalvoroNQ::Sha256State s = PalvoroNQ::kSha256InitialState;
        PalvoroNQ::sha256BlocksPortable(s, bytes.data(), bytes.size() / 64);
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
}
BENCHMARK(BM_Sha256Portable)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Runs `sha256sum file`, without a shell, and gives its digest text (empty on failure).
std::string runSha256sum(const std::string& file)
{
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, and the read end, which only the
    // parent uses, is closed in the child.
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    // argv takes pointers to mutable characters, hence the local strings; they must outlive the
    // spawn call.
    std::string program = "sha256sum";
    std::string argument = file;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to close its own write end before reading. While it stays open, read never
    // reports end of file and the loop below would wait forever.
    close(pipeEnds[1]);
    std::string output;
    char chunk[256];
    ssize_t got = 0;
    // Reads until the child closes its output, before waiting for it, so the child cannot block on
    // a full pipe. After a failed spawn nothing is read.
    while (spawned == 0 && (got = read(pipeEnds[0], chunk, sizeof chunk)) > 0)
        output.append(chunk, std::size_t(got));
    close(pipeEnds[0]);
    int status = 0;
    // The order matters: pid is meaningful only after a successful spawn, and status only after a
    // successful wait. A program that cannot be run may show up either as a spawn error or as a
    // non-zero exit code.
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return {};
    // sha256sum prints the digest followed by the file name, so only the 64 hex digits are kept
    // for the comparison.
    return output.substr(0, std::min<std::size_t>(64, output.size()));
}

// Takes the fastest of the runs, since interruptions can only make a run slower. The large start
// value is replaced by the first run.
template <typename F> double bestSeconds(int runs, F&& f)
{
    double best = 1e30;
    for (int i = 0; i < runs; ++i)
    {
        const auto start = std::chrono::steady_clock::now();
        f();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

// Our time covers hashing in memory only, while the other also includes starting a process and
// reading the file through the page cache.
void compareWithCoreutils()
{
    const auto& bytes = buffer();
    // The process id keeps two runs at the same time from sharing a file.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() /
        ("palvoro-bench-sha256-" + std::to_string(getpid()) + ".bin");
    {
        // The inner scope closes the stream, which flushes its buffer, before sha256sum opens the
        // file.
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        if (!out)
        {
            std::printf("sha256: could not write %s\n", file.c_str());
            return;
        }
    }

    std::string ours;
    const double oursSeconds =
        bestSeconds(3, [&] { ours = PalvoroNQ::sha256Hex(bytes.data(), bytes.size()); });
    std::string theirs;
    runSha256sum(file.string()); // warms the page cache
    const double theirsSeconds = bestSeconds(3, [&] { theirs = runSha256sum(file.string()); });
    // The error_code overload does not throw, so a failed removal does not keep the results from
    // being printed.
    std::error_code ignored;
    std::filesystem::remove(file, ignored);

    const double mb = double(bytes.size()) / 1e6;
    if (theirs.empty())
    {
        std::printf("sha256: ours %.0f MB/s; coreutils sha256sum did not run\n", mb / oursSeconds);
        return;
    }
    // Both sides hash the same number of bytes, so the ratio of speeds is the inverse ratio of
    // times: 0.15 s for ours against 0.12 s gives 0.12 / 0.15 = 0.80, just at the goal.
    std::printf(
        "sha256 over 256 MiB: ours %.0f MB/s (%s), coreutils sha256sum %.0f MB/s, "
        "ratio %.2f (goal >= 0.8)%s\n",
        mb / oursSeconds, PalvoroNQ::sha256HardwareSupported() ? "SHA extensions" : "portable",
        mb / theirsSeconds, theirsSeconds / oursSeconds, ours == theirs ? "" : "; DIGESTS DIFFER");

    const double portableSeconds =
        bestSeconds(2,
                    [&]
                    {
                        PalvoroNQ::Sha256State s = PalvoroNQ::kSha256InitialState;
                        PalvoroNQ::sha256BlocksPortable(s, bytes.data(), bytes.size() / 64);
                        benchmark::DoNotOptimize(s);
                    });
    std::printf("sha256 portable fallback: %.0f MB/s, ratio %.2f to coreutils\n",
                mb / portableSeconds, theirsSeconds / portableSeconds);
}

} // namespace

// A main of its own is needed because the comparison follows the registered benchmarks. It runs
// whichever of them a filter selects.
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    compareWithCoreutils();
    return 0;
}
