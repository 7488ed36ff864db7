// The controller's learn run in-process, wired to a processor as a host does, with a recorder of
// the messages and the host's component handler: the status object, stop, cancel and late
// captures, relabelling, applying (parameters, model, meta, the layers' Invert) and forgetting.
#include "support/InProcessPlugin.h"
#include "support/LearnFixtures.h"
#include "protocol/NqUiSnapshot.h"
#include "engine/Tone.h"
#include "host/TestHost.h"
#include "plugin/PalvoroNQController.h"
#include "plugin/PalvoroNQProcessor.h"
#include "model/ParamTable.h"

#include "pluginterfaces/vst/ivstmessage.h"
#include "protocol/NqMessages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

using namespace Steinberg;
using namespace Steinberg::Vst;
using namespace PalvoroNQ;
using namespace learnfix;
using Kind = nqhost::ComponentHandler::Kind;

namespace
{

using Bytes = std::vector<std::uint8_t>;

using inproc::SeenMessage;

// Joins a controller and a processor in one process and feeds the controller as its data exchange
// receiver. Captures go in through deliver and interface snapshots through meterBlock. What comes
// out is read from the handler's recorded calls and the recorder's messages. Both recordings grow
// until they are cleared, so a test clears them just before the step whose effect it counts.
class LearnRun : public ::testing::Test, protected inproc::PluginPair
{
  protected:
    // The wiring is made with the fixture; nothing runs on one that failed.
    void SetUp() override { ASSERT_FALSE(HasFailure()); }

    // Captures as the receiver takes them from the learn queue.
    void deliver(const std::vector<NqLearnCapture>& captures)
    {
        // The blocks point into the caller's captures without copying them, so they hold good for
        // this call alone. The cast is there because a block carries a non-const pointer.
        std::vector<DataExchangeBlock> blocks;
        for (const NqLearnCapture& c : captures)
            blocks.push_back(
                {const_cast<NqLearnCapture*>(&c), static_cast<uint32>(sizeof(NqLearnCapture)), 0});
        // The first argument selects the queue: 1 carries learn captures, while meterBlock sends
        // its snapshots on 0.
        controller->onDataExchangeBlocksReceived(1, static_cast<uint32>(blocks.size()),
                                                 blocks.data(), false);
    }
    // Sends one snapshot in which a single layer has a slot state and polarity. The other layers
    // stay at zero, which the controller sees as no slot present.
    void meterBlock(std::int32_t modelId, std::int32_t layer = 0, std::int32_t state = 0,
                    std::int32_t polarity = 0)
    {
        auto s = std::make_unique<NqUiSnapshot>();
        std::memset(static_cast<void*>(s.get()), 0, sizeof(NqUiSnapshot));
        s->format = kNqUiSnapshotFormat;
        s->sampleRate = 48000.0f;
        s->modelId = modelId;
        s->slotState[layer] = state;
        s->polarity[layer] = polarity;
        DataExchangeBlock b{s.get(), static_cast<uint32>(sizeof(NqUiSnapshot)), 0};
        controller->onDataExchangeBlocksReceived(0, 1, &b, false);
    }
    // Returns the value changes of one parameter in call order. Other kinds of handler call are
    // left out, so the size of the result is the number of times the value was sent to the host.
    std::vector<nqhost::ComponentHandler::Call> edits(ParamID id)
    {
        std::vector<nqhost::ComponentHandler::Call> out;
        for (const auto& c : handler->calls())
            if (c.kind == Kind::PerformEdit && c.id == id)
                out.push_back(c);
        return out;
    }
    std::vector<std::string> messageIds()
    {
        std::vector<std::string> out;
        for (const SeenMessage& m : recorder->messages)
            out.push_back(m.id);
        return out;
    }
};

// The layers' parameters lie 64 ids apart. Layer C is two layers after A, so its Invert is 1011 +
// 2 * 64 = 1139. The bare ids 1193 and 1203 further down are layer D's source and Invert, 1129 +
// 64 and 1139 + 64.
constexpr ParamID kInvertA = 1011;
constexpr ParamID kSourceC = 1129;
constexpr ParamID kInvertC = 1139;

} // namespace

