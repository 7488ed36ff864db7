#include "render/MidiFile.h"

#include <algorithm>
#include <cmath>
#include <fstream>

namespace nqrender
{

namespace
{

void putVariableLength(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    std::uint8_t bytes[5];
    int count = 0;
    do
    {
        bytes[count++] = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (count > 0)
    {
        --count;
        out.push_back(static_cast<std::uint8_t>(bytes[count] | (count > 0 ? 0x80 : 0)));
    }
}

void putBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

} // namespace

std::vector<std::uint8_t> makeMidiFile(std::vector<MidiNote> notes)
{
    constexpr double kTicksPerSecond = 960.0;
    struct Timed
    {
        std::uint32_t tick;
        MidiNote note;
    };
    std::vector<Timed> events;
    for (const MidiNote& n : notes)
        events.push_back({static_cast<std::uint32_t>(
                              std::llround(std::max(0.0, n.timeSeconds) * kTicksPerSecond)),
                          n});
    std::stable_sort(events.begin(), events.end(),
                     [](const Timed& a, const Timed& b)
                     {
                         if (a.tick != b.tick)
                             return a.tick < b.tick;
                         return !a.note.on && b.note.on;
                     });

    std::vector<std::uint8_t> track;
    // Tempo: 500000 microseconds a quarter.
    track.insert(track.end(), {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20});
    std::uint32_t last = 0;
    for (const Timed& e : events)
    {
        putVariableLength(track, e.tick - last);
        last = e.tick;
        const int channel = std::clamp(e.note.channel, 0, 15);
        const int pitch = std::clamp(e.note.pitch, 0, 127);
        if (e.note.on)
        {
            const int velocity =
                std::clamp(static_cast<int>(std::lround(e.note.velocity * 127.0)), 1, 127);
            track.insert(track.end(),
                         {static_cast<std::uint8_t>(0x90 | channel),
                          static_cast<std::uint8_t>(pitch), static_cast<std::uint8_t>(velocity)});
        }
        else
            track.insert(track.end(), {static_cast<std::uint8_t>(0x80 | channel),
                                       static_cast<std::uint8_t>(pitch), 0x00});
    }
    track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});

    std::vector<std::uint8_t> file = {'M', 'T', 'h', 'd'};
    putBigEndian(file, 6, 4);
    putBigEndian(file, 0, 2);   // format 0
    putBigEndian(file, 1, 2);   // one track
    putBigEndian(file, 480, 2); // ticks a quarter
    file.insert(file.end(), {'M', 'T', 'r', 'k'});
    putBigEndian(file, static_cast<std::uint32_t>(track.size()), 4);
    file.insert(file.end(), track.begin(), track.end());
    return file;
}

bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

} // namespace nqrender
