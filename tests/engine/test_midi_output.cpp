// MIDI output: scheduling, the order of events in a chunk, held notes and flushes.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "engine/MidiOutput.h"
#include "engine/Voices.h"

namespace
{
constexpr double kRate = 48000.0;

struct Event
{
    int64_t time; // engine sample: chunk start + offset
    bool on;
    int32_t channel;
    int32_t note;
    float velocity;
    bool operator==(const Event&) const = default;
};

struct Midi
{
    NqMidiOutput out;
    std::vector<Event> events;

    explicit Midi(double lengthMs = 20.0, int32_t channel = 10, int32_t note = 36)
    {
        out.applySettings(true, note, channel, lengthMs, kRate);
    }

    // One engine chunk: the flush at its start, the due notes at its end.
    void chunk(int64_t start, int32_t n)
    {
        NqMidiEventBuffer buffer;
        out.beginChunk(buffer);
        out.emitMidiEvents(start, n, buffer);
        for (int32_t i = 0; i < buffer.count; ++i)
        {
            const NqMidiEventSlot& s = buffer.slots[i];
            ASSERT_GE(s.sampleOffset, 0);
            ASSERT_LT(s.sampleOffset, n);
            events.push_back({start + s.sampleOffset, s.isOn, s.channel, s.note, s.velocity});
        }
    }

    void run(int64_t from, int64_t to, int32_t n)
    {
        for (int64_t c = from; c < to; c += n)
            chunk(c, n);
    }
};

// Every note-off follows a note-on of its pitch and every note-on is ended.
void expectBalanced(const std::vector<Event>& events)
{
    std::map<std::pair<int32_t, int32_t>, int> sounding;
    for (const Event& e : events)
    {
        int& n = sounding[{e.channel, e.note}];
        n += e.on ? 1 : -1;
        ASSERT_GE(n, 0) << "note-off before its note-on at " << e.time;
    }
    for (const auto& [key, n] : sounding)
        EXPECT_EQ(n, 0) << "channel " << key.first << " note " << key.second << " left sounding";
}
} // namespace

TEST(MidiOutput, NoteLengthAndVelocity)
{
    struct Case
    {
        const char* name;
        double lengthMs;
        double velocity;
        int64_t offAt;
        float onVelocity;
    };
    const Case cases[] = {
        {"20 ms", 20.0, 127.0, 1000 + 960, 1.0f},
        {"length 0 still ends one sample later", 0.0, 64.0, 1001, 64.0f / 127.0f},
        {"velocity below 1", 20.0, 0.2, 1960, 1.0f / 127.0f},
        {"velocity above 127", 20.0, 300.0, 1960, 1.0f},
    };
    for (const Case& c : cases)
    {
        Midi m(c.lengthMs);
        m.out.scheduleMidiNote(1000, c.velocity);
        m.run(0, 4096, 512);
        ASSERT_EQ(m.events.size(), 2u) << c.name;
        EXPECT_EQ(m.events[0], (Event{1000, true, 9, 36, c.onVelocity})) << c.name;
        EXPECT_EQ(m.events[1], (Event{c.offAt, false, 9, 36, 0.0f})) << c.name;
    }
}

TEST(MidiOutput, OverlappingNotesOfOnePitchEndWhereTheNextBegins)
{
    // Two hits 30 ms apart with Note Length 100 ms: the first note ends at the second's start,
    // and at that sample the note-off comes first.
    Midi m(100.0);
    m.out.scheduleMidiNote(1000, 100.0);
    m.out.scheduleMidiNote(1000 + 1440, 90.0);
    m.run(0, 12288, 512);
    const std::vector<Event> expected = {
        {1000, true, 9, 36, 100.0f / 127.0f},
        {2440, false, 9, 36, 0.0f},
        {2440, true, 9, 36, 90.0f / 127.0f},
        {2440 + 4800, false, 9, 36, 0.0f},
    };
    EXPECT_EQ(m.events, expected);

    // Both in one chunk: the order stays time, then off before on.
    Midi same(100.0);
    same.out.scheduleMidiNote(100, 100.0);
    same.out.scheduleMidiNote(100 + 1440, 100.0);
    same.run(0, 8192, 8192);
    EXPECT_EQ(same.events[1].time, 1540);
    EXPECT_FALSE(same.events[1].on);
    EXPECT_TRUE(same.events[2].on);

    // The later note scheduled first (its note-on has the lower sequence number) and an earlier
    // note ending exactly where it begins: at that sample the note-off still goes first, or it
    // would end the note that has just begun.
    Midi reversed(20.0);
    reversed.out.scheduleMidiNote(1960, 90.0);
    reversed.out.scheduleMidiNote(1000, 100.0); // ends at 1000 + 960
    reversed.run(0, 8192, 512);
    const std::vector<Event> expectedReversed = {
        {1000, true, 9, 36, 100.0f / 127.0f},
        {1960, false, 9, 36, 0.0f},
        {1960, true, 9, 36, 90.0f / 127.0f},
        {1960 + 960, false, 9, 36, 0.0f},
    };
    EXPECT_EQ(reversed.events, expectedReversed);
}

