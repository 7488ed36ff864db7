#pragma once

// Frames over a non-blocking stream socket, for both ends of the link to the browser helper:
// what is read is decoded as it comes, what is sent waits in a queue until the socket takes it.
// Neither blocks; each end decides when to call them (a run-loop timer, a GLib watch).
//
// Plain C++ and POSIX with no library behind it, so that the helper can build it without the
// plug-in.

#include "webbridge/FrameCodec.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <string>

namespace webbridge
{

// How many encoded bytes may wait for a peer that has stopped reading.
inline constexpr std::size_t kMaxQueuedBytes = 64u << 20;

// Encoded frames waiting for a socket, and how much of the first one it has taken.
class FrameSendQueue
{
  public:
    explicit FrameSendQueue(std::size_t maxBytes = kMaxQueuedBytes) : maxBytes(maxBytes) {}
    // False when the frame would take what waits past the bound (a frame alone always fits):
    // the peer keeps its end open but no longer reads, and the link is to be treated as over.
    bool Push(const Frame& frame);
    // Writes what the socket takes now. False when the socket failed: the link is over.
    bool Flush(int fd);
    bool Empty() const { return frames.empty(); }
    std::size_t Bytes() const { return queued; }
    void Clear();

  private:
    std::deque<std::string> frames;
    std::size_t offset = 0;
    std::size_t queued = 0; // encoded bytes of the frames held, the first one whole
    std::size_t maxBytes;
};

enum class ReadEnd
{
    Drained, // nothing more to read for now
    Stopped, // `onFrame` asked to stop; the reader may be gone
    Closed,  // end of stream, a socket error or a frame the decoder refuses: the link is over
};

// Reads what the socket has and hands each whole frame to `onFrame`, which returns whether to go
// on. After it says stop, neither `decoder` nor anything else of the caller's is touched.
ReadEnd ReadFrames(int fd, FrameDecoder& decoder, const std::function<bool(Frame&)>& onFrame);

} // namespace webbridge
