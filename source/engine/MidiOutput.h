// MIDI output of accepted hits: a note-on at the hit's output time and a note-off MIDI Note
// Length later, moved chunk by chunk into the chunk's event buffer in a fixed order, with the
// sounding notes tracked so that they can be ended when the settings or the lookahead change.
// Fixed-size lists; every function is noexcept and allocates nothing.
#pragma once

#include <cstdint>

// One event of the chunk's buffer, which the processor turns into host note events.
struct NqMidiEventSlot
{
    int32_t sampleOffset = 0; // 0 .. chunk length - 1
    bool isOn = false;
    int32_t channel = 9;   // 0..15
    int32_t note = 36;     // 0..127
    float velocity = 0.0f; // 0..1, 0 for a note-off
};

inline constexpr int32_t kNqMidiEventCapacity = 256;
inline constexpr int32_t kNqMidiScheduleCapacity = 128;
inline constexpr int32_t kNqMidiHeldCapacity = 32;

// The chunk's event buffer; the processor empties it for each chunk.
struct NqMidiEventBuffer
{
    NqMidiEventSlot slots[kNqMidiEventCapacity];
    int32_t count = 0;
};

// Appends when fewer than 256 events are in the buffer, else drops the event.
void pushMidiEvent(NqMidiEventBuffer& buffer, const NqMidiEventSlot& slot) noexcept;

struct ScheduledNote
{
    int64_t time = 0; // engine sample
    uint64_t seq = 0;
    bool isOn = false;
    int32_t channel = 9;
    int32_t note = 36;
    float velocity = 0.0f;
    int64_t onTime = 0; // for a note-off: the time of its own note-on
};

struct HeldNote
{
    int32_t channel = 9;
    int32_t note = 36;
};

class NqMidiOutput
{
  public:
    // Drops every scheduled note; requests a flush when notes are held (engine reset).
    void reset() noexcept;

    // The settings application: requests a flush when notes are scheduled or held and MIDI Out
    // went off or the note or channel (1-based) changed; then takes the new values.
    void applySettings(bool midiOut, int32_t midiNote, int32_t midiChannel, double noteLengthMs,
                       double sampleRate) noexcept;
    // A lookahead change: flush when any note is scheduled or held.
    void lookaheadChanged() noexcept;
    bool flushPending() const noexcept { return flushPending_; }
    bool midiOut() const noexcept { return midiOut_; }

    // Note-on at engine sample t (already at or after the analysed sample) with velocity
    // 1..127, note-off MIDI Note Length later (at least one sample). Earlier note-offs of the
    // same pitch end where this note begins. When the schedule has no room for both the note-on
    // and its note-off, the note is dropped whole.
    void scheduleMidiNote(int64_t t, double velocity) noexcept;

    // At the start of a chunk: the pending flush (note-offs at offset 0 for held notes, then
    // nothing held or scheduled).
    void beginChunk(NqMidiEventBuffer& buffer) noexcept;
    void flushHeldNotes(int32_t offset, NqMidiEventBuffer& buffer) noexcept;
    // At the end of a chunk of n samples starting at engine sample chunkStart: the due notes in
    // order (time, note-off before note-on, sequence), entries from earlier chunks at offset 0.
    void emitMidiEvents(int64_t chunkStart, int32_t n, NqMidiEventBuffer& buffer) noexcept;

    int32_t scheduledCount() const noexcept { return scheduledCount_; }
    int32_t heldCount() const noexcept { return heldCount_; }
    const ScheduledNote& scheduled(int32_t i) const noexcept { return scheduled_[i]; }
    const HeldNote& held(int32_t i) const noexcept { return held_[i]; }

  private:
    ScheduledNote scheduled_[kNqMidiScheduleCapacity];
    int32_t scheduledCount_ = 0;
    HeldNote held_[kNqMidiHeldCapacity];
    int32_t heldCount_ = 0;
    uint64_t seq_ = 0;
    bool flushPending_ = false;
    bool midiOut_ = false;
    int32_t midiNote_ = 36;
    int32_t midiChannel_ = 10; // 1-based
    double noteLengthMs_ = 20.0;
    double sampleRate_ = 48000.0;
};
