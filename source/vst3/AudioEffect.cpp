/*
 * Keeps the bus lists and the processing setup of an effect, and compiles to nothing when the SDK
 * brings its own class. The add methods append to the lists inherited from Component, and the
 * index given to the get methods is the order of adding. The arrangement calls look buses up
 * through the same helper, so an index out of range or a bus of another kind gives null instead of
 * a bad cast. Buses therefore have to be added before their arrangements can be set or read.
 */
#include "vst3/AudioEffect.h"

#if !PALVORO_SDK_HAS_AUDIOEFFECT

namespace Steinberg
{
namespace Vst
{

AudioEffect::AudioEffect()
{
    // These values hold until the first successful setupProcessing replaces the whole structure.
    processSetup.processMode = kRealtime;
    processSetup.symbolicSampleSize = kSample32;
    processSetup.maxSamplesPerBlock = 1024;
    processSetup.sampleRate = 44100.0;
}

template <typename Bus, typename Shape>
static Bus* addBus(BusList& list, const TChar* name, BusType busType, int32 flags, Shape shape)
{
    // The list adopts the reference the new bus is born with, so the returned pointer is borrowed
    // and must not be released by the caller.
    auto* bus = new Bus(name, busType, flags, shape);
    list.emplace_back(owned(bus));
    return bus;
}

template <typename Bus> static Bus* busAt(BusList& list, int32 index)
{
    if (index < 0 || index >= static_cast<int32>(list.size()))
        return nullptr;
    // FCast checks the object's class and gives null on a mismatch.
    return FCast<Bus>(list[static_cast<size_t>(index)].get());
}

AudioBus* AudioEffect::addAudioInput(const TChar* name, SpeakerArrangement arr, BusType busType,
                                     int32 flags)
{
    return addBus<AudioBus>(audioInputs, name, busType, flags, arr);
}

AudioBus* AudioEffect::addAudioOutput(const TChar* name, SpeakerArrangement arr, BusType busType,
                                      int32 flags)
{
    return addBus<AudioBus>(audioOutputs, name, busType, flags, arr);
}

AudioBus* AudioEffect::getAudioInput(int32 index)
{
    return busAt<AudioBus>(audioInputs, index);
}
AudioBus* AudioEffect::getAudioOutput(int32 index)
{
    return busAt<AudioBus>(audioOutputs, index);
}

EventBus* AudioEffect::addEventInput(const TChar* name, int32 channels, BusType busType,
                                     int32 flags)
{
    return addBus<EventBus>(eventInputs, name, busType, flags, channels);
}

EventBus* AudioEffect::addEventOutput(const TChar* name, int32 channels, BusType busType,
                                      int32 flags)
{
    return addBus<EventBus>(eventOutputs, name, busType, flags, channels);
}

EventBus* AudioEffect::getEventInput(int32 index)
{
    return busAt<EventBus>(eventInputs, index);
}
EventBus* AudioEffect::getEventOutput(int32 index)
{
    return busAt<EventBus>(eventOutputs, index);
}

tresult PLUGIN_API AudioEffect::setBusArrangements(SpeakerArrangement* inputs, int32 numIns,
                                                   SpeakerArrangement* outputs, int32 numOuts)
{
    if (numIns < 0 || numOuts < 0)
        return kInvalidArgument;
    // All checks come before the first change, so a refused call leaves every bus as it was. Fewer
    // arrangements than buses are accepted: with two inputs and numIns 1, the second input keeps
    // its arrangement.
    if (numIns > static_cast<int32>(audioInputs.size()) ||
        numOuts > static_cast<int32>(audioOutputs.size()))
        return kResultFalse;
    if ((numIns > 0 && inputs == nullptr) || (numOuts > 0 && outputs == nullptr))
        return kInvalidArgument;
    for (int32 i = 0; i < numIns; ++i)
        if (AudioBus* bus = getAudioInput(i))
            bus->setArrangement(inputs[i]);
    for (int32 i = 0; i < numOuts; ++i)
        if (AudioBus* bus = getAudioOutput(i))
            bus->setArrangement(outputs[i]);
    return kResultTrue;
}

tresult PLUGIN_API AudioEffect::getBusArrangement(BusDirection dir, int32 index,
                                                  SpeakerArrangement& arr)
{
    // The list is looked up by direction, and a missing list is treated like a bad index; arr is
    // written only on success.
    BusList* list = getBusList(kAudio, dir);
    if (list == nullptr || index < 0 || index >= static_cast<int32>(list->size()))
        return kInvalidArgument;
    if (AudioBus* bus = busAt<AudioBus>(*list, index))
    {
        arr = bus->getArrangement();
        return kResultTrue;
    }
    return kResultFalse;
}

tresult PLUGIN_API AudioEffect::canProcessSampleSize(int32 symbolicSampleSize)
{
    return symbolicSampleSize == kSample32 ? kResultTrue : kResultFalse;
}

tresult PLUGIN_API AudioEffect::setupProcessing(ProcessSetup& newSetup)
{
    // Asks the virtual method, so a subclass that also accepts 64-bit samples there need not
    // override this one. On refusal the earlier setup stays in force.
    if (canProcessSampleSize(newSetup.symbolicSampleSize) != kResultTrue)
        return kResultFalse;
    processSetup = newSetup;
    return kResultOk;
}

} // namespace Vst
} // namespace Steinberg

#endif
