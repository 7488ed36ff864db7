/*
 * Backs a process call with storage that is reused from block to block. The constructor allocates
 * the sample buffers and wires the channel pointers. The caller then fills inputs and adds
 * parameter changes, prepare() gathers everything into one ProcessData, and finish() must follow
 * the call to drop the changes and move the transport on. The point, queue and event lists grow by
 * raising a count inside storage sized in advance, so a full list refuses an entry instead of
 * allocating.
 */
#include "host/HostProcess.h"

#include <algorithm>

namespace nqhost
{

using namespace Steinberg;
using namespace Steinberg::Vst;

tresult PLUGIN_API ParamValueQueue::getPoint(int32 index, int32& sampleOffset, ParamValue& value)
{
    // Slots at or past count may still hold points from an earlier use, because reset() only
    // zeroes the count. The check therefore uses count and not the array size.
    if (index < 0 || index >= count)
        return kResultFalse;
    sampleOffset = points[static_cast<std::size_t>(index)].first;
    value = points[static_cast<std::size_t>(index)].second;
    return kResultOk;
}

// Points stay in order of arrival and nothing sorts them by sampleOffset, so a caller that wants
// them in time order must add them that way. On a full queue index is left untouched.
tresult PLUGIN_API ParamValueQueue::addPoint(int32 sampleOffset, ParamValue value, int32& index)
{
    if (count >= kMaxPoints)
        return kResultFalse;
    points[static_cast<std::size_t>(count)] = {sampleOffset, value};
    index = count++;
    return kResultOk;
}

bool ParameterChanges::add(ParamID id, int32 sampleOffset, ParamValue value)
{
    int32 index = 0;
    IParamValueQueue* queue = addParameterData(id, index);
    int32 point = 0;
    // A null queue means a new id found no free slot. An id that already has a queue can still
    // fail here once that queue holds kMaxPoints points.
    return queue != nullptr && queue->addPoint(sampleOffset, value, point) == kResultOk;
}

IParamValueQueue* PLUGIN_API ParameterChanges::getParameterData(int32 index)
{
    if (index < 0 || index >= count)
        return nullptr;
    return &queues[static_cast<std::size_t>(index)];
}

IParamValueQueue* PLUGIN_API ParameterChanges::addParameterData(const ParamID& id, int32& index)
{
    // One id maps to one queue: adding ids 7, 9 and 7 again to an empty list gives indexes 0, 1
    // and 0. The search comes before the capacity check so that a full list still accepts points
    // for ids it knows.
    for (int32 i = 0; i < count; ++i)
        if (queues[static_cast<std::size_t>(i)].getParameterId() == id)
        {
            index = i;
            return &queues[static_cast<std::size_t>(i)];
        }
    if (count >= kMaxQueues)
        return nullptr;
    // The slot may carry the id and points of an earlier block, since clear() only zeroes the
    // list's count. It has to be reset before it is handed out.
    queues[static_cast<std::size_t>(count)].reset(id);
    index = count++;
    return &queues[static_cast<std::size_t>(index)];
}

tresult PLUGIN_API EventList::getEvent(int32 index, Event& e)
{
    if (index < 0 || index >= count)
        return kInvalidArgument;
    e = events[static_cast<std::size_t>(index)];
    return kResultOk;
}

tresult PLUGIN_API EventList::addEvent(Event& e)
{
    if (count >= kMaxEvents)
    {
        // clear() does not touch this counter, so it adds up over blocks. Sending 4100 events in
        // one block stores 4096 and adds 4 here.
        ++dropped;
        return kResultFalse;
    }
    events[static_cast<std::size_t>(count++)] = e;
    return kResultOk;
}

ProcessBlock::ProcessBlock(std::vector<int32> inputBusChannels,
                           std::vector<int32> outputBusChannels, int32 maxSamples,
                           int32 symbolicSampleSize)
    : maxSamples_(std::max<int32>(maxSamples, 0)), numSamples_(maxSamples_),
      sampleSize(symbolicSampleSize), inChannels(std::move(inputBusChannels)),
      outChannels(std::move(outputBusChannels))
{
    // Lays the channels of all buses end to end in one list per precision, then gives each bus
    // pointers to its share. Channels {2, 1} make three buffers: bus 0 points to buffers 0 and 1,
    // bus 1 to buffer 2. A negative channel count is treated as 0.
    const auto makeBuses =
        [&](const std::vector<int32>& channels, std::vector<std::vector<float>>& f,
            std::vector<std::vector<double>>& d, std::vector<std::vector<void*>>& pointers,
            std::vector<AudioBusBuffers>& buses)
    {
        int total = 0;
        for (int32 c : channels)
            total += std::max<int32>(c, 0);
        f.assign(static_cast<std::size_t>(total),
                 std::vector<float>(static_cast<std::size_t>(maxSamples_), 0.0f));
        d.assign(static_cast<std::size_t>(total),
                 std::vector<double>(static_cast<std::size_t>(maxSamples_), 0.0));
        pointers.resize(channels.size());
        buses.resize(channels.size());
        std::size_t next = 0;
        for (std::size_t bus = 0; bus < channels.size(); ++bus)
        {
            pointers[bus].resize(static_cast<std::size_t>(std::max<int32>(channels[bus], 0)));
            for (auto& pointer : pointers[bus])
            {
                // Both precisions are allocated, but only the one matching the sample size is
                // wired. The raw pointers stay valid only while the channel vectors are not
                // resized.
                pointer = isDouble() ? static_cast<void*>(d[next].data())
                                     : static_cast<void*>(f[next].data());
                ++next;
            }
        }
    };
    makeBuses(inChannels, inFloat, inDouble, inPointers, inBuses);
    makeBuses(outChannels, outFloat, outDouble, outPointers, outBuses);
    processContext.sampleRate = 48000.0;
    // The state flags tell the plug-in which context fields it may read, so tempo and time
    // signature are set along with them.
    processContext.state =
        ProcessContext::kPlaying | ProcessContext::kTempoValid | ProcessContext::kTimeSigValid;
    processContext.tempo = 120.0;
    processContext.timeSigNumerator = 4;
    processContext.timeSigDenominator = 4;
}

namespace
{
// Gives null for a bus or channel out of range. T must match the precision the pointers were wired
// for, because the cast from void* checks nothing.
template <typename T> T* channelOf(std::vector<std::vector<void*>>& pointers, int bus, int channel)
{
    if (bus < 0 || bus >= static_cast<int>(pointers.size()) || channel < 0 ||
        channel >= static_cast<int>(pointers[static_cast<std::size_t>(bus)].size()))
        return nullptr;
    return static_cast<T*>(
        pointers[static_cast<std::size_t>(bus)][static_cast<std::size_t>(channel)]);
}
} // namespace

float* ProcessBlock::input(int bus, int channel)
{
    // The float buffers exist in a 64-bit block too, but process is not given them, so the
    // accessor answers null.
    return isDouble() ? nullptr : channelOf<float>(inPointers, bus, channel);
}
float* ProcessBlock::output(int bus, int channel)
{
    return isDouble() ? nullptr : channelOf<float>(outPointers, bus, channel);
}
double* ProcessBlock::inputDouble(int bus, int channel)
{
    return isDouble() ? channelOf<double>(inPointers, bus, channel) : nullptr;
}
double* ProcessBlock::outputDouble(int bus, int channel)
{
    return isDouble() ? channelOf<double>(outPointers, bus, channel) : nullptr;
}

void ProcessBlock::fillInputs(double value)
{
    for (auto& channel : inFloat)
        std::fill(channel.begin(), channel.end(), static_cast<float>(value));
    for (auto& channel : inDouble)
        std::fill(channel.begin(), channel.end(), value);
}

void ProcessBlock::fillOutputs(double value)
{
    for (auto& channel : outFloat)
        std::fill(channel.begin(), channel.end(), static_cast<float>(value));
    for (auto& channel : outDouble)
        std::fill(channel.begin(), channel.end(), value);
}

ProcessData& ProcessBlock::prepare()
{
    // Rewrites the bus structures on every call, since the last call may have changed their flags
    // or a test their pointers. Channel counts come from the pointer lists, which are never
    // negative in length.
    const auto fillBuses = [](std::vector<std::vector<void*>>& pointers,
                              std::vector<AudioBusBuffers>& buses, bool isDouble)
    {
        for (std::size_t bus = 0; bus < buses.size(); ++bus)
        {
            buses[bus].numChannels = static_cast<int32>(pointers[bus].size());
            buses[bus].silenceFlags = 0;
            if (isDouble)
                buses[bus].channelBuffers64 = reinterpret_cast<Sample64**>(pointers[bus].data());
            else
                buses[bus].channelBuffers32 = reinterpret_cast<Sample32**>(pointers[bus].data());
        }
    };
    fillBuses(inPointers, inBuses, isDouble());
    fillBuses(outPointers, outBuses, isDouble());
    // Events are emptied here and not in finish(), so that the caller can read them after the call
    // until the next prepare().
    events.clear();

    processData = ProcessData{};
    processData.processMode = processMode;
    processData.symbolicSampleSize = sampleSize;
    processData.numSamples = numSamples_;
    processData.numInputs = static_cast<int32>(inBuses.size());
    processData.numOutputs = static_cast<int32>(outBuses.size());
    processData.inputs = inBuses.empty() ? nullptr : inBuses.data();
    processData.outputs = outBuses.empty() ? nullptr : outBuses.data();
    processData.inputParameterChanges = &changes;
    processData.outputParameterChanges = nullptr;
    processData.inputEvents = nullptr;
    processData.outputEvents = &events;
    processData.processContext = useContext ? &processContext : nullptr;
    return processData;
}

void ProcessBlock::finish()
{
    changes.clear();
    // Uses the sample count held in processData, not numSamples_, so the transport follows what
    // prepare() or a later edit put there. Two blocks of 512 samples move both positions by 1024;
    // a block of 0 samples leaves them alone.
    if (useContext && advanceTransport && processData.numSamples > 0)
    {
        processContext.projectTimeSamples += processData.numSamples;
        processContext.continousTimeSamples += processData.numSamples;
    }
}

} // namespace nqhost
