#include "engine/HitAnalysis.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

VelocityResult mapVelocity(const VelocityMapping& m, double levelDb) noexcept
{
    const double span = m.inHighDb - m.inLowDb;
    double base = 0.0;
    if (std::fabs(span) >= 1e-9)
        base = std::clamp((levelDb - m.inLowDb) / span, 0.0, 1.0);
    else
        base = levelDb >= m.inHighDb ? 1.0 : 0.0;
    if (!(base >= 0.0)) // a non-finite level
        base = 0.0;
    const double c = std::clamp(m.curve, -1.0, 1.0);
    const double w = base > 0.0 ? std::pow(base, std::pow(4.0, -c)) : 0.0;
    VelocityResult r;
    r.curveOutput = w;
    r.velocity =
        std::clamp(m.outLow + (m.outHigh - m.outLow) * std::clamp(w, 0.0, 1.0), 1.0, 127.0);
    return r;
}

namespace
{
inline float mag(const SampleRing& ring, int64_t t) noexcept
{
    return std::fabs(ring.at(t));
}

// The first m in [from, to] reaching thr gives the crossing between m - 1 and m.
bool firstCrossing(const SampleRing& ring, int64_t from, int64_t to, float thr,
                   double& out) noexcept
{
    for (int64_t m = from; m <= to; ++m)
    {
        const float xm = mag(ring, m);
        if (xm >= thr)
        {
            const int64_t q = m - 1;
            const float v = mag(ring, q);
            if (v >= thr)
                out = static_cast<double>(q);
            else
                out = static_cast<double>(q) + static_cast<double>((thr - v) / (xm - v));
            return true;
        }
    }
    return false;
}
} // namespace

double refineOnset(const SampleRing& ring, int64_t p, int64_t b, int64_t c, double fs,
                   double back) noexcept
{
    const int64_t w = std::max<int64_t>(1, static_cast<int64_t>(fs * 0.002));
    const int64_t run = std::max<int64_t>(2, static_cast<int64_t>(fs * 0.00125));
    const auto backSamples = static_cast<int64_t>(fs * back);
    const int64_t lo = std::max(b, p - w);
    const int64_t hi = std::min(p + w, c);
    const auto pd = static_cast<double>(p);
    if (lo > hi)
        return pd;

    float pk = 0.0f;
    int64_t i = lo;
    for (int64_t j = lo; j <= hi; ++j)
    {
        const float a = mag(ring, j);
        if (a > pk)
        {
            pk = a;
            i = j;
        }
    }
    if (pk <= 1e-9f)
        return pd;
    const float thr = 0.1f * pk;

    // Walk back from the peak to the nearest stretch of `run` quiet samples.
    int64_t quiet = 0;
    int64_t r = -1;
    bool found = false;
    const int64_t stop = std::max(b, p - backSamples);
    for (int64_t j = i; j >= stop; --j)
    {
        if (mag(ring, j) < thr)
        {
            if (++quiet == run)
            {
                r = j + run - 1;
                found = true;
                break;
            }
        }
        else
            quiet = 0;
    }
    if (found && r >= 0)
    {
        const int64_t e = std::min(r + static_cast<int64_t>(fs * 0.005), c);
        if (e < r)
            return pd;
        float peak = 0.0f;
        for (int64_t j = r; j <= e; ++j)
            peak = std::max(peak, mag(ring, j));
        if (peak <= 1e-9f)
            return pd;
        double onset = 0.0;
        if (firstCrossing(ring, r + 1, e, 0.1f * peak, onset))
            return onset;
        return static_cast<double>(r);
    }

    // No quiet stretch: the first sample clearly above the noise before the search range.
    float noise = 0.0f;
    for (int64_t j = std::max(b, p - 2 * w); j <= lo - 1; ++j)
        noise = std::max(noise, mag(ring, j));
    const float thrF = std::max(1.5f * noise, thr);
    double onset = 0.0;
    if (firstCrossing(ring, std::max(b + 1, p - w), hi, thrF, onset))
        return onset;
    return pd;
}

double alignHitToTemplate(const SampleRing& ring, int64_t F, int64_t G,
                          const float* const copies[8], int32_t n, int64_t b, int64_t c,
                          double& correlation, double r, float* scratch,
                          std::size_t scratchSize) noexcept
{
    correlation = 0.0;
    if (n <= 8 || copies == nullptr || copies[0] == nullptr)
        return r;
    const int64_t a = std::max(F, b + 2);
    const int64_t z = std::min(G, c - n - 2);
    if (z < a)
        return r;

    const int64_t base = a - 1;
    const auto count = static_cast<std::size_t>(z - a + n + 3);
    std::vector<float> own; // only for an unusually long template
    float* x = scratch;
    if (count > scratchSize || scratch == nullptr)
    {
        try
        {
            own.resize(count);
        }
        catch (const std::bad_alloc&)
        {
            return r;
        }
        x = own.data();
    }
    for (std::size_t k = 0; k < count; ++k)
        x[k] = ring.at(base + static_cast<int64_t>(k));
    auto at = [&](int64_t t) { return static_cast<double>(x[t - base]); };

    const float* t0 = copies[0];
    double energy = 0.0;
    for (int32_t j = 0; j < n; ++j)
        energy += at(a + j) * at(a + j);
    double bestScore = -2.0;
    int64_t kbest = a;
    for (int64_t k = a; k <= z; ++k)
    {
        if (k > a)
        {
            energy += at(k + n - 1) * at(k + n - 1) - at(k - 1) * at(k - 1);
            if (energy < 0.0)
            {
                energy = 0.0;
                for (int32_t j = 0; j < n; ++j)
                    energy += at(k + j) * at(k + j);
            }
        }
        double s = 0.0;
        if (energy > 1e-24)
        {
            double dot = 0.0;
            for (int32_t j = 0; j < n; ++j)
                dot += at(k + j) * static_cast<double>(t0[j]);
            s = dot / std::sqrt(energy);
        }
        if (s > bestScore)
        {
            bestScore = s;
            kbest = k;
        }
    }

    double fine[17];
    const int64_t end = base + static_cast<int64_t>(count); // one past the copied stretch
    for (int u = 0; u < 17; ++u)
    {
        const int64_t q = kbest - 1 + u / 8;
        const float* tm = copies[u % 8];
        if (q < base || q + n > end || tm == nullptr)
        {
            fine[u] = -2.0;
            continue;
        }
        double dot = 0.0, e = 0.0;
        for (int32_t j = 0; j < n; ++j)
        {
            const double v = at(q + j);
            dot += v * static_cast<double>(tm[j]);
            e += v * v;
        }
        fine[u] = e > 1e-24 ? dot / std::sqrt(e) : 0.0;
    }
    int best = 0;
    for (int u = 1; u < 17; ++u)
        if (fine[u] > fine[best])
            best = u;
    if (fine[8] == fine[best])
        best = 8;

    double delta = 0.0;
    if (best >= 1 && best <= 15 && fine[best - 1] > -2.0 && fine[best + 1] > -2.0)
    {
        const double d = fine[best - 1] - 2.0 * fine[best] + fine[best + 1];
        if (std::fabs(d) > 1e-15)
            delta = std::clamp(0.5 * (fine[best - 1] - fine[best + 1]) / d, -0.5, 0.5);
    }
    correlation = fine[best];
    return static_cast<double>(kbest - 1) + (best + delta) / 8.0;
}
