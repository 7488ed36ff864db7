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

// Encoded frames waiting for a socket, and how much of the first one it has taken.
class FrameSendQueue
{
  public:
    void Push(const Frame& frame) { frames.push_back(EncodeFrame(frame)); }
    // Writes what the socket takes now. False when the socket failed: the link is over.
    bool Flush(int fd);
    bool Empty() const { return frames.empty(); }
    void Clear();

  private:
    std::deque<std::string> frames;
    std::size_t offset = 0;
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
