// What a host hands to IAudioProcessor::process: audio buffers (32 or 64 bit), input parameter
// changes, an output event list and a process context. Everything is allocated up front, so
// that a process call through these objects allocates nothing on the audio thread.
#pragma once

#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstevents.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "pluginterfaces/vst/ivstprocesscontext.h"

#include <array>
#include <cstdint>
#include <vector>

namespace nqhost
{

// The objects below live inside a ProcessBlock; the plug-in may not keep them past process,
// so their reference counts are not used.
#define NQHOST_UNCOUNTED_FUNKNOWN(Interface)                                                       \
    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override   \
    {                                                                                              \
        if (Steinberg::FUnknownPrivate::iidEqual(iid, Interface::iid) ||                           \
            Steinberg::FUnknownPrivate::iidEqual(iid, Steinberg::FUnknown::iid))                   \
        {                                                                                          \
            *obj = this;                                                                           \
            return Steinberg::kResultOk;                                                           \
        }                                                                                          \
        *obj = nullptr;                                                                            \
        return Steinberg::kNoInterface;                                                            \
    }                                                                                              \
    Steinberg::uint32 PLUGIN_API addRef() override                                                 \
    {                                                                                              \
        return 1;                                                                                  \
    }                                                                                              \
    Steinberg::uint32 PLUGIN_API release() override                                                \
    {                                                                                              \
        return 1;                                                                                  \
    }

class ParamValueQueue : public Steinberg::Vst::IParamValueQueue
{
  public:
    static constexpr int kMaxPoints = 64;

    void reset(Steinberg::Vst::ParamID id)
    {
        paramId = id;
        count = 0;
    }

    Steinberg::Vst::ParamID PLUGIN_API getParameterId() override { return paramId; }
    Steinberg::int32 PLUGIN_API getPointCount() override { return count; }
    Steinberg::tresult PLUGIN_API getPoint(Steinberg::int32 index, Steinberg::int32& sampleOffset,
                                           Steinberg::Vst::ParamValue& value) override;
    Steinberg::tresult PLUGIN_API addPoint(Steinberg::int32 sampleOffset,
                                           Steinberg::Vst::ParamValue value,
                                           Steinberg::int32& index) override;
    NQHOST_UNCOUNTED_FUNKNOWN(Steinberg::Vst::IParamValueQueue)

  private:
    Steinberg::Vst::ParamID paramId = 0;
    Steinberg::int32 count = 0;
    std::array<std::pair<Steinberg::int32, Steinberg::Vst::ParamValue>, kMaxPoints> points{};
};

class ParameterChanges : public Steinberg::Vst::IParameterChanges
{
  public:
    static constexpr int kMaxQueues = 512;

    // Appends a point to the queue of `id` (a new queue when it has none). False when full.
    bool add(Steinberg::Vst::ParamID id, Steinberg::int32 sampleOffset,
             Steinberg::Vst::ParamValue value);
    void clear() { count = 0; }

    Steinberg::int32 PLUGIN_API getParameterCount() override { return count; }
    Steinberg::Vst::IParamValueQueue* PLUGIN_API getParameterData(Steinberg::int32 index) override;
    Steinberg::Vst::IParamValueQueue* PLUGIN_API addParameterData(const Steinberg::Vst::ParamID& id,
                                                                  Steinberg::int32& index) override;
    NQHOST_UNCOUNTED_FUNKNOWN(Steinberg::Vst::IParameterChanges)

  private:
    Steinberg::int32 count = 0;
    // On the heap: a block lives on test stacks and audio threads.
    std::vector<ParamValueQueue> queues = std::vector<ParamValueQueue>(kMaxQueues);
};

class EventList : public Steinberg::Vst::IEventList
{
  public:
    static constexpr int kMaxEvents = 4096;

    void clear() { count = 0; }
    Steinberg::int32 size() const { return count; }
    const Steinberg::Vst::Event& at(Steinberg::int32 index) const
    {
        return events[static_cast<std::size_t>(index)];
    }
    // Events the list refused because it was full.
    Steinberg::int32 dropped = 0;

    Steinberg::int32 PLUGIN_API getEventCount() override { return count; }
    Steinberg::tresult PLUGIN_API getEvent(Steinberg::int32 index,
                                           Steinberg::Vst::Event& e) override;
    Steinberg::tresult PLUGIN_API addEvent(Steinberg::Vst::Event& e) override;
    NQHOST_UNCOUNTED_FUNKNOWN(Steinberg::Vst::IEventList)

  private:
    Steinberg::int32 count = 0;
    std::vector<Steinberg::Vst::Event> events = std::vector<Steinberg::Vst::Event>(kMaxEvents);
};

// One process call's data. Construct with the channel count of every input and output bus;
// fill inputs, add parameter changes, then hand it to Plugin::process. After the call the
// outputs and outputEvents() hold what the plug-in produced; the input changes are cleared.
class ProcessBlock
{
  public:
    ProcessBlock(std::vector<Steinberg::int32> inputBusChannels = {2},
                 std::vector<Steinberg::int32> outputBusChannels = {2},
                 Steinberg::int32 maxSamples = 4096,
                 Steinberg::int32 symbolicSampleSize = Steinberg::Vst::kSample32);

    Steinberg::int32 maxSamples() const { return maxSamples_; }
    Steinberg::int32 numSamples() const { return numSamples_; }
    void setNumSamples(Steinberg::int32 n) { numSamples_ = n; }
    bool isDouble() const { return sampleSize == Steinberg::Vst::kSample64; }

    // Channel buffers of maxSamples() samples; use the ones of the block's sample size.
    float* input(int bus, int channel);
    float* output(int bus, int channel);
    double* inputDouble(int bus, int channel);
    double* outputDouble(int bus, int channel);
    int inputBuses() const { return static_cast<int>(inChannels.size()); }
    int outputBuses() const { return static_cast<int>(outChannels.size()); }
    int inputChannels(int bus) const { return inChannels[static_cast<std::size_t>(bus)]; }
    int outputChannels(int bus) const { return outChannels[static_cast<std::size_t>(bus)]; }

    // Every sample of every input channel (both precisions).
    void fillInputs(double value);
    // Every output sample set to `value`, to see what process wrote.
    void fillOutputs(double value);

    ParameterChanges& inputChanges() { return changes; }
    EventList& outputEvents() { return events; }
    Steinberg::Vst::ProcessContext& context() { return processContext; }
    // Whether process sees the context (default yes); the transport then advances by
    // numSamples after each call.
    bool useContext = true;
    bool advanceTransport = true;
    Steinberg::int32 processMode = Steinberg::Vst::kRealtime;

    // Points every ProcessData field at this block's objects and returns it; a test may then
    // spoil fields (null buffers, zero buses) before Plugin::processRaw.
    Steinberg::Vst::ProcessData& prepare();
    // Called by Plugin after process: clears the input changes, advances the transport.
    void finish();

  private:
    friend class Plugin;
    ParameterChanges changes;
    EventList events;
    Steinberg::Vst::ProcessContext processContext{};
    Steinberg::Vst::ProcessData processData{};

    Steinberg::int32 maxSamples_;
    Steinberg::int32 numSamples_;
    Steinberg::int32 sampleSize;
    std::vector<Steinberg::int32> inChannels, outChannels;
    std::vector<std::vector<float>> inFloat, outFloat;
    std::vector<std::vector<double>> inDouble, outDouble;
    std::vector<std::vector<void*>> inPointers, outPointers;
    std::vector<Steinberg::Vst::AudioBusBuffers> inBuses, outBuses;
};

} // namespace nqhost
