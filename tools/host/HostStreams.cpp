/*
 * Keeps a byte vector and one position shared by reads, writes and seeks. Each transfer moves the
 * position by the bytes really copied, which the limits may make fewer than requested, so callers
 * must look at the reported count as well as the result.
 */
#include "host/HostStreams.h"

#include <algorithm>
#include <cstring>

namespace nqhost
{

using namespace Steinberg;

MemoryStream::MemoryStream()
{
    FUNKNOWN_CTOR;
}

IPtr<MemoryStream> MemoryStream::create(std::vector<std::uint8_t> bytes)
{
    // The object starts with one reference, and owned() takes that one over without adding
    // another.
    IPtr<MemoryStream> stream = owned(new MemoryStream());
    stream->setBytes(std::move(bytes));
    return stream;
}

IMPLEMENT_FUNKNOWN_METHODS(MemoryStream, IBStream, IBStream::iid)

tresult PLUGIN_API MemoryStream::read(void* buffer, int32 numBytes, int32* numBytesRead)
{
    ++readCalls;
    // Zeroed before the checks so that a failing call also reports 0 bytes.
    if (numBytesRead != nullptr)
        *numBytesRead = 0;
    if (failReads || numBytes < 0 || (buffer == nullptr && numBytes > 0))
        return kResultFalse;
    // A seek may leave the position past the end, where the unsigned subtraction would wrap, so
    // that case counts as nothing available. With 10 bytes and position 8, a read of 4 copies 2;
    // at the end it copies 0 and still returns kResultOk.
    const std::size_t available = data.size() > position ? data.size() - position : 0;
    const std::size_t count = std::min<std::size_t>(
        {available, static_cast<std::size_t>(numBytes), static_cast<std::size_t>(readPieceLimit)});
    if (count > 0)
        std::memcpy(buffer, data.data() + position, count);
    position += count;
    if (numBytesRead != nullptr)
        *numBytesRead = static_cast<int32>(count);
    return kResultOk;
}

tresult PLUGIN_API MemoryStream::write(void* buffer, int32 numBytes, int32* numBytesWritten)
{
    ++writeCalls;
    if (numBytesWritten != nullptr)
        *numBytesWritten = 0;
    if (failWrites || numBytes < 0 || (buffer == nullptr && numBytes > 0))
        return kResultFalse;
    // The limit is compared with the position: with limit 10 and position 8, a write of 4 stores
    // 2.
    const std::size_t room = writeLimit > position ? writeLimit - position : 0;
    const std::size_t count = std::min<std::size_t>(room, static_cast<std::size_t>(numBytes));
    if (position + count > data.size())
        data.resize(position + count);
    if (count > 0)
        std::memcpy(data.data() + position, buffer, count);
    position += count;
    if (numBytesWritten != nullptr)
        *numBytesWritten = static_cast<int32>(count);
    return kResultOk;
}

tresult PLUGIN_API MemoryStream::seek(int64 pos, int32 mode, int64* result)
{
    int64 base = 0;
    if (mode == kIBSeekCur)
        base = static_cast<int64>(position);
    else if (mode == kIBSeekEnd)
        base = static_cast<int64>(data.size());
    else if (mode != kIBSeekSet)
        return kInvalidArgument;
    // Seeking -4 from the end of 10 bytes gives 6. A negative target fails and leaves both
    // position and result unchanged.
    const int64 target = base + pos;
    if (target < 0)
        return kResultFalse;
    position = static_cast<std::size_t>(target);
    if (result != nullptr)
        *result = target;
    return kResultOk;
}

tresult PLUGIN_API MemoryStream::tell(int64* pos)
{
    if (pos == nullptr)
        return kInvalidArgument;
    *pos = static_cast<int64>(position);
    return kResultOk;
}

} // namespace nqhost
