// A memory IBStream for state tests, with modes that imitate hosts' imperfect streams.
#pragma once

#include "base/source/fobject.h"
#include "pluginterfaces/base/ibstream.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace nqhost
{

class MemoryStream : public Steinberg::IBStream
{
  public:
    static Steinberg::IPtr<MemoryStream> create(std::vector<std::uint8_t> bytes = {});

    // Writes: a short-write limit accepts only that many bytes in total (the rest of a write is
    // dropped and the reported count is short, the result still kResultOk); failing writes
    // return kResultFalse and write nothing.
    void setWriteLimit(std::size_t totalBytes) { writeLimit = totalBytes; }
    void setFailWrites(bool fail) { failWrites = fail; }
    // Reads: at most `bytes` per call (a host that hands out small pieces); failing reads
    // return kResultFalse and read nothing.
    void setReadPieceLimit(std::int32_t bytes) { readPieceLimit = bytes; }
    void setFailReads(bool fail) { failReads = fail; }

    const std::vector<std::uint8_t>& bytes() const { return data; }
    void setBytes(std::vector<std::uint8_t> bytes)
    {
        data = std::move(bytes);
        position = 0;
    }
    void rewind() { position = 0; }
    std::int64_t tellPosition() const { return static_cast<std::int64_t>(position); }
    // Calls of read and write, for tests of how a reader walks a stream.
    int readCalls = 0;
    int writeCalls = 0;

    Steinberg::tresult PLUGIN_API read(void* buffer, Steinberg::int32 numBytes,
                                       Steinberg::int32* numBytesRead) override;
    Steinberg::tresult PLUGIN_API write(void* buffer, Steinberg::int32 numBytes,
                                        Steinberg::int32* numBytesWritten) override;
    Steinberg::tresult PLUGIN_API seek(Steinberg::int64 pos, Steinberg::int32 mode,
                                       Steinberg::int64* result) override;
    Steinberg::tresult PLUGIN_API tell(Steinberg::int64* pos) override;

    DECLARE_FUNKNOWN_METHODS

  protected:
    MemoryStream();
    virtual ~MemoryStream() = default;

  private:
    std::vector<std::uint8_t> data;
    std::size_t position = 0;
    std::size_t writeLimit = std::numeric_limits<std::size_t>::max();
    bool failWrites = false;
    bool failReads = false;
    std::int32_t readPieceLimit = std::numeric_limits<std::int32_t>::max();
};

} // namespace nqhost
