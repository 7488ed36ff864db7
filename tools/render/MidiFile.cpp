/*
 * Builds a MIDI file in memory from notes timed in seconds. Each note is placed on a tick,
 * note-offs are kept behind their note-ons, and pitches still sounding are closed; the events are
 * then sorted and written as distances from one to the next. The track is finished before the file
 * header, because its byte length stands in front of it.
 */
#include "render/MidiFile.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace nqrender
{

namespace
{

constexpr double kTicksPerSecond = 960.0; // 480 a quarter, a quarter every 0.5 s

// Seven-bit groups are collected lowest first and written out in reverse, with the top bit set on
// all but the last byte: 200 becomes 0x81 0x48. Zero still gives one byte, and five bytes hold any
// 32-bit value.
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

std::uint32_t tickOf(double seconds)
{
    // Times before zero land on tick 0, and the cap keeps the cast within 32 bits.
    const double ticks = std::round(std::max(0.0, seconds) * kTicksPerSecond);
    return static_cast<std::uint32_t>(std::min(ticks, 4.0e9));
}

} // namespace

int midiVelocity(double velocity)
{
    // The floor of 1 matters: MIDI reads a note-on of velocity 0 as a note-off.
    return std::clamp(static_cast<int>(std::lround(velocity * 127.0)), 1, 127);
}

std::vector<std::uint8_t> makeMidiFile(const std::vector<MidiNote>& notes, double endSeconds)
{
    struct Timed
    {
        std::uint32_t tick;
        std::size_t order;
        MidiNote note;
    };
    std::vector<Timed> events;
    events.reserve(notes.size());
    // The tick of the sounding note-on of each channel and pitch, to keep its note-off after it.
    std::array<std::int64_t, 16 * 128> started;
    started.fill(-1);
    for (const MidiNote& n : notes)
    {
        const int channel = std::clamp(n.channel, 0, 15);
        const int pitch = std::clamp(n.pitch, 0, 127);
        std::uint32_t tick = tickOf(n.timeSeconds);
        // Holds -1 while the pitch is silent. The notes must come with each note-on ahead of its
        // note-off, as matching follows the list and not the times.
        std::int64_t& on = started[static_cast<std::size_t>(channel * 128 + pitch)];
        if (n.on)
            on = tick;
        else if (on >= 0)
        {
            // A note from 1.0000 s to 1.0003 s rounds to tick 960 at both ends; its note-off moves
            // to 961.
            tick = std::max(tick, static_cast<std::uint32_t>(on + 1));
            on = -1;
        }
        MidiNote note = n;
        note.channel = channel;
        note.pitch = pitch;
        events.push_back({tick, events.size(), note});
    }
    const std::uint32_t endTick = tickOf(endSeconds);
    for (std::size_t key = 0; key < started.size(); ++key)
        if (started[key] >= 0)
        {
            const auto onTick = static_cast<std::uint32_t>(started[key]);
            MidiNote off{0.0, false, static_cast<int>(key / 128), static_cast<int>(key % 128), 0.0};
            events.push_back({std::max(endTick, onTick + 1), events.size(), off});
        }
    // Note-offs go first at a shared tick, so a repeated pitch ends before it restarts. The
    // original order settles the remaining ties, as std::sort is not stable.
    std::sort(events.begin(), events.end(),
              [](const Timed& a, const Timed& b)
              {
                  if (a.tick != b.tick)
                      return a.tick < b.tick;
                  if (a.note.on != b.note.on)
                      return !a.note.on;
                  return a.order < b.order;
              });

    std::vector<std::uint8_t> track;
    // Tempo: 500000 microseconds a quarter.
    track.insert(track.end(), {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20});
    std::uint32_t last = 0;
    for (const Timed& e : events)
    {
        putVariableLength(track, e.tick - last);
        last = e.tick;
        const auto status = static_cast<std::uint8_t>((e.note.on ? 0x90 : 0x80) | e.note.channel);
        // Note-offs carry a fixed release velocity; their own is not used.
        const auto velocity =
            static_cast<std::uint8_t>(e.note.on ? midiVelocity(e.note.velocity) : 0x40);
        track.insert(track.end(), {status, static_cast<std::uint8_t>(e.note.pitch), velocity});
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

} // namespace nqrender
