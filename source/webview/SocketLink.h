#pragma once

// The helper's end of the socket to the plug-in: frames in from a GLib watch, frames out
// through a queue that a write watch flushes. Either side closing ends the link.

#include "webbridge/FrameCodec.h"
#include "webbridge/FrameSocket.h"

#include <glib.h>

#include <functional>
#include <string>

class SocketLink
{
  public:
    SocketLink(int fd, std::function<void(webbridge::Frame&)> onFrame,
               std::function<void()> onClosed);
    ~SocketLink();
    SocketLink(const SocketLink&) = delete;
    SocketLink& operator=(const SocketLink&) = delete;

    void send(const webbridge::Frame& frame);
    bool open() const { return fd >= 0; }

  private:
    static gboolean onIo(gint fd, GIOCondition condition, gpointer self);
    void readAll();
    void flush();
    void close();

    int fd;
    guint readWatch = 0, writeWatch = 0;
    webbridge::FrameDecoder decoder;
    webbridge::FrameSendQueue queue;
    std::function<void(webbridge::Frame&)> onFrame;
    std::function<void()> onClosed;
};
