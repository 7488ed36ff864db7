// The learn run of the built bundle while its audio thread captures: captures on both delivery
// paths (the host's data exchange and the message path) while the user-interface thread reads
// the status, relabels, applies and starts again.
#include "host/TestHost.h"
#include "plugin/NqDevTools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace
{

// Kicks every 100 ms with a quieter click between them.
float track(int64_t t)
{
    // The track repeats every 4800 samples, 100 ms at 48 kHz. The sine and the decay both start
    // again from n = 0, so every kick has the same waveform wherever the block boundaries fall.
    const int64_t n = t % 4800;
    const double k = static_cast<double>(n) / 48000.0;
    const double kick = 0.5 * std::exp(-k / 0.03) * std::sin(2.0 * std::numbers::pi * 60.0 * k);
    // Half a period of shift puts the clicks at t = 2400, 7200 and so on, 50 ms after each kick.
    const int64_t m = (t + 2400) % 4800;
    const double c = static_cast<double>(m) / 48000.0;
    const double click =
        0.05 * std::exp(-c / 0.005) * std::sin(2.0 * std::numbers::pi * 3000.0 * c);
    return static_cast<float>(kick + click);
}

nlohmann::json status(PalvoroNQ::INqDevTools& tools)
{
    auto stream = nqhost::MemoryStream::create();
    EXPECT_EQ(tools.getLearnStatus(stream.get()), kResultOk);
    const auto& b = stream->bytes();
    return nlohmann::json::parse(b.begin(), b.end());
}

} // namespace

TEST(LearnRunThreaded, CapturesOnBothPathsWhileTheInterfaceRelabelsAndApplies)
{
    for (const bool hostHandler : {true, false})
    {
        SCOPED_TRACE(hostHandler ? "host data exchange" : "message path");
        nqhost::Module module;
        ASSERT_TRUE(module.ok()) << module.error();
        nqhost::PluginOptions options;
        options.dataExchange = hostHandler;
        nqhost::Plugin plugin(module, options);
        ASSERT_TRUE(plugin.ok()) << plugin.error();
        IPtr<PalvoroNQ::INqDevTools> tools = plugin.queryController<PalvoroNQ::INqDevTools>();
        ASSERT_TRUE(tools);
        ASSERT_EQ(plugin.startProcessing(48000.0, 256), kResultOk);
        tools->startLearn();

        nqhost::ProcessBlock block({2}, {2}, 256);
        // Once the audio thread runs, its callback alone uses t. It is captured by reference, so
        // the thread has to be stopped before this scope ends.
        int64_t t = 0;
        plugin.startAudioThread(block,
                                [&](nqhost::ProcessBlock& b)
                                {
                                    for (int32 i = 0; i < b.maxSamples(); ++i)
                                        b.input(0, 0)[i] = b.input(0, 1)[i] = track(t + i);
                                    t += b.maxSamples();
                                });
        int applied = 0;
        std::uint64_t seen = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
        while (std::chrono::steady_clock::now() < end)
        {
            // With the host handler, queued blocks reach the controller when deliver() is called
            // here. The run loop is pumped in both passes.
            if (hostHandler)
                plugin.dataExchange().deliver();
            plugin.runLoop().pumpFor(std::chrono::milliseconds(10));
            const nlohmann::json s = status(*tools);
            const auto count = s["count"].get<std::uint64_t>();
            seen = std::max(seen, count);
            // An analysis needs at least 4 hits, so six leave some margin. startLearn below drops
            // the captures even when the apply gave no result, and the count has to climb to six
            // again.
            if (count >= 6)
            {
                tools->relabelLearnHit(1, 0);
                tools->relabelLearnHit(0, 1);
                applied += tools->applyLearn() == kResultOk ? 1 : 0;
                tools->startLearn();
            }
        }
        plugin.stopAudioThread();
        tools->stopLearn();
        // How many captures and applies fit into 800 ms depends on thread timing, so one of each
        // is all that is asked.
        EXPECT_GT(seen, 0u);
        EXPECT_GT(applied, 0);
    }
}