TEST(MidiOutput, ANoteOffNeverMovesBeforeItsOwnNoteOn)
{
    struct Case
    {
        const char* name;
        int64_t first;
        int64_t second; // scheduled after the first, but not later in time
    };
    const Case cases[] = {
        {"earlier second note", 1000, 900},
        {"same sample", 1000, 1000},
    };
    for (const Case& c : cases)
    {
        Midi m;
        m.out.scheduleMidiNote(c.first, 100.0);
        m.out.scheduleMidiNote(c.second, 100.0);
        m.run(0, 8192, 256);
        ASSERT_EQ(m.events.size(), 4u) << c.name;
        expectBalanced(m.events);
    }
}

TEST(MidiOutput, PastEntriesPlayAtOffsetZero)
{
    // An entry whose time lies before the chunk (from an earlier chunk) plays at offset 0.
    Midi m;
    m.out.scheduleMidiNote(100, 100.0);
    NqMidiEventBuffer buffer;
    m.out.emitMidiEvents(512, 512, buffer);
    ASSERT_EQ(buffer.count, 1);
    EXPECT_EQ(buffer.slots[0].sampleOffset, 0);
    EXPECT_TRUE(buffer.slots[0].isOn);

    // A hit whose output time is already past: note-on at the analysed sample (the first of
    // this chunk: offset 0) and the hit is late.
    auto voices = std::make_unique<NqVoices>();
    voices->prepare(kRate);
    voices->reset();
    NqSettings s;
    for (auto& layer : s.layers)
        layer.enabled = false;
    s.midiOut = true;
    s.nudgeMs = -5.0;
    VoiceTriggerContext context;
    context.settings = &s;
    context.sampleRate = kRate;
    context.chunkStart = 1024;
    Midi late;
    EXPECT_TRUE(voices->triggerVoices(context, 1100.0, 1100, 1.0, 100.0, 1024, &late.out));
    late.chunk(1024, 512);
    ASSERT_EQ(late.events.size(), 1u);
    EXPECT_EQ(late.events[0].time, 1024);
}

TEST(MidiOutput, ChannelChangeMidNoteEndsItOnTheOldChannel)
{
    Midi m(100.0, 10, 36);
    m.out.scheduleMidiNote(100, 100.0);
    m.chunk(0, 512);
    ASSERT_EQ(m.out.heldCount(), 1);

    m.out.applySettings(true, 36, 3, 100.0, kRate);
    EXPECT_TRUE(m.out.flushPending());
    m.run(512, 16384, 512);
    ASSERT_EQ(m.events.size(), 2u);
    EXPECT_EQ(m.events[1], (Event{512, false, 9, 36, 0.0f})) << "at offset 0 of the next chunk";
    EXPECT_EQ(m.out.scheduledCount(), 0) << "the scheduled note-off went with the flush";
    EXPECT_FALSE(m.out.flushPending());

    // Nothing sounding: a change needs no flush.
    m.out.applySettings(true, 40, 4, 100.0, kRate);
    EXPECT_FALSE(m.out.flushPending());
}

TEST(MidiOutput, FlushRequests)
{
    struct Case
    {
        const char* name;
        bool midiOut;
        int32_t note;
        int32_t channel;
        bool lookahead;
        bool flush;
    };
    const Case cases[] = {
        {"unchanged", true, 36, 10, false, false},
        {"MIDI Out off", false, 36, 10, false, true},
        {"note changed", true, 38, 10, false, true},
        {"lookahead changed", true, 36, 10, true, true},
    };
    for (const Case& c : cases)
    {
        Midi m;
        m.out.scheduleMidiNote(5000, 100.0); // scheduled, not yet held
        m.out.applySettings(c.midiOut, c.note, c.channel, 20.0, kRate);
        if (c.lookahead)
            m.out.lookaheadChanged();
        EXPECT_EQ(m.out.flushPending(), c.flush) << c.name;
        m.run(0, 8192, 512);
        expectBalanced(m.events);
    }

    // An engine reset drops the schedule and ends held notes at the next chunk.
    Midi r;
    r.out.scheduleMidiNote(10, 100.0);
    r.chunk(0, 64);
    r.out.reset();
    EXPECT_EQ(r.out.scheduledCount(), 0);
    EXPECT_TRUE(r.out.flushPending());
    r.chunk(0, 64);
    expectBalanced(r.events);
}

TEST(MidiOutput, AFullScheduleNeverKeepsALoneNoteOn)
{
    Midi m(1000.0);
    for (int32_t k = 0; k < 70; ++k)
        m.out.scheduleMidiNote(100 + k, 100.0);
    EXPECT_EQ(m.out.scheduledCount(), kNqMidiScheduleCapacity);

    // The first note-on goes out: 127 entries remain, one place is not room for a note.
    m.chunk(0, 101);
    ASSERT_EQ(m.out.scheduledCount(), kNqMidiScheduleCapacity - 1);
    m.out.scheduleMidiNote(5000, 100.0);
    EXPECT_EQ(m.out.scheduledCount(), kNqMidiScheduleCapacity - 1);

    m.run(101, 101 + 512 * 200, 512);
    expectBalanced(m.events);
    EXPECT_EQ(m.out.scheduledCount(), 0);
    EXPECT_EQ(m.out.heldCount(), 0);
}

TEST(MidiOutput, EventBufferHoldsAtMost256)
{
    NqMidiEventBuffer buffer;
    for (int32_t k = 0; k < 300; ++k)
        pushMidiEvent(buffer, NqMidiEventSlot{k, true, 0, 60, 1.0f});
    EXPECT_EQ(buffer.count, kNqMidiEventCapacity);
    EXPECT_EQ(buffer.slots[255].sampleOffset, 255);
}