TEST_F(LearnRun, StatusThroughStartStopCancelAndLateCaptures)
{
    controller->startLearn();
    // The whole object is compared, so before any analysis the status must hold exactly these
    // three keys.
    EXPECT_EQ(controller->learnStatusJson(),
              nlohmann::json({{"active", true}, {"count", 0u}, {"analysed", false}}));
    ASSERT_EQ(recorder->messages.size(), 1u);
    EXPECT_EQ(recorder->messages[0].id, NqMessages::kLearn);
    EXPECT_EQ(recorder->messages[0].ints["on"], 1);
    EXPECT_EQ(handler->count(Kind::SetDirty), 0);

    // Three hits are one short of the minimum. The stop still runs the analysis, which then
    // reports a message instead of a result.
    deliver(make(repeat(3, Hit{})));
    controller->stopLearn();
    EXPECT_EQ(recorder->messages.back().ints["on"], 0);
    nlohmann::json s = controller->learnStatusJson();
    EXPECT_FALSE(s["active"]);
    EXPECT_TRUE(s["analysed"]);
    EXPECT_FALSE(s["ok"]);
    EXPECT_EQ(s["message"], "Not enough hits yet: play a few more (at least 4).");
    // Without a result the four settings still carry numbers, and coupling, which has none to
    // give, is null. A reader of the status has to accept both.
    EXPECT_EQ(s["threshold"], -30.0);
    EXPECT_EQ(s["release"], 200.0);
    EXPECT_EQ(s["velLow"], -40.0);
    EXPECT_EQ(s["velHigh"], -6.0);
    EXPECT_EQ(s["coupling"], nullptr);
    ASSERT_EQ(s["points"].size(), 3u);
    // In a point, element 2 is the class, 3 tells whether the user relabelled the hit, and 4 is
    // the time in seconds. The quarter sample in 100000.25 / 48000 is worth about 5.2
    // microseconds, far above the 1e-9 tolerance, so the fraction of the onset must be part of the
    // time.
    for (const auto& p : s["points"])
    {
        EXPECT_EQ(p[1], 0.0);
        EXPECT_EQ(p[2], 1);
        EXPECT_EQ(p[3], false);
        EXPECT_NEAR(p[4].get<double>(), 100000.25 / 48000.0, 1e-9);
    }

    // A capture after the stop (Learn-off closed it) makes the status analyse again.
    deliver(make(repeat(1, Hit{})));
    // 3 + 1 hits reach the minimum of 4, and asking for the status is enough to get the new
    // result.
    s = controller->learnStatusJson();
    EXPECT_EQ(s["count"], 4u);
    EXPECT_TRUE(s["ok"]);
    EXPECT_EQ(s["target"], 4);

    // While capturing, new captures wait for the next analysis.
    controller->startLearn();
    // The start has dropped the earlier four captures. Relabelling analyses the four new ones at
    // once, and the two that follow raise the count and the points to 6 while target stays at 4
    // from that analysis.
    deliver(make(repeat(4, Hit{})));
    ASSERT_TRUE(controller->relabelLearnHit(0, 1));
    deliver(make(repeat(2, Hit{})));
    s = controller->learnStatusJson();
    EXPECT_TRUE(s["active"]);
    EXPECT_EQ(s["count"], 6u);
    EXPECT_EQ(s["target"], 4);
    EXPECT_EQ(s["points"].size(), 6u);
    EXPECT_EQ(s["points"][5][2], 1) << "no entry yet: class 1";

    // Cancel forgets; what Learn-off still closes is appended, not analysed.
    controller->cancelLearn();
    EXPECT_EQ(controller->learnStatusJson(),
              nlohmann::json({{"active", false}, {"count", 0u}, {"analysed", false}}));
    deliver(make(repeat(2, Hit{})));
    EXPECT_EQ(controller->learnStatusJson(),
              nlohmann::json({{"active", false}, {"count", 2u}, {"analysed", false}}));
    EXPECT_EQ(handler->count(Kind::SetDirty), 0) << "Learn never marks the project";
}

