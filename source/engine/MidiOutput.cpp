/*
 * Keeps future note-ons and note-offs in a list timed in engine samples and moves the due ones
 * into each chunk's event buffer. A note-on that has gone out is remembered as held until its
 * note-off follows. Changes of settings or lookahead only raise a flag; the next beginChunk then
 * ends the held notes and empties the schedule. So beginChunk has to run before a chunk schedules
 * new notes, which it would otherwise discard, and emitMidiEvents after.
 */
#include "engine/MidiOutput.h"

#include <algorithm>
#include <cmath>
#include <iterator>

void pushMidiEvent(NqMidiEventBuffer& buffer, const NqMidiEventSlot& slot) noexcept
{
    if (buffer.count < 0)
        buffer.count = 0;
    if (buffer.count < kNqMidiEventCapacity)
        buffer.slots[buffer.count++] = slot;
}

void NqMidiOutput::reset() noexcept
{
    scheduledCount_ = 0;
    // The held list survives the reset, because the coming flush needs it to send the note-offs.
    if (heldCount_ > 0)
        flushPending_ = true;
}

void NqMidiOutput::applySettings(bool midiOut, int32_t midiNote, int32_t midiChannel,
                                 double noteLengthMs, double sampleRate) noexcept
{
    // Compared before the new values are stored. The held entries carry their own channel and
    // note, so the flush still ends the old pitch.
    if ((scheduledCount_ > 0 || heldCount_ > 0) &&
        (!midiOut || midiNote != midiNote_ || midiChannel != midiChannel_))
        flushPending_ = true;
    midiOut_ = midiOut;
    midiNote_ = midiNote;
    midiChannel_ = midiChannel;
    noteLengthMs_ = noteLengthMs;
    sampleRate_ = sampleRate > 0.0 && std::isfinite(sampleRate) ? sampleRate : 48000.0;
}

void NqMidiOutput::lookaheadChanged() noexcept
{
    if (scheduledCount_ > 0 || heldCount_ > 0)
        flushPending_ = true;
}

void NqMidiOutput::scheduleMidiNote(int64_t t, double velocity) noexcept
{
    // A note-on without its note-off would hang: keep both or neither.
    if (scheduledCount_ + 2 > kNqMidiScheduleCapacity)
        return;
    // Channels are 1-based in the settings and 0-based in events: 10 becomes 9.
    const int32_t channel = std::clamp(midiChannel_ - 1, 0, 15);
    const int32_t note = std::clamp(midiNote_, 0, 127);

    // An earlier note of the same pitch ends where this one begins, but never before its own
    // note-on (which may still wait at or after t): at equal times a note-off goes first.
    for (int32_t i = 0; i < scheduledCount_; ++i)
    {
        ScheduledNote& e = scheduled_[i];
        // With a note from 1000 to 1960, a new one at 1500 pulls the note-off forward to 1500.
        if (!e.isOn && e.channel == channel && e.note == note && e.time > t && e.onTime < t)
            e.time = t;
    }

    const double lengthSamples = noteLengthMs_ * 0.001 * sampleRate_;
    // A length that is not finite or is huge becomes one sample, which keeps the rounding within
    // 64 bits.
    const int64_t length =
        std::isfinite(lengthSamples) && lengthSamples < 1e15 ? std::llround(lengthSamples) : 1;
    const float v = static_cast<float>(std::clamp(velocity, 1.0, 127.0) / 127.0);
    scheduled_[scheduledCount_++] = ScheduledNote{t, ++seq_, true, channel, note, v, t};
    scheduled_[scheduledCount_++] =
        ScheduledNote{t + std::max<int64_t>(length, 1), ++seq_, false, channel, note, 0.0f, t};
}

void NqMidiOutput::beginChunk(NqMidiEventBuffer& buffer) noexcept
{
    if (flushPending_)
        flushHeldNotes(0, buffer);
}

void NqMidiOutput::flushHeldNotes(int32_t offset, NqMidiEventBuffer& buffer) noexcept
{
    for (int32_t i = 0; i < heldCount_; ++i)
        pushMidiEvent(buffer,
                      NqMidiEventSlot{offset, false, held_[i].channel, held_[i].note, 0.0f});
    heldCount_ = 0;
    scheduledCount_ = 0;
    flushPending_ = false;
}

void NqMidiOutput::emitMidiEvents(int64_t chunkStart, int32_t n, NqMidiEventBuffer& buffer) noexcept
{
    if (n <= 0)
        return;
    const int64_t chunkEnd = chunkStart + n;
    // Each pass picks the first due entry by the ordering below and removes it, so the list itself
    // needs no order.
    for (;;)
    {
        int32_t best = -1;
        for (int32_t i = 0; i < scheduledCount_; ++i)
        {
            const ScheduledNote& e = scheduled_[i];
            if (e.time >= chunkEnd)
                continue;
            if (best < 0)
            {
                best = i;
                continue;
            }
            const ScheduledNote& b = scheduled_[best];
            // Time, then a note-off before a note-on, then the order of scheduling.
            if (e.time != b.time ? e.time < b.time : (e.isOn != b.isOn ? !e.isOn : e.seq < b.seq))
                best = i;
        }
        if (best < 0)
            break;
        const ScheduledNote e = scheduled_[best];
        // The last entry fills the gap, which is why e is a copy.
        scheduled_[best] = scheduled_[--scheduledCount_];
        // In a chunk of 64 samples from 512, time 530 gives offset 18 and an overdue 500 gives 0.
        const auto offset =
            static_cast<int32_t>(std::clamp<int64_t>(e.time - chunkStart, 0, n - 1));
        pushMidiEvent(buffer, NqMidiEventSlot{offset, e.isOn, e.channel, e.note, e.velocity});
        if (e.isOn)
        {
            if (heldCount_ < kNqMidiHeldCapacity)
                held_[heldCount_++] = HeldNote{e.channel, e.note};
        }
        else
        {
            // One note-off removes one held entry, so equal notes stay paired.
            for (int32_t i = 0; i < heldCount_; ++i)
                if (held_[i].channel == e.channel && held_[i].note == e.note)
                {
                    held_[i] = held_[--heldCount_];
                    break;
                }
        }
    }
}
