#include "engine/WindowedSinc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

using namespace PalvoroNQ;

namespace
{

// I0(x) = (1/pi) * integral over [0, pi] of exp(x cos t) dt, by the trapezoid rule, which
// converges very fast for this periodic integrand: independent of the power series.
double besselByIntegral(double x)
{
    const int steps = 2000;
    double sum = 0.0;
    for (int i = 0; i <= steps; ++i)
    {
        const double t = std::numbers::pi * i / steps;
        const double w = (i == 0 || i == steps) ? 0.5 : 1.0;
        sum += w * std::exp(x * std::cos(t));
    }
    return sum / steps;
}

std::vector<float> impulse(std::size_t n, std::size_t at)
{
    std::vector<float> v(n, 0.0f);
    v[at] = 1.0f;
    return v;
}

} // namespace

TEST(SincTable, DefaultAndEmptyTables)
{
    const SincTable& t = defaultSincTable();
    EXPECT_EQ(t.zeroCrossings, 32);
    ASSERT_EQ(t.table.size(), 32u * 1024u + 2u);
    EXPECT_FLOAT_EQ(t.table[0], 0.95f);
    EXPECT_EQ(t.table[32768], 0.0f);
    EXPECT_EQ(t.table[32769], 0.0f);
    // The kernel crosses zero at multiples of 1 / cutoff.
    const auto firstZero = static_cast<std::size_t>(std::lround(1024.0 / 0.95));
    EXPECT_NEAR(t.table[firstZero], 0.0f, 2e-3f);

    SincTable empty;
    EXPECT_EQ(empty.zeroCrossings, 16);
    EXPECT_TRUE(empty.table.empty());
    EXPECT_EQ(sincKernelAt(empty, 0.0), 0.0);

    SincTable moved = makeDefaultSincTable();
    SincTable target = std::move(moved);
    EXPECT_EQ(target.table.size(), 32u * 1024u + 2u);
    EXPECT_TRUE(moved.table.empty());
}

TEST(SincTable, BesselI0MatchesIntegralForm)
{
    EXPECT_EQ(besselI0(0.0), 1.0);
    EXPECT_NEAR(besselI0(9.0), 1093.588, 1e-3);
    for (double x : {0.5, 1.0, 3.0, 9.0, 20.0, -4.0})
        EXPECT_NEAR(besselI0(x) / besselByIntegral(x), 1.0, 1e-12) << x;
}

TEST(SincTable, KernelAtEndsAndBetweenEntries)
{
    const SincTable& t = defaultSincTable();
    EXPECT_EQ(sincKernelAt(t, 32.0), 0.0);
    EXPECT_EQ(sincKernelAt(t, -40.0), 0.0);
    EXPECT_EQ(sincKernelAt(t, std::nan("")), 0.0);
    EXPECT_EQ(sincKernelAt(t, 1e300), 0.0);
    EXPECT_DOUBLE_EQ(sincKernelAt(t, -0.0), 0.95f);
    // Between the last computed entry and n the value falls linearly to the zero guard.
    const double last = t.table[32767];
    EXPECT_NEAR(sincKernelAt(t, (32767.0 + 0.5) / 1024.0), last * 0.5, 1e-12);
    // Symmetric and interpolating between neighbours.
    const double d = 3.3 / 1024.0 + 0.7;
    EXPECT_EQ(sincKernelAt(t, d), sincKernelAt(t, -d));
}

TEST(SincTable, BuildWithOtherConstants)
{
    SincTable t;
    buildSincTable(t, 4, 0.5, 5.0);
    EXPECT_EQ(t.zeroCrossings, 4);
    ASSERT_EQ(t.table.size(), 4u * 1024u + 2u);
    EXPECT_FLOAT_EQ(t.table[0], 0.5f);
    // At x = 1 the sinc of 0.5 x is 2/pi, times the cutoff and the window I0(b sqrt(1-1/16))/I0(b).
    const double w = besselI0(5.0 * std::sqrt(1.0 - 1.0 / 16.0)) / besselI0(5.0);
    EXPECT_NEAR(t.table[1024], 0.5 * (2.0 / std::numbers::pi) * w, 1e-6);

    buildSincTable(t, -3, 0.9, 9.0);
    EXPECT_EQ(t.zeroCrossings, 0);
    EXPECT_EQ(t.table.size(), 2u);
}

