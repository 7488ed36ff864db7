/*
 * Carries encoded frames over a non-blocking socket, driven by GLib main-loop watches. Incoming
 * bytes pass through the decoder to onFrame; outgoing frames wait in a queue that send() tries to
 * empty at once, leaving the rest to a temporary write watch. End of stream, a socket error or an
 * undecodable frame ends in close(), after which fd is -1 and the loops stop.
 */
#include "SocketLink.h"

#include <glib-unix.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

SocketLink::SocketLink(int f, std::function<void(webbridge::Frame&)> frame,
                       std::function<void()> closed)
    : fd(f), onFrame(std::move(frame)), onClosed(std::move(closed))
{
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    readWatch =
        g_unix_fd_add(fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), &SocketLink::onIo, this);
}

SocketLink::~SocketLink()
{
    // Dropped first so that close() does not call back to the owner during destruction.
    onClosed = nullptr;
    close();
}

gboolean SocketLink::onIo(gint, GIOCondition condition, gpointer data)
{
    auto* self = static_cast<SocketLink*>(data);
    if (condition & G_IO_OUT)
    {
        self->flush();
        if (self->queue.empty() || self->fd < 0)
        {
            // Returning G_SOURCE_REMOVE ends this watch, so its id must be zeroed or send() would
            // never install another.
            self->writeWatch = 0;
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
    }
    self->readAll();
    if (self->fd < 0)
    {
        self->readWatch = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void SocketLink::readAll()
{
    char buffer[65536];
    while (fd >= 0)
    {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
        {
            decoder.Append(buffer, static_cast<std::size_t>(n));
            webbridge::Frame frame;
            webbridge::FrameDecoder::Status status;
            // fd is tested before each decode because onFrame may close the link; frames still
            // buffered are then not delivered.
            while (fd >= 0 &&
                   (status = decoder.Next(frame)) == webbridge::FrameDecoder::Status::Frame)
                onFrame(frame);
            if (fd >= 0 && status == webbridge::FrameDecoder::Status::Error)
                close();
        }
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        else
            close();
    }
}

void SocketLink::send(const webbridge::Frame& frame)
{
    if (fd < 0)
        return;
    queue.push_back(webbridge::EncodeFrame(frame));
    flush();
    // At most one write watch exists, and only while frames wait; a writable socket would
    // otherwise keep waking the loop.
    if (fd >= 0 && !queue.empty() && writeWatch == 0)
        writeWatch = g_unix_fd_add(fd, G_IO_OUT, &SocketLink::onIo, this);
}

void SocketLink::flush()
{
    while (fd >= 0 && !queue.empty())
    {
        const std::string& head = queue.front();
        const ssize_t n = ::send(fd, head.data() + queueOffset, head.size() - queueOffset,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
        {
            // A send may be partial: if 60 of 100 bytes go, the next call starts at byte 60 with
            // 40 left.
            queueOffset += static_cast<std::size_t>(n);
            if (queueOffset == head.size())
            {
                queue.pop_front();
                queueOffset = 0;
            }
        }
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        else
            close();
    }
}

void SocketLink::close()
{
    if (fd < 0)
        return;
    if (readWatch)
        g_source_remove(readWatch);
    if (writeWatch)
        g_source_remove(writeWatch);
    readWatch = writeWatch = 0;
    ::close(fd);
    fd = -1;
    queue.clear();
    // Runs last, with fd already -1, so a close() or send() made from the callback returns at
    // once.
    if (auto closed = std::move(onClosed))
        closed();
}
