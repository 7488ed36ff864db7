// A Standard MIDI File (format 0, one track) of the notes the plug-in sent.
#pragma once

#include <cstdint>
#include <vector>

namespace nqrender
{

struct MidiNote
{
    double timeSeconds;
    bool on;
    int channel;     // 0..15
    int pitch;       // 0..127
    double velocity; // 0..1, as VST3 events carry it
};

// 480 ticks a quarter at 120 beats per minute, so a tick is 1/960 s. At one tick note-offs come
// before note-ons, except that a note-off never comes before its own note-on: a note shorter
// than a tick is lengthened to one. A note still sounding after the last event ends at
// `endSeconds` (at the earliest a tick after it began), so that no note is left hanging.
std::vector<std::uint8_t> makeMidiFile(const std::vector<MidiNote>& notes, double endSeconds = 0.0);

// The MIDI velocity 1..127 of a VST3 note-on velocity.
int midiVelocity(double velocity);

} // namespace nqrender
