// A Standard MIDI File (format 0, one track) of the notes the plug-in sent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nqrender
{

struct MidiNote
{
    double timeSeconds;
    bool on;
    int channel;     // 0..15
    int pitch;       // 0..127
    double velocity; // 0..1
};

// 480 ticks a quarter at 120 beats per minute, so a tick is 1/960 s. Events at the same tick
// keep note-offs before note-ons.
std::vector<std::uint8_t> makeMidiFile(std::vector<MidiNote> notes);
bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

} // namespace nqrender
