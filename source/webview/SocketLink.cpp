/*
 * Moves frames between a non-blocking socket and the callbacks on the GLib main loop. Received
 * bytes pass through the decoder to onFrame; sent frames are queued and flushed at once, and
 * whatever remains waits for a write watch. End of input, a refused push and a failed flush all
 * lead to close(), so fd can become -1 during a read or a send and is tested again afterwards.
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
    // Emptied first, so destroying the link does not call back into its owner.
    onClosed = nullptr;
    close();
}

gboolean SocketLink::onIo(gint, GIOCondition condition, gpointer data)
{
    auto* self = static_cast<SocketLink*>(data);
    if (condition & G_IO_OUT)
    {
        self->flush();
        if (self->queue.Empty() || self->fd < 0)
        {
            // The returned value ends this watch; clearing its id lets send() add a new one.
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
    if (fd < 0)
        return;
    const auto end = webbridge::ReadFrames(fd, decoder,
                                           [this](webbridge::Frame& frame)
                                           {
                                               onFrame(frame);
                                               // The handler may have closed the link, and reading
                                               // must then stop.
                                               return fd >= 0;
                                           });
    if (end == webbridge::ReadEnd::Closed)
        close();
}

void SocketLink::send(const webbridge::Frame& frame)
{
    if (fd < 0)
        return;
    // A plug-in that keeps its end open but stops reading ends the link instead of the memory.
    if (!queue.Push(frame))
    {
        close();
        return;
    }
    flush();
    if (fd >= 0 && !queue.Empty() && writeWatch == 0)
        writeWatch = g_unix_fd_add(fd, G_IO_OUT, &SocketLink::onIo, this);
}

void SocketLink::flush()
{
    if (fd >= 0 && !queue.Flush(fd))
        close();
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
    queue.Clear();
    // Runs last, with fd already -1, so a nested close() returns at once.
    if (auto closed = std::move(onClosed))
        closed();
}
