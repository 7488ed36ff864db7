// A processor and a controller made in-process and wired as a host wires them, with the test
// host's context and recording component handler, the controller's messages passing a recorder
// on their way to the processor. For behaviour that crosses C++ calls on the controller object,
// which the loaded bundle does not offer.
#pragma once

#include "host/TestHost.h"
#include "plugin/PalvoroNQController.h"
#include "plugin/PalvoroNQProcessor.h"

#include "pluginterfaces/vst/ivstmessage.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace inproc
{

using Bytes = std::vector<std::uint8_t>;

// Every attribute name any of the controller's messages carries, so that one carrying another's
// attribute shows.
inline constexpr const char* kIntNames[] = {"open", "on"};
inline constexpr const char* kBinaryNames[] = {"json", "meta", "fprt", "tmpl"};

// One message as it passed, with what the host's handler had seen when it came.
struct SeenMessage
{
    std::string id;
    std::map<std::string, std::int64_t> ints;
    std::map<std::string, Bytes> binaries;
    std::size_t handlerCallsBefore = 0;
    int dirtyBefore = 0; // the dirty marks among those calls

    // A binary attribute, empty where the message had none.
    Bytes binary(const std::string& name) const
    {
        const auto it = binaries.find(name);
        return it == binaries.end() ? Bytes{} : it->second;
    }
    std::string text(const std::string& name) const
    {
        const Bytes bytes = binary(name);
        return std::string(bytes.begin(), bytes.end());
    }
};

// Stands between the controller and the processor: records every message, then hands it on.
class MessageRecorder : public Steinberg::Vst::IConnectionPoint
{
  public:
    MessageRecorder(Steinberg::Vst::IConnectionPoint* target, nqhost::ComponentHandler* handler)
        : target(target), handler(handler)
    {
        FUNKNOWN_CTOR
    }
    virtual ~MessageRecorder(){FUNKNOWN_DTOR}

    Steinberg::tresult PLUGIN_API connect(Steinberg::Vst::IConnectionPoint*) override
    {
        return Steinberg::kResultOk;
    }
    Steinberg::tresult PLUGIN_API disconnect(Steinberg::Vst::IConnectionPoint*) override
    {
        return Steinberg::kResultOk;
    }
    Steinberg::tresult PLUGIN_API notify(Steinberg::Vst::IMessage* message) override
    {
        SeenMessage seen;
        seen.id = message->getMessageID() ? message->getMessageID() : "";
        if (Steinberg::Vst::IAttributeList* attributes = message->getAttributes())
        {
            for (const char* name : kIntNames)
                if (Steinberg::int64 value = 0;
                    attributes->getInt(name, value) == Steinberg::kResultOk)
                    seen.ints[name] = value;
            for (const char* name : kBinaryNames)
            {
                const void* data = nullptr;
                Steinberg::uint32 size = 0;
                if (attributes->getBinary(name, data, size) == Steinberg::kResultOk)
                {
                    const auto* bytes = static_cast<const std::uint8_t*>(data);
                    seen.binaries[name] = size ? Bytes(bytes, bytes + size) : Bytes{};
                }
            }
        }
        if (handler)
        {
            seen.handlerCallsBefore = handler->calls().size();
            seen.dirtyBefore = handler->count(nqhost::ComponentHandler::Kind::SetDirty);
        }
        messages.push_back(std::move(seen));
        return target ? target->notify(message) : Steinberg::kResultOk;
    }

    std::vector<SeenMessage> messages;

    DECLARE_FUNKNOWN_METHODS

  private:
    Steinberg::IPtr<Steinberg::Vst::IConnectionPoint> target;
    Steinberg::IPtr<nqhost::ComponentHandler> handler;
};

IMPLEMENT_FUNKNOWN_METHODS(MessageRecorder, Steinberg::Vst::IConnectionPoint,
                           Steinberg::Vst::IConnectionPoint::iid)

struct PairOptions
{
    bool hostContext = true; // without one the controller gets no message objects
    bool connect = true;
    bool componentHandler = true;
    // The processor's state read into the controller, as a host does after creating them.
    bool readProcessorState = false;
    bool activate = false;    // set up for 64-sample blocks at 48 kHz and active
    bool clearHandler = true; // forget the handler calls the wiring itself caused
};

class PluginPair
{
  public:
    explicit PluginPair(PairOptions options = {}) : activated(options.activate)
    {
        using Steinberg::kResultOk;
        host = Steinberg::owned(new nqhost::HostContext(nullptr));
        handler = Steinberg::owned(new nqhost::ComponentHandler());
        processor = Steinberg::owned(new PalvoroNQ::PalvoroNQProcessor());
        controller = Steinberg::owned(new PalvoroNQ::PalvoroNQController());
        Steinberg::FUnknown* context = options.hostContext ? host.get() : nullptr;
        EXPECT_EQ(processor->initialize(host.get()), kResultOk);
        EXPECT_EQ(controller->initialize(context), kResultOk);
        if (options.componentHandler)
            controller->setComponentHandler(handler.get());
        recorder = Steinberg::owned(new MessageRecorder(processor.get(), handler.get()));
        if (options.connect)
        {
            EXPECT_EQ(controller->connect(recorder.get()), kResultOk);
            EXPECT_EQ(processor->connect(controller.get()), kResultOk);
        }
        if (options.readProcessorState)
        {
            auto state = nqhost::MemoryStream::create();
            EXPECT_EQ(processor->getState(state.get()), kResultOk);
            state->rewind();
            EXPECT_EQ(controller->setComponentState(state.get()), kResultOk);
        }
        if (options.activate)
        {
            Steinberg::Vst::ProcessSetup setup{Steinberg::Vst::kRealtime, Steinberg::Vst::kSample32,
                                               64, 48000.0};
            EXPECT_EQ(processor->setupProcessing(setup), kResultOk);
            EXPECT_EQ(processor->setActive(true), kResultOk);
        }
        if (options.clearHandler)
            handler->clear();
    }

    ~PluginPair()
    {
        if (activated)
            processor->setActive(false);
        controller->disconnect(recorder.get());
        processor->disconnect(controller.get());
        controller->setComponentHandler(nullptr);
        controller->terminate();
        processor->terminate();
    }

    PluginPair(const PluginPair&) = delete;
    PluginPair& operator=(const PluginPair&) = delete;

    void clearRecords()
    {
        handler->clear();
        recorder->messages.clear();
    }

    Steinberg::IPtr<nqhost::HostContext> host;
    Steinberg::IPtr<nqhost::ComponentHandler> handler;
    Steinberg::IPtr<PalvoroNQ::PalvoroNQProcessor> processor;
    Steinberg::IPtr<PalvoroNQ::PalvoroNQController> controller;
    Steinberg::IPtr<MessageRecorder> recorder;

  private:
    bool activated;
};

} // namespace inproc
