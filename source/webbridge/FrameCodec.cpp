/*
 * Turns Frame values into length-prefixed bytes and back. EncodeFrame builds the body first,
 * because the length in front depends on it; on the other side Append collects bytes in whatever
 * pieces they arrive and Next takes out one frame per call, advancing offset instead of erasing.
 * The first bad frame sets failed, and every later Next then answers Error. The switches of both
 * directions, hasText and knownType must agree, so a new frame type touches all of them.
 */
#include "webbridge/FrameCodec.h"

#include <cstring>

namespace webbridge
{

namespace
{

// What the decoder's buffer may keep between frames.
constexpr std::size_t kKeptBufferBytes = 1u << 20;

void putU32(std::string& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint32_t getU32(const unsigned char* p)
{
    // Each byte is widened before its shift, since a plain int would overflow when p[3] is 0x80 or
    // more.
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

bool hasText(FrameType t)
{
    switch (t)
    {
    case FrameType::InitScript:
    case FrameType::Navigate:
    case FrameType::Evaluate:
    case FrameType::Echo:
    case FrameType::Title:
    case FrameType::PageMessage:
    case FrameType::Result:
        return true;
    default:
        return false;
    }
}

bool knownType(std::uint8_t t)
{
    // Mirrors the two number ranges of FrameType; a type outside them is refused even if the enum
    // lists it.
    return (t >= 1 && t <= 8) || (t >= 64 && t <= 66);
}

} // namespace

bool IsValidUtf8(const char* data, std::size_t size)
{
    const auto* s = reinterpret_cast<const unsigned char*>(data);
    std::size_t i = 0;
    while (i < size)
    {
        const unsigned char c = s[i];
        if (c < 0x80)
        {
            ++i;
            continue;
        }
        // n counts the continuation bytes and cp gathers the payload bits. For E2 82 AC, n is 2
        // and cp goes 0x2, 0x82, 0x20AC.
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if ((c & 0xe0) == 0xc0)
            n = 1, cp = c & 0x1f;
        else if ((c & 0xf0) == 0xe0)
            n = 2, cp = c & 0x0f;
        else if ((c & 0xf8) == 0xf0)
            n = 3, cp = c & 0x07;
        else
            return false;
        // The lead byte and its n followers must fit in what is left, so a text cut inside a
        // character is invalid.
        if (size - i <= n)
            return false;
        for (std::size_t k = 1; k <= n; ++k)
        {
            if ((s[i + k] & 0xc0) != 0x80)
                return false;
            cp = cp << 6 | (s[i + k] & 0x3f);
        }
        // Overlong forms, surrogates and values beyond Unicode.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
            (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
            return false;
        i += n + 1;
    }
    return true;
}

std::string EncodeFrame(const Frame& f)
{
    std::string body;
    body.push_back(static_cast<char>(f.type));
    switch (f.type)
    {
    case FrameType::Evaluate:
        putU32(body, f.id);
        break;
    case FrameType::Result:
        putU32(body, f.id);
        body.push_back(f.flag ? 1 : 0);
        break;
    case FrameType::Size:
        putU32(body, static_cast<std::uint32_t>(f.width));
        putU32(body, static_cast<std::uint32_t>(f.height));
        break;
    case FrameType::Visible:
        body.push_back(f.flag ? 1 : 0);
        break;
    case FrameType::Scale:
    {
        // The double travels as its bit pattern, low half first; Next joins the halves in the same
        // order.
        std::uint64_t bits = 0;
        std::memcpy(&bits, &f.number, sizeof bits);
        putU32(body, static_cast<std::uint32_t>(bits));
        putU32(body, static_cast<std::uint32_t>(bits >> 32));
        break;
    }
    default:
        break;
    }
    if (hasText(f.type))
        body += f.text;
    std::string out;
    out.reserve(body.size() + 4);
    // The length counts the type byte and the body but not itself: an Evaluate with id 7 and text
    // "ab" has length 1 + 4 + 2 = 7 and takes 11 bytes.
    putU32(out, static_cast<std::uint32_t>(body.size()));
    out += body;
    return out;
}

void FrameDecoder::Append(const char* data, std::size_t size)
{
    // Drop what was consumed before the buffer grows again.
    if (offset > 0 && offset == buffer.size())
    {
        buffer.clear();
        offset = 0;
    }
    else if (offset > (1u << 20) && offset * 2 > buffer.size())
    {
        // Erasing moves the unread tail to the front. Waiting until more than half is consumed
        // keeps each move smaller than the amount dropped.
        buffer.erase(0, offset);
        offset = 0;
    }
    buffer.append(data, size);
}

FrameDecoder::Status FrameDecoder::Next(Frame& out)
{
    if (failed)
        return Status::Error;
    const std::size_t available = buffer.size() - offset;
    if (available < 4)
        return Status::NeedMore;
    const auto* p = reinterpret_cast<const unsigned char*>(buffer.data() + offset);
    const std::uint32_t length = getU32(p);
    // Refuse a bad length or type as soon as it is seen, before waiting for the body.
    if (length < 1 || length > maxLength || (available > 4 && !knownType(p[4])))
    {
        failed = true;
        return Status::Error;
    }
    if (available - 4 < length)
        return Status::NeedMore;

    // The whole frame is present from here on, and length is at least 1, so p[4] is readable. rest
    // counts the body bytes not yet taken.
    const auto type = static_cast<FrameType>(p[4]);
    const unsigned char* body = p + 5;
    std::size_t rest = length - 1;
    Frame f;
    f.type = type;
    // Types with a text need at least their fixed fields, while the others must match their size
    // exactly, so stray trailing bytes are refused.
    auto need = [&](std::size_t n) { return rest >= n; };
    bool ok = true;
    switch (type)
    {
    case FrameType::Evaluate:
        ok = need(4);
        if (ok)
            f.id = getU32(body), body += 4, rest -= 4;
        break;
    case FrameType::Result:
        ok = need(5) && body[4] <= 1;
        if (ok)
            f.id = getU32(body), f.flag = body[4] != 0, body += 5, rest -= 5;
        break;
    case FrameType::Size:
        ok = rest == 8;
        if (ok)
            f.width = static_cast<std::int32_t>(getU32(body)),
            f.height = static_cast<std::int32_t>(getU32(body + 4)), rest = 0;
        break;
    case FrameType::Visible:
        ok = rest == 1 && body[0] <= 1;
        if (ok)
            f.flag = body[0] != 0, rest = 0;
        break;
    case FrameType::Scale:
    {
        ok = rest == 8;
        if (ok)
        {
            const std::uint64_t bits = std::uint64_t(getU32(body)) | std::uint64_t(getU32(body + 4))
                                                                         << 32;
            std::memcpy(&f.number, &bits, sizeof bits);
            rest = 0;
        }
        break;
    }
    case FrameType::Ready:
        ok = rest == 0;
        break;
    default:
        break;
    }
    if (ok && hasText(type))
    {
        // body and rest now cover just the text, past any id and flag. An empty text is valid.
        ok = IsValidUtf8(reinterpret_cast<const char*>(body), rest);
        if (ok)
            f.text.assign(reinterpret_cast<const char*>(body), rest);
    }
    if (!ok)
    {
        failed = true;
        return Status::Error;
    }
    offset += 4 + length;
    // A large frame's memory goes back once nothing else waits in it.
    if (offset == buffer.size() && buffer.capacity() > kKeptBufferBytes)
    {
        // Swapping with an empty string gives the memory back, which clear would not promise. body
        // points into the old buffer, so the text had to be copied before this.
        std::string().swap(buffer);
        offset = 0;
    }
    // Written only on success; with NeedMore or Error the caller's frame stays as it was.
    out = std::move(f);
    return Status::Frame;
}

} // namespace webbridge
