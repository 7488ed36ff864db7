#pragma once

// A plain TCP server on 127.0.0.1 for the update check's request tests (POSIX sockets).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace updatetest
{

// A plain TCP server on 127.0.0.1 that reads request heads (up to the blank line) on any number
// of connections at once. `respond` gives the bytes to answer a head with, after which the
// connection is closed, or nothing to hold the connection; held connections are asked again
// after each wake(). Every wait is bounded and the loop ends with the object.
class PlainServer
{
  public:
    using Respond = std::function<std::optional<std::string>(const std::string& head)>;

    explicit PlainServer(Respond respond) : respond(std::move(respond))
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 ||
            bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 16) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            pipe(wakePipe) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread = std::thread([this] { serve(); });
    }
    ~PlainServer()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake();
        if (thread.joinable())
            thread.join();
        for (int fd : {listener, wakePipe[0], wakePipe[1]})
            if (fd >= 0)
                close(fd);
    }
    PlainServer(const PlainServer&) = delete;
    PlainServer& operator=(const PlainServer&) = delete;

    int port() const { return port_; }
    void wake()
    {
        if (wakePipe[1] >= 0)
            (void)!write(wakePipe[1], "w", 1);
    }
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return heads;
    }
    // Connections open now (read, held or not yet complete).
    std::size_t openConnections()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return open;
    }

  private:
    struct Connection
    {
        int fd;
        std::string head;
        bool complete = false;
    };

    // True when the connection is done with (answered or gone).
    bool ask(Connection& c)
    {
        const std::optional<std::string> answer = respond(c.head);
        if (!answer)
            return false;
        (void)!send(c.fd, answer->data(), answer->size(), MSG_NOSIGNAL);
        return true;
    }

    void serve()
    {
        std::vector<Connection> connections;
        while (true)
        {
            {
                std::lock_guard<std::mutex> lock(mutex);
                open = connections.size();
                if (stopping)
                    break;
            }
            std::vector<pollfd> fds = {{listener, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
            for (const Connection& c : connections)
                fds.push_back({c.fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 100) < 0)
                continue;
            std::vector<bool> finished(connections.size(), false);
            for (std::size_t i = 0; i < connections.size(); ++i)
            {
                if (fds[i + 2].revents == 0)
                    continue;
                Connection& c = connections[i];
                char buffer[4096];
                const ssize_t got = recv(c.fd, buffer, sizeof buffer, 0);
                if (got <= 0)
                {
                    finished[i] = true;
                    continue;
                }
                if (c.complete)
                    continue; // data after the head is not read as a request
                c.head.append(buffer, static_cast<std::size_t>(got));
                const auto end = c.head.find("\r\n\r\n");
                if (end == std::string::npos)
                {
                    finished[i] = c.head.size() > 16384;
                    continue;
                }
                c.head.resize(end);
                c.complete = true;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    heads.push_back(c.head);
                }
                finished[i] = ask(c);
            }
            if (fds[1].revents != 0)
            {
                char drain[64];
                (void)!read(wakePipe[0], drain, sizeof drain);
                for (std::size_t i = 0; i < connections.size(); ++i)
                    if (connections[i].complete && !finished[i])
                        finished[i] = ask(connections[i]);
            }
            for (std::size_t i = connections.size(); i-- > 0;)
                if (finished[i])
                {
                    close(connections[i].fd);
                    connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
                }
            if (fds[0].revents != 0)
                if (const int fd = accept(listener, nullptr, nullptr); fd >= 0)
                    connections.push_back({fd, {}});
        }
        for (const Connection& c : connections)
            close(c.fd);
    }

    Respond respond;
    int listener = -1;
    int port_ = 0;
    int wakePipe[2] = {-1, -1};
    std::thread thread;
    std::mutex mutex;
    bool stopping = false;
    std::size_t open = 0;
    std::vector<std::string> heads;
};

} // namespace updatetest