TEST(SincRead, NormalisedInsideAttenuatedAtEdgesSilentOutside)
{
    const SincTable& t = defaultSincTable();
    const std::vector<float> ones(400, 1.0f);
    const auto n = static_cast<std::int64_t>(ones.size());

    struct Case
    {
        const char* name;
        double x;
        double ratio;
        double lo, hi;
    };
    const Case cases[] = {
        {"middle", 200.37, 1.0, 1.0 - 1e-9, 1.0 + 1e-9},
        {"middle, ratio 2", 200.37, 2.0, 1.0 - 1e-9, 1.0 + 1e-9},
        // Half the kernel meets missing samples, yet the weights stay in the sum.
        {"half a sample before the start", -0.5, 1.0, 0.49, 0.51},
        {"half a sample after the end", 399.5, 1.0, 0.49, 0.51},
        {"at the first sample", 0.0, 1.0, 0.9, 0.99},
        {"10 before the start", -10.0, 1.0, -0.02, 0.02},
        {"more than n before", -32.5, 1.0, 0.0, 0.0},
        {"more than n after", 432.0, 1.0, 0.0, 0.0},
        {"more than n*ratio after", 399.0 + 64.5, 2.0, 0.0, 0.0},
        {"not finite", std::nan(""), 1.0, 0.0, 0.0},
        {"huge", 1e300, 1.0, 0.0, 0.0},
    };
    for (const Case& c : cases)
    {
        const double v = sincRead(ones.data(), n, c.x, c.ratio, t);
        EXPECT_GE(v, c.lo) << c.name;
        EXPECT_LE(v, c.hi) << c.name;
    }
}

TEST(SincRead, LowPassImpulseAndRatio)
{
    const SincTable& t = defaultSincTable();
    const std::vector<float> imp = impulse(200, 100);
    const double own = sincRead(imp.data(), 200, 100.0, 1.0, t);
    EXPECT_NE(own, 1.0);
    EXPECT_NEAR(own, 0.95 / 1.0, 0.02); // a 0.95 low-pass, renormalised weights
    // Ratios below 1 count as 1.
    for (double x : {100.0, 100.3, 97.9})
        EXPECT_EQ(sincRead(imp.data(), 200, x, 0.5, t), sincRead(imp.data(), 200, x, 1.0, t));
    // A ratio of 2 halves the cutoff: the impulse is spread over twice as many samples.
    const double wide = sincRead(imp.data(), 200, 100.0, 2.0, t);
    EXPECT_NEAR(wide, own / 2.0, 0.02);
}

TEST(SincRead, ReconstructsBandLimitedSignalBetweenSamples)
{
    const SincTable& t = defaultSincTable();
    const double w = 2.0 * std::numbers::pi * 0.05; // well inside the pass band
    std::vector<float> s(600);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<float>(std::sin(w * static_cast<double>(i)));
    for (double x : {250.125, 300.5, 301.875})
        EXPECT_NEAR(sincRead(s.data(), 600, x, 1.0, t), std::sin(w * x), 2e-3) << x;
}

TEST(SincShift, DirectionLengthAndLowPass)
{
    const std::vector<float> imp = impulse(100, 50);

    // A positive shift delays: the peak of a 2.5-sample delay sits halfway between 52 and 53.
    const std::vector<float> d = sincShiftBuffer(imp, 2.5, 100);
    ASSERT_EQ(d.size(), 100u);
    EXPECT_NEAR(d[52], d[53], 1e-6);
    EXPECT_GT(d[52], 0.5f);
    EXPECT_GT(d[52], std::fabs(d[51]) * 2.0f);
    const std::vector<float> early = sincShiftBuffer(imp, -1.0, 100);
    EXPECT_NEAR(early[49], 0.95f, 0.02f);

    // Shift 0 is the low-passed input, not a copy.
    const std::vector<float> same = sincShiftBuffer(imp, 0.0, 100);
    EXPECT_NE(same, imp);
    EXPECT_NEAR(same[50], 0.95f, 0.02f);

    EXPECT_TRUE(sincShiftBuffer(imp, 0.25, 0).empty());
    EXPECT_TRUE(sincShiftBuffer(imp, 0.25, -5).empty());
    const std::vector<float> longer = sincShiftBuffer(imp, 0.0, 300);
    ASSERT_EQ(longer.size(), 300u);
    EXPECT_EQ(longer[299], 0.0f);
    EXPECT_TRUE(sincShiftBuffer({}, 0.5, 4) == std::vector<float>(4, 0.0f));
}

TEST(SincTable, ThreadedFirstUseBuildsOneTable)
{
    // Run in a fresh process under TSan too: several threads may be first.
    std::vector<const SincTable*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &defaultSincTable(); });
    for (std::thread& th : threads)
        th.join();
    for (const SincTable* p : seen)
    {
        EXPECT_EQ(p, seen[0]);
        EXPECT_FLOAT_EQ(p->table[0], 0.95f);
    }
}
