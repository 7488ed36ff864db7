/*
 * Converts the four layer slots between JSON text and KitState. Reading goes from parseKitState
 * through parseKitLayer to readZone, each level resetting or default-constructing its output and
 * then filling it through small typed readers that return nothing for an unusable member. Entries
 * that hold nothing useful are dropped from the inside out: samples first, then zones, and a layer
 * left without zones is marked as not present. Writing mirrors this with serializeKitState calling
 * serializeKitLayer per slot, so a key changed on one side must change on the other.
 */
#include "model/KitState.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace PalvoroNQ
{
namespace
{

using json = nlohmann::json;

// Written into the text as a label; parseKitState does not look at it.
constexpr const char* kFormatName = "palvoronq.kit-state";
// The version written, and the highest one parseKitState accepts.
constexpr std::int64_t kVersion = 1;

// A member whose JSON type cannot be read as the type asked for counts as absent: the readers below
// return nullopt for it, and the caller's default applies. None of them throws.
const json* member(const json& object, const char* key)
{
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Only a real JSON boolean counts: 1 or "true" gives nullopt.
std::optional<bool> readBool(const json& object, const char* key)
{
    const json* v = member(object, key);
    // get_ptr returns null when the stored type differs, which is how these readers test types
    // without exceptions.
    if (const auto* b = v ? v->get_ptr<const json::boolean_t*>() : nullptr)
        return *b;
    return std::nullopt;
}

// The pointer refers into `object`, so it may be used only while that JSON value lives unchanged.
// readArray follows the same rule.
const std::string* readString(const json& object, const char* key)
{
    const json* v = member(object, key);
    return v ? v->get_ptr<const json::string_t*>() : nullptr;
}

const json::array_t* readArray(const json& object, const char* key)
{
    const json* v = member(object, key);
    return v ? v->get_ptr<const json::array_t*>() : nullptr;
}

// An integer clamped to lo..hi. Floating values are truncated toward zero and compared before any
// conversion, so that 1e300 or -5.7 cannot overflow; booleans count as 0 or 1.
std::optional<std::int64_t> readInteger(const json& object, const char* key, std::int64_t lo,
                                        std::int64_t hi)
{
    const json* v = member(object, key);
    if (!v)
        return std::nullopt;
    // The unsigned test comes first: the library also hands out an unsigned value through the
    // signed pointer, reinterpreted.
    if (const auto* u = v->get_ptr<const json::number_unsigned_t*>())
        return *u > std::uint64_t(hi) ? hi : std::max(std::int64_t(*u), lo);
    // The parser stores non-negative integers as unsigned, so from parsed text only negative ones
    // get here. The unsigned branch above converts `hi` to unsigned for its comparison, so `hi`
    // must not be negative.
    if (const auto* i = v->get_ptr<const json::number_integer_t*>())
        return std::clamp<std::int64_t>(*i, lo, hi);
    if (const auto* f = v->get_ptr<const json::number_float_t*>())
    {
        if (std::isnan(*f))
            return std::nullopt;
        // With the range 1..127, -5.7 becomes -5 and then 1, while 64.9 becomes 64.
        const double t = std::trunc(*f);
        if (t <= double(lo))
            return lo;
        // For the full 64-bit range double(hi) rounds up to 2^63. Testing with >= sends that value
        // to `hi`, so the cast below sees only values that fit.
        if (t >= double(hi))
            return hi;
        return std::int64_t(t);
    }
    if (const auto* b = v->get_ptr<const json::boolean_t*>())
        return std::clamp<std::int64_t>(*b ? 1 : 0, lo, hi);
    return std::nullopt;
}

// A byte count: negative values become 0, values beyond 64 bits the largest count.
std::optional<std::uint64_t> readSize(const json& object, const char* key)
{
    const json* v = member(object, key);
    if (!v)
        return std::nullopt;
    if (const auto* u = v->get_ptr<const json::number_unsigned_t*>())
        return *u;
    if (const auto* i = v->get_ptr<const json::number_integer_t*>())
        return *i < 0 ? 0 : std::uint64_t(*i);
    if (const auto* f = v->get_ptr<const json::number_float_t*>())
    {
        // NaN fails both range tests below and would reach the integer cast, whose result is then
        // undefined.
        if (std::isnan(*f))
            return std::nullopt;
        const double t = std::trunc(*f);
        if (t <= 0.0)
            return 0;
        // 2^64 is exact as a double, so everything below it fits the cast. The largest 64-bit
        // count itself would round up to this limit.
        if (t >= 18446744073709551616.0) // 2^64
            return std::numeric_limits<std::uint64_t>::max();
        return std::uint64_t(t);
    }
    if (const auto* b = v->get_ptr<const json::boolean_t*>())
        return *b ? 1 : 0;
    return std::nullopt;
}

// Reads any JSON number, or a boolean as 0 or 1, and clamps it to lo..hi. Strings, null, arrays
// and objects count as absent, so callers fall back to their default.
std::optional<double> readNumber(const json& object, const char* key, double lo, double hi)
{
    const json* v = member(object, key);
    if (!v)
        return std::nullopt;
    double value = 0.0;
    if (const auto* f = v->get_ptr<const json::number_float_t*>())
        value = *f;
    else if (const auto* u = v->get_ptr<const json::number_unsigned_t*>())
        value = double(*u);
    else if (const auto* i = v->get_ptr<const json::number_integer_t*>())
        value = double(*i);
    else if (const auto* b = v->get_ptr<const json::boolean_t*>())
        value = *b ? 1.0 : 0.0;
    else
        return std::nullopt;
    // std::clamp hands a NaN back unchanged, because its comparisons are all false.
    if (std::isnan(value))
        return std::nullopt;
    return std::clamp(value, lo, hi);
}

// Builds one zone from its object. The zone may come back with no samples; parseKitLayer then
// drops it.
KitZone readZone(const json& object)
{
    KitZone zone;
    zone.velLow = std::int32_t(readInteger(object, "velLow", 1, 127).value_or(1));
    // velLow has to be read first because it is the lower bound here: a stored 100..50 becomes
    // 100..100, which keeps velLow <= velHigh.
    zone.velHigh = std::int32_t(readInteger(object, "velHigh", zone.velLow, 127).value_or(127));
    if (const json::array_t* samples = readArray(object, "samples"))
    {
        for (const json& element : *samples)
        {
            if (!element.is_object())
                continue;
            KitSampleRef ref;
            if (const std::string* file = readString(element, "file"))
                ref.file = *file;
            if (const std::string* digest = readString(element, "sha256"))
                ref.sha256 = *digest;
            // A missing or unusable size becomes 0, which stands for unknown.
            ref.size = readSize(element, "size").value_or(0);
            ref.gainDb =
                readNumber(element, "gainDb", kMinSampleGainDb, kMaxSampleGainDb).value_or(0.0);
            // A reference needs a path or a digest to name its sample. One with only a size or
            // gain is dropped, and the order of the rest is kept.
            if (!ref.file.empty() || !ref.sha256.empty())
                zone.samples.push_back(std::move(ref));
        }
    }
    return zone;
}

} // namespace

void parseKitLayer(const json& value, KitLayer& out)
{
    // The caller's object may hold an earlier layer, and the early return below must leave an
    // empty slot.
    out = KitLayer{};
    if (!value.is_object())
        return;
    // Absent means true here, unlike the default of KitLayer: a layer object that says nothing
    // about it is taken as filled.
    out.present = readBool(value, "present").value_or(true);
    if (const std::string* name = readString(value, "name"))
        out.name = *name;
    if (const std::string* kit = readString(value, "kit"))
        out.kit = *kit;
    const std::string* roundRobin = readString(value, "roundRobin");
    // The match is exact, so a missing value, "cycle" or "Random" all mean samples are played in
    // turn.
    out.random = roundRobin && *roundRobin == "random";
    out.velocityCrossfade =
        readNumber(value, "velocityCrossfade", 0.0, kMaxVelocityCrossfade).value_or(0.0);
    if (const json::array_t* zones = readArray(value, "zones"))
    {
        for (const json& element : *zones)
        {
            if (!element.is_object())
                continue;
            KitZone zone = readZone(element);
            if (!zone.samples.empty())
                out.zones.push_back(std::move(zone));
        }
    }
    // Overrides a stored true, so after parsing a present layer has at least one zone, and each of
    // its zones at least one sample.
    if (out.zones.empty())
        out.present = false;
}

bool parseKitState(const std::string& text, KitState& out)
{
    out = KitState{};
    if (text.empty())
        return true;
    const json document = json::parse(text, nullptr, /*allow_exceptions=*/false,
                                      /*ignore_comments=*/false);
    // With exceptions off, malformed text parses to a discarded value, which is not an object
    // either, so this one test covers both cases.
    if (!document.is_object())
        return false;
    // The full range keeps the clamp from hiding a newer version: 1e30 becomes the largest integer
    // and is still refused. A missing version counts as 1, and 1.9 is truncated to 1.
    const std::int64_t version =
        readInteger(document, "version", std::numeric_limits<std::int64_t>::min(),
                    std::numeric_limits<std::int64_t>::max())
            .value_or(kVersion);
    if (version > kVersion)
        return false;
    if (const json::array_t* layers = readArray(document, "layers"))
    {
        // The position in the array selects the slot. Entries past the fourth are ignored, and
        // slots without an entry stay empty from the reset above.
        const std::size_t count = std::min(layers->size(), kKitSlotCount);
        for (std::size_t i = 0; i < count; ++i)
            parseKitLayer((*layers)[i], out[i]);
    }
    return true;
}

json serializeKitLayer(const KitLayer& layer)
{
    // Starting from an explicit array makes an empty list come out as [] instead of null; the
    // samples below do the same.
    json zones = json::array();
    for (const KitZone& zone : layer.zones)
    {
        json samples = json::array();
        for (const KitSampleRef& ref : zone.samples)
        {
            samples.push_back(json{{"file", validUtf8(ref.file)},
                                   {"sha256", validUtf8(ref.sha256)},
                                   {"size", ref.size},
                                   {"gainDb", ref.gainDb}});
        }
        zones.push_back(json{
            {"velLow", zone.velLow}, {"velHigh", zone.velHigh}, {"samples", std::move(samples)}});
    }
    json object = {{"present", layer.present},
                   {"name", validUtf8(layer.name)},
                   {"roundRobin", layer.random ? "random" : "cycle"},
                   {"velocityCrossfade", layer.velocityCrossfade},
                   {"zones", std::move(zones)}};
    // The key is left out when empty; parseKitLayer reads its absence back as an empty string.
    if (!layer.kit.empty())
        object["kit"] = validUtf8(layer.kit);
    return object;
}

std::string serializeKitState(const KitState& state)
{
    // Empty slots are written too, so that each layer keeps its position when the text is read
    // again.
    json layers = json::array();
    for (const KitLayer& layer : state)
        layers.push_back(serializeKitLayer(layer));
    const json document = {{"format", kFormatName}, {"version", kVersion}, {"layers", layers}};
    // The strings are valid UTF-8 already; replacing is only the writer's last guard.
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace PalvoroNQ
