#pragma once

// The drum signals the engine benchmarks feed the engine, at 48 kHz.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

namespace benchtracks
{

inline constexpr double kFs = 48000.0;

// Eight kicks per second with varied levels and faint noise; with `bleed`, quieter bleed-like
// hits between them.
inline std::vector<float> kickTrack(std::size_t samples, double gain, bool bleed)
{
    std::vector<float> x(samples, 0.0f);
    const int64_t period = 6000;
    for (std::size_t t = 0; t < samples; ++t)
    {
        const auto k = static_cast<int64_t>(t) / period;
        const auto n = static_cast<double>(static_cast<int64_t>(t) % period);
        const double level = 0.2 + 0.6 * static_cast<double>((k * 37) % 10) / 10.0;
        double signal =
            level * std::exp(-n / 1500.0) * std::sin(2.0 * std::numbers::pi * 60.0 * n / kFs);
        if (bleed)
        {
            const double m = std::fmod(n + 3000.0, static_cast<double>(period));
            signal +=
                0.05 * std::exp(-m / 400.0) * std::sin(2.0 * std::numbers::pi * 210.0 * m / kFs);
        }
        const double noise = 1e-3 * std::sin(static_cast<double>(t) * 12.9898);
        x[t] = static_cast<float>(gain * (signal + noise));
    }
    return x;
}

} // namespace benchtracks