TEST_F(LearnRun, RelabelMarksDrumOrBleed)
{
    controller->startLearn();
    // Eight hits have the indexes 0 to 7, so -1 and 8 in the table are the nearest ones outside on
    // either side.
    deliver(make(spread(8, -13.0, -11.0)));
    struct Case
    {
        std::int32_t index, label;
        bool result;
        std::int32_t stored; // -2: nothing stored
    } const cases[] = {{5, 5, true, 1}, {0, 0, true, 0}, {-1, 1, false, -2}, {8, 1, false, -2}};
    // The cases share one run and build on each other. Labels are stored as 0 or 1, so the 5 given
    // for hit 5 comes back as 1.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(controller->relabelLearnHit(c.index, c.label), c.result);
        if (c.stored == -2)
            continue;
        const nlohmann::json s = controller->learnStatusJson();
        EXPECT_TRUE(s["analysed"]);
        EXPECT_EQ(s["points"][c.index][3], true);
        EXPECT_EQ(s["points"][c.index][2], c.stored);
    }
    // The labels are shared state and are read here under their mutex. -1 stands for a hit that
    // was not relabelled, and the two refused indexes neither changed an entry nor lengthened the
    // list.
    std::lock_guard<std::mutex> lock(controller->learnMutex);
    EXPECT_EQ(controller->learnLabels, (std::vector<std::int32_t>{0, -1, -1, -1, -1, 1, -1, -1}));
}

TEST_F(LearnRun, ApplySetsParametersModelAndMetaOnce)
{
    controller->startLearn();
    // Six hits at exactly -18 dB with no jitter give a threshold that can be worked out by hand:
    // -24 dB, 6 dB below them.
    Hit h;
    h.levelDb = -18.0;
    h.levelJitter = 0.0;
    deliver(make(repeat(6, h)));
    // Clearing both recordings here makes every count below belong to the apply alone.
    handler->clear();
    recorder->messages.clear();
    const double velLowBefore = controller->getParamNormalized(300);
    ASSERT_TRUE(controller->applyLearn());

    // -24 dB on the -80..0 dB scale.
    const auto threshold = edits(100);
    // On the normalized scale -24 dB is (-24 + 80) / 80 = 0.7. The size is checked before the
    // element is read, and one edit means the host is not sent intermediate values.
    ASSERT_EQ(threshold.size(), 1u);
    EXPECT_NEAR(threshold[0].value, 0.7, 1e-9);
    EXPECT_EQ(edits(103).size(), 1u);
    EXPECT_EQ(edits(300).size(), 1u);
    EXPECT_NE(controller->getParamNormalized(300), velLowBefore);

    const std::vector<std::string> ids = messageIds();
    // The order is part of the expectation: the model goes out before the meta record. The indexes
    // 0 and 1 below rely on it.
    ASSERT_EQ(ids, (std::vector<std::string>{NqMessages::kSetModel, NqMessages::kSetMeta}));
    EXPECT_EQ(recorder->messages[0].binaries["fprt"].size(), 400u);
    EXPECT_FALSE(recorder->messages[0].binaries["tmpl"].empty());
    InstanceMeta sent;
    ASSERT_TRUE(readInstanceMeta(recorder->messages[1].binaries["meta"], sent));
    EXPECT_TRUE(sent.keepDetection);
    // One dirty mark comes with each of the two messages. Forgetting a model sends a single
    // message and marks the project once.
    EXPECT_EQ(handler->count(Kind::SetDirty), 2);
    EXPECT_EQ(controller->learnedModel.target.count, 6);
    // The controller keeps the same bytes it sent, so its copy and the processor's model come from
    // one blob.
    EXPECT_EQ(controller->fprtBytes, recorder->messages[0].binaries["fprt"]);

    // The captures start again from none; Learn stays on.
    const nlohmann::json s = controller->learnStatusJson();
    EXPECT_TRUE(s["active"]);
    EXPECT_EQ(s["count"], 0u);
    EXPECT_FALSE(s["analysed"]);
}

TEST_F(LearnRun, ApplyWithoutAResultSendsNothing)
{
    // A refused apply must have no side effect at all: no message, no parameter edit and no dirty
    // mark. The reason is left in the status for the interface to show.
    controller->startLearn();
    deliver(make(repeat(3, Hit{})));
    handler->clear();
    recorder->messages.clear();
    EXPECT_FALSE(controller->applyLearn());
    EXPECT_TRUE(recorder->messages.empty());
    EXPECT_TRUE(handler->calls().empty());
    EXPECT_EQ(controller->learnStatusJson()["message"],
              "Not enough hits yet: play a few more (at least 4).");
}

