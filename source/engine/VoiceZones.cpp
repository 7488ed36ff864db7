// Zone choice: the zones a velocity sounds (with their crossfade weights) and the variation of a
// zone that plays, in turn or at random.
#include "engine/Voices.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>

void RoundRobinState::reset() noexcept
{
    std::fill(std::begin(counter), std::end(counter), 0);
    // -1 matches no variation, so the first random pick stands as drawn.
    std::fill(std::begin(lastPick), std::end(lastPick), -1);
}

int32_t selectZones(const NqKitSlotView& slot, double v, int32_t zoneIndex[2],
                    double weight[2]) noexcept
{
    const double w = std::max(slot.velocityCrossfade, 0.0) * 0.5;
    int32_t n = 0;
    for (int32_t k = 0; k < slot.zoneCount && n < 2; ++k)
    {
        const NqZoneView& z = slot.zones[k];
        if (z.sampleCount <= 0)
            continue;
        // Half a step on each side lets neighbouring ranges meet: zones 1-63 and 64-127 share the
        // edge 63.5.
        const double b0 = z.velLow - 0.5;
        const double b1 = z.velHigh + 0.5;
        if (w > 0.0)
        {
            if (!(b0 - w <= v && v <= b1 + w))
                continue;
            // Sine and cosine keep the summed power of two neighbours at 1: with a crossfade of 10
            // around the edge 63.5, velocity 66 is 0.75 of the way through, which gives the upper
            // zone 0.924 and the lower one 0.383.
            double h = 1.0;
            // The lowest zone's edge at 1 and the highest zone's edge at 127 never fade.
            if (z.velLow >= 2 && v < b0 + w)
                h = std::min(std::sin(std::clamp((v - (b0 - w)) / (2.0 * w), 0.0, 1.0) *
                                      std::numbers::pi * 0.5),
                             1.0);
            if (z.velHigh < 127 && v > b1 - w)
                h = std::min(h, std::cos(std::clamp((v - (b1 - w)) / (2.0 * w), 0.0, 1.0) *
                                         std::numbers::pi * 0.5));
            // A zone at the silent end of its ramp would otherwise take one of the two places.
            if (h > 1e-6)
            {
                zoneIndex[n] = k;
                weight[n] = h;
                ++n;
            }
        }
        else if (b0 <= v && v <= b1)
        {
            zoneIndex[n] = k;
            weight[n] = 1.0;
            ++n;
        }
    }
    if (n > 0)
        return n;
    // No zone was chosen by range, so the nearest one with samples plays at full weight; on a tie
    // the earlier one wins. If no zone has samples the result is 0 and the output arrays stay
    // untouched.
    int32_t nearest = -1;
    double best = 0.0;
    for (int32_t k = 0; k < slot.zoneCount; ++k)
    {
        const NqZoneView& z = slot.zones[k];
        if (z.sampleCount <= 0)
            continue;
        const double d = v < z.velLow ? z.velLow - v : (v > z.velHigh ? v - z.velHigh : 0.0);
        if (nearest < 0 || d < best)
        {
            nearest = k;
            best = d;
        }
    }
    if (nearest < 0)
        return 0;
    zoneIndex[0] = nearest;
    weight[0] = 1.0;
    return 1;
}

int32_t chooseVariation(RoundRobinState& state, int32_t zoneIndex, int32_t count, bool random,
                        uint64_t r) noexcept
{
    if (count <= 1)
        return 0;
    const auto z = static_cast<std::size_t>(static_cast<uint32_t>(zoneIndex) %
                                            static_cast<uint32_t>(kNqRoundRobinZones));
    const auto c = static_cast<uint64_t>(count);
    int32_t i = 0;
    if (random)
    {
        // A repeat of the last pick moves on by 1 to c - 1 places, which cannot land on it again:
        // with 4 variations, pick 2 and a remainder of 1 give (2 + 1 + 1) % 4 = 0.
        i = static_cast<int32_t>(r % c);
        if (i == state.lastPick[z])
            i = static_cast<int32_t>((static_cast<uint64_t>(i) + ((r >> 32) % (c - 1)) + 1) % c);
    }
    else
    {
        // The stored counter may come from a larger variation count, hence the modulo before use.
        i = static_cast<int32_t>(static_cast<uint32_t>(state.counter[z]) % c);
        state.counter[z] = static_cast<int32_t>((static_cast<uint64_t>(i) + 1) % c);
    }
    state.lastPick[z] = i;
    return i;
}
