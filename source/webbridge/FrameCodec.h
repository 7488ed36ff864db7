#pragma once

// The frames between the plug-in and its browser helper program: a 4-byte little-endian length
// (of what follows), a type byte, and a body. Bodies are UTF-8 texts, with a 4-byte id in front
// for evaluations and results, two int32 for sizes, one byte for flags and an IEEE double for
// the scale. Both programs use this one codec. A frame the decoder does not accept (too long,
// an unknown type, a body of the wrong shape, text that is not UTF-8, or a stream that ends
// inside a frame) ends the link.
//
// Plain C++ with no library behind it, so that the helper can build it without the plug-in.

#include <cstddef>
#include <cstdint>
#include <string>

namespace webbridge
{

enum class FrameType : std::uint8_t
{
    // Plug-in to browser.
    InitScript = 1,   // text: run at the start of every later document
    Navigate = 2,     // text: an address (the plug-in sends paths as file: addresses)
    Evaluate = 3,     // id, text: a script; id 0 wants no result
    Echo = 4,         // text: posted back to the page as a message event
    Title = 5,        // text
    Size = 6,         // width, height
    Visible = 7,      // flag
    Scale = 8,        // number: the page's zoom (logical pixels)
                      // Browser to plug-in.
    Ready = 64,       // empty: the page may be bound and loaded
    PageMessage = 65, // text: one message the page posted
    Result = 66,      // id, flag (1: the script succeeded), text: the result as JSON
};

struct Frame
{
    FrameType type = FrameType::Ready;
    std::string text;
    std::uint32_t id = 0;
    std::int32_t width = 0, height = 0;
    bool flag = false;
    double number = 0.0;

    bool operator==(const Frame&) const = default;
};

// Frames above this length are refused (samples dropped on the page arrive as base64 text).
inline constexpr std::uint32_t kMaxFrameLength = 256u * 1024u * 1024u;

bool IsValidUtf8(const char* data, std::size_t size);

// The bytes of one frame. Writes whatever it is given; the reader refuses what it would not
// accept (an oversized or non-UTF-8 text).
std::string EncodeFrame(const Frame& frame);

// Collects received bytes and takes whole frames out of them.
class FrameDecoder
{
  public:
    enum class Status
    {
        Frame,    // `out` holds the next frame
        NeedMore, // no whole frame yet
        Error,    // the stream is broken; the link must end
    };

    explicit FrameDecoder(std::uint32_t maxLength = kMaxFrameLength) : maxLength(maxLength) {}

    void Append(const char* data, std::size_t size);
    Status Next(Frame& out);
    // Bytes of an unfinished frame are waiting (at the end of the stream: a cut frame).
    bool HasPartial() const { return buffer.size() > offset; }
    bool Failed() const { return failed; }
    // The memory the buffer holds (after a large frame it is given back once it is consumed).
    std::size_t Reserved() const { return buffer.capacity(); }

  private:
    std::string buffer;
    std::size_t offset = 0;
    std::uint32_t maxLength;
    bool failed = false;
};

} // namespace webbridge