TEST_F(LearnRun, ToneInvertFollowsTheTemplatesCorrelation)
{
    // Layer A is a tone by default. Its sweep at the template's rate, as the apply sets it up.
    auto plain = [&](ParamID id)
    { return specToPlain(findParamSpec(id), controller->getParamNormalized(id)); };
    NqToneSettings tone;
    tone.startHz = plain(1016);
    tone.endHz = plain(1017);
    // The parameter is in milliseconds, the tone settings take seconds.
    tone.timeSeconds = plain(1018) * 0.001;
    ToneVoice voice;
    setupToneVoice(voice, tone, kFs, 1.0);
    // The template's 5 ms are 240 samples, so 2160 samples make 45 ms of signal, nine times the
    // part that is correlated.
    const int n = 2160;
    std::vector<double> h(n), q(n);
    double hh = 0.0, hq = 0.0;
    for (int i = 0; i < n; ++i)
    {
        h[i] = toneSample(voice, i / kFs);
        q[i] = std::sin(2.0 * std::numbers::pi * 1700.0 * i / kFs) * std::exp(-i / 200.0);
        if (i < 240)
        {
            // hh is the tone's energy and hq its product with the second signal, both over the
            // first 240 samples. hq / hh is then the share of the tone contained in q, and
            // subtracting that share leaves a sum of products of zero over the same samples.
            hh += h[i] * h[i];
            hq += h[i] * q[i];
        }
    }
    double qq = 0.0;
    for (int i = 0; i < n; ++i)
    {
        q[i] -= hq / hh * h[i]; // orthogonal to the tone over the template's 5 ms
        if (i < 240)
            qq += q[i] * q[i];
    }
    // r is the correlation the captures are built to have with the tone. A clearly negative one
    // turns Invert on, and a weakly positive one must leave it alone.
    struct Case
    {
        double r;
        bool changes;
    } const cases[] = {{-0.5, true}, {0.2, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.r);
        controller->startLearn();
        std::vector<NqLearnCapture> captures = make(repeat(5, Hit{}));
        for (NqLearnCapture& k : captures)
        {
            // The signal is written from sample 240 on whole samples, so the onset must have no
            // fraction. Otherwise the template would be shifted against the tone and the
            // correlation would no longer be r.
            k.onsetFraction = 0.0f;
            std::fill(std::begin(k.samples), std::end(k.samples), 0.0f);
            // Both parts are scaled to unit energy over 240 samples and are orthogonal there, so
            // the weights r and sqrt(1 - r * r) give a mix of unit energy whose correlation is r.
            // For r = -0.5 the weights are -0.5 and about 0.866. The factor 0.3 sets the level and
            // cancels out of the correlation.
            for (int i = 0; i < n; ++i)
                k.samples[240 + i] =
                    static_cast<float>(0.3 * (c.r * h[i] / std::sqrt(hh) +
                                              std::sqrt(1.0 - c.r * c.r) * q[i] / std::sqrt(qq)));
        }
        deliver(captures);
        // The first case leaves Invert on, and the second starts from there. Clearing the calls
        // keeps the first edit out of the second count, and zero edits then also means Invert was
        // not switched back.
        handler->clear();
        ASSERT_TRUE(controller->applyLearn());
        const auto invert = edits(kInvertA);
        ASSERT_EQ(invert.size(), c.changes ? 1u : 0u);
        if (c.changes)
        {
            EXPECT_EQ(invert[0].value, 1.0);
        }
    }
}

