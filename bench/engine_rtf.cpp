// The engine's real-time factor with four Sample layers, the gate and MIDI on a stereo 48 kHz
// kick track (the unity row of bench_samples), as a plain program: google-benchmark is not built
// for Windows, and this one runs on both systems (under Wine on Linux) so that their figures
// can stand side by side. Prints "rtf N": seconds of audio processed per second of wall time,
// the best of `rounds` rounds of about a second each (the best, since other work on the
// machine only ever slows a round down).
//
//   engine_rtf [rounds]     (default 5)
#include "SampleKit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    benchtracks::SampleLayerRun run(benchtracks::fourSampleLayerSettings());
    volatile float sink = 0.0f;
    const auto pass = [&]
    { run.playTrack([&](const NqEngine&, const float* out) { sink = sink + out[0]; }); };
    pass(); // the voices' and the detector's first touch of their memory
    long long total = 1;

    using Clock = std::chrono::steady_clock;
    double best = 0.0;
    for (int r = 0; r < rounds; ++r)
    {
        int passes = 0;
        const auto start = Clock::now();
        double elapsed = 0.0;
        while (elapsed < 1.0)
        {
            pass();
            ++passes;
            ++total;
            elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        }
        best = std::max(best, passes * double(benchtracks::SampleLayerRun::kSeconds) / elapsed);
    }
    // The hits per second of audio show that the layers had something to play (eight a second).
    std::printf("rtf %.1f (%.2f hits/s)\n", best,
                static_cast<double>(run.engine.totalHits()) /
                    (static_cast<double>(total) * benchtracks::SampleLayerRun::kSeconds));
    return 0;
}
