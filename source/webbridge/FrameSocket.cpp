/*
 * Moves encoded frames through a socket without waiting, in both directions. Push encodes a frame
 * and queues it; Flush sends from the front of the queue and keeps in `offset` how far a partly
 * sent frame has got, so a later call resumes in mid-frame. ReadFrames feeds received bytes to the
 * caller's decoder, which must be the same one from call to call, since a frame may arrive in
 * pieces.
 */
#include "webbridge/FrameSocket.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace webbridge
{

bool FrameSendQueue::Push(const Frame& frame)
{
    std::string bytes = EncodeFrame(frame);
    // `queued` can exceed `maxBytes` after one oversized frame entered an empty queue; the min
    // then makes the room 0 instead of letting the unsigned subtraction wrap. With a bound of 100
    // and 90 queued, 10 bytes fit and 11 are refused.
    if (!frames.empty() && bytes.size() > maxBytes - std::min(queued, maxBytes))
        return false;
    queued += bytes.size();
    frames.push_back(std::move(bytes));
    return true;
}

bool FrameSendQueue::Flush(int fd)
{
    while (!frames.empty())
    {
        const std::string& head = frames.front();
        // MSG_NOSIGNAL turns a closed peer into an error return; a SIGPIPE could end the whole
        // process.
        const ssize_t n =
            ::send(fd, head.data() + offset, head.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
        {
            offset += static_cast<std::size_t>(n);
            if (offset == head.size())
            {
                // `head` refers into the deque, so its size is read before pop_front destroys it.
                queued -= head.size();
                frames.pop_front();
                offset = 0;
            }
        }
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        else
            return false;
    }
    return true;
}

void FrameSendQueue::Clear()
{
    frames.clear();
    offset = 0;
    queued = 0;
}

ReadEnd ReadFrames(int fd, FrameDecoder& decoder, const std::function<bool(Frame&)>& onFrame)
{
    char buffer[65536];
    for (;;)
    {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
        {
            decoder.Append(buffer, static_cast<std::size_t>(n));
            Frame frame;
            FrameDecoder::Status status;
            while ((status = decoder.Next(frame)) == FrameDecoder::Status::Frame)
                if (!onFrame(frame))
                    return ReadEnd::Stopped;
            if (status == FrameDecoder::Status::Error)
                return ReadEnd::Closed;
        }
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return ReadEnd::Drained;
        else
            return ReadEnd::Closed;
    }
}

} // namespace webbridge