TEST_F(LearnRun, SampleInvertWaitsForANewModelGeneration)
{
    // A sample layer's Invert cannot be decided during the apply as the tone's is. It follows the
    // polarity that a later snapshot reports for the layer.
    controller->setParamAndNotify(kSourceC, 0.0); // layer C plays samples
    controller->setParamAndNotify(1193, 1.0);     // layer D noise
    // Tells the controller that generation 5 is the current one, so that the apply has something
    // to wait past.
    meterBlock(5);
    controller->startLearn();
    deliver(make(repeat(5, Hit{})));
    ASSERT_TRUE(controller->applyLearn());
    handler->clear();
    meterBlock(5, 2, kNqUiSlotPresent, -1); // the same generation: not yet
    EXPECT_TRUE(edits(kInvertC).empty());
    // Generation 6 ends the wait even though it changes nothing. That is why generation 7, which
    // does report layer C, comes too late.
    meterBlock(6, 3, kNqUiSlotPresent, -1); // a new one, but layer D is a noise layer
    EXPECT_TRUE(edits(kInvertC).empty());
    EXPECT_TRUE(edits(1203).empty());
    // Only the first block of a new generation counts.
    meterBlock(7, 2, kNqUiSlotPresent, -1);
    EXPECT_TRUE(edits(kInvertC).empty());

    // Every apply starts a new wait, so each of the next two cases learns and applies again.
    controller->startLearn();
    deliver(make(repeat(5, Hit{})));
    ASSERT_TRUE(controller->applyLearn());
    // The polarity is -1 here as well, but without the present state it does not count.
    meterBlock(8, 2, 0, -1); // slot not present
    EXPECT_TRUE(edits(kInvertC).empty());
    controller->startLearn();
    deliver(make(repeat(5, Hit{})));
    ASSERT_TRUE(controller->applyLearn());
    meterBlock(9, 2, kNqUiSlotPresent, -1);
    const auto invert = edits(kInvertC);
    ASSERT_EQ(invert.size(), 1u);
    EXPECT_EQ(invert[0].value, 1.0);

    // A model without a template arms nothing.
    Hit silent;
    // Hits with a frequency of zero still give a model that can be applied, but its template blob
    // is empty.
    silent.hz = 0.0;
    controller->startLearn();
    deliver(make(repeat(5, silent)));
    ASSERT_TRUE(controller->applyLearn());
    EXPECT_TRUE(controller->tmplBytes.empty());
    handler->clear();
    // Layer C's Invert has been on since generation 9, so another -1 would ask for what is already
    // set. A polarity of 1 is the value that could show up as an edit if a wait were still
    // running.
    meterBlock(10, 2, kNqUiSlotPresent, 1);
    EXPECT_TRUE(edits(kInvertC).empty());
}

TEST_F(LearnRun, ForgetSendsTwoEmptyBlobs)
{
    controller->startLearn();
    deliver(make(repeat(5, Hit{})));
    ASSERT_TRUE(controller->applyLearn());
    recorder->messages.clear();
    handler->clear();
    controller->clearLearnedModel();
    ASSERT_EQ(recorder->messages.size(), 1u);
    EXPECT_EQ(recorder->messages[0].id, NqMessages::kSetModel);
    // at() throws when the key is absent, so both blobs must be in the message and be empty. With
    // [] a missing blob would pass as an empty one.
    EXPECT_TRUE(recorder->messages[0].binaries.at("fprt").empty());
    EXPECT_TRUE(recorder->messages[0].binaries.at("tmpl").empty());
    EXPECT_EQ(handler->count(Kind::SetDirty), 1);
    EXPECT_EQ(controller->learnedModel, LearnedModel{});
    // The empty blobs have already reached the processor and removed its running model, so both
    // sides have forgotten it.
    EXPECT_EQ(processor->runtimeModelForTesting(), nullptr);
    // The apply switched this on. Forgetting sends no meta message, so the flag stays as it was.
    EXPECT_TRUE(controller->meta.keepDetection) << "left as it was";
}

TEST_F(LearnRun, ReceiverDropsCapturesWithUnusableRates)
{
    controller->startLearn();
    std::vector<NqLearnCapture> captures = make(repeat(9, Hit{}));
    // NaN passes neither a "too low" nor a "too high" comparison, so a range check written in that
    // way would let it in. 999 and 1000001 are finite rates that must be refused too.
    const float rates[] = {std::numeric_limits<float>::quiet_NaN(), 999.0f, 1000001.0f,
                           std::numeric_limits<float>::infinity()};
    for (std::size_t i = 0; i < 4; ++i)
        captures[i].sampleRate = rates[i];
    // Damaged counts and pre-rolls are kept and read within bounds by the analysis.
    captures[4].sampleCount = -3;
    // 1 << 30 is 1,073,741,824, a pre-roll far longer than the capture's samples, so using it
    // unchecked as an index would read outside the array.
    captures[5].preRoll = 1 << 30;
    captures[6].levelDb = std::numeric_limits<float>::quiet_NaN();
    deliver(captures);
    controller->stopLearn();
    const nlohmann::json s = controller->learnStatusJson();
    // Of nine captures the four with bad rates are gone. The five kept are the three damaged ones
    // and the two intact ones.
    EXPECT_EQ(s["count"], 5u);
    EXPECT_TRUE(s["ok"]);
    for (const auto& p : s["points"])
        EXPECT_TRUE(p[0].is_number() && p[1].is_number() && p[4].is_number()) << p;
}
