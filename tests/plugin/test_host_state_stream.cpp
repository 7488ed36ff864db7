// Both halves read a state stream the same way, before any parsing: whole, in pieces of 16 KiB,
// at most 1024 of them (16 MiB), stopping at the first short, empty or failed read. Through the
// loaded bundle, with the host streams that imitate hosts' imperfect ones.
#include "host/TestHost.h"
#include "model/ParamIds.h"
#include "core/StateContainer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace Steinberg;
using namespace PalvoroNQ;

namespace
{

using Bytes = std::vector<std::uint8_t>;

const StateChunk* chunkIn(const std::vector<StateChunk>& chunks, std::uint32_t id)
{
    return findStateChunk(chunks, id);
}

} // namespace

TEST(StateStream, ProcessorAndControllerReadTheSameBytesOfAStream)
{
    nqhost::Module module;
    ASSERT_TRUE(module.ok()) << module.error();
    nqhost::Plugin plugin(module);
    ASSERT_TRUE(plugin.ok()) << plugin.error();

    // Bypass first, then a kit text of more than two pieces, then, for the long stream, a chunk
    // that only ends beyond 16 MiB.
    const std::string kitText = "{\"layers\":[],\"pad\":\"" + std::string(40000, 'x') + "\"}";
    const std::vector<StateChunk> head = {
        makeIdValueChunk(kChunkParams, 1, {{ParamIds::kBypass, 1.0f}}),
        {kChunkKit, 1, Bytes(kitText.begin(), kitText.end())}};
    std::vector<StateChunk> longer = head;
    longer.push_back({fourCharCode("JUNK"), 1, Bytes(17u << 20, 0)});
    const Bytes blob = writeStateContainer(kProcessorStateMagic, 1, head);
    const Bytes longBlob = writeStateContainer(kProcessorStateMagic, 1, longer);

    struct Case
    {
        const char* name;
        const Bytes& bytes;
        std::int32_t pieceLimit; // 0: none
        int reads;               // read calls until the reader stops
        bool kitKept;
    };
    const Case cases[] = {
        {"pieces of 16 KiB until the short one", blob, 0, static_cast<int>(blob.size() / 16384 + 1),
         true},
        {"a host that hands out 100 bytes a read: the first short read ends it", blob, 100, 1,
         false},
        {"a stream longer than 16 MiB: 1024 reads, the chunk cut there dropped", longBlob, 0, 1024,
         true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto stream = [&]()
        {
            auto s = nqhost::MemoryStream::create(c.bytes);
            if (c.pieceLimit > 0)
                s->setReadPieceLimit(c.pieceLimit);
            return s;
        };
        auto forProcessor = stream();
        ASSERT_EQ(plugin.component()->setState(forProcessor.get()), kResultOk);
        EXPECT_EQ(forProcessor->readCalls, c.reads);
        std::uint32_t version = 0;
        std::vector<StateChunk> saved;
        ASSERT_TRUE(readStateContainer(plugin.saveProcessorState()->bytes(), kProcessorStateMagic,
                                       version, saved));
        const StateChunk* kit = chunkIn(saved, kChunkKit);
        EXPECT_EQ(kit != nullptr, c.kitKept);
        if (kit != nullptr)
        {
            EXPECT_EQ(std::string(kit->bytes.begin(), kit->bytes.end()), kitText);
        }
        const StateChunk* params = chunkIn(saved, kChunkParams);
        ASSERT_NE(params, nullptr);
        std::vector<IdValuePair> pairs;
        ASSERT_TRUE(readIdValueChunk(*params, pairs));
        for (const IdValuePair& p : pairs)
        {
            if (p.id == ParamIds::kBypass)
            {
                EXPECT_EQ(p.value, 1.0f);
            }
        }

        plugin.controller()->setParamNormalized(ParamIds::kBypass, 0.0);
        auto forController = stream();
        ASSERT_EQ(plugin.controller()->setComponentState(forController.get()), kResultOk);
        EXPECT_EQ(forController->readCalls, c.reads);
        EXPECT_EQ(plugin.controller()->getParamNormalized(ParamIds::kBypass), 1.0);
    }

    // The controller's own blob likewise: its selected layer stands after 20,000 bytes of a
    // chunk it does not know.
    const auto selectedLayer = [&]()
    {
        std::uint32_t version = 0;
        std::vector<StateChunk> saved;
        EXPECT_TRUE(readStateContainer(plugin.saveControllerState()->bytes(), kControllerStateMagic,
                                       version, saved));
        std::int32_t layer = -1;
        if (const StateChunk* view = chunkIn(saved, kChunkView))
            StateReader(view->bytes).getI32(layer);
        return layer;
    };
    StateWriter view;
    view.putU32(3);
    const Bytes own = writeStateContainer(
        kControllerStateMagic, 1,
        {{fourCharCode("JUNK"), 1, Bytes(20000, 0)}, {kChunkView, 1, view.bytes()}});
    auto cut = nqhost::MemoryStream::create(own);
    cut->setReadPieceLimit(100);
    ASSERT_EQ(plugin.controller()->setState(cut.get()), kResultOk);
    EXPECT_EQ(cut->readCalls, 1);
    EXPECT_EQ(selectedLayer(), 0);
    auto whole = nqhost::MemoryStream::create(own);
    ASSERT_EQ(plugin.controller()->setState(whole.get()), kResultOk);
    EXPECT_EQ(whole->readCalls, 2);
    EXPECT_EQ(selectedLayer(), 3);
}
