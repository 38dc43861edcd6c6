// The parent-link reader: receives into the free part of the receive buffer, one
// message at a time, on the I/O thread, until the link ends.
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <sys/uio.h>

#include "core/dvrcore.h"
#include "logging/log.h"

namespace {

// Messages received in one wake-up before the I/O thread turns to other work.
constexpr int MessagesPerWake = 64;

// The socket is readable (or the wait failed): receive messages ourselves, so
// that a message cut short by the end of the buffer can be told apart, and go on
// while more are waiting: one round through the I/O service per message would
// cost more than the message.
void ReceiveMessages(dvrcore& core, const boost::system::error_code& waitError) {
    if (waitError) {
        core.OnParentData(waitError, 0);
        return;
    }
    for (int i = 0; i < MessagesPerWake; ++i) {
        iovec space{core.receiveBuffer + core.receiveCount, ReceiveBufferSize - core.receiveCount};
        msghdr message{};
        message.msg_iov = &space;
        message.msg_iovlen = 1;
        const ssize_t received = recvmsg(core.parentSocket.native_handle(), &message, MSG_DONTWAIT);
        if (received < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                core.ReadParentLink(); // nothing more waiting
                return;
            }
            core.OnParentData(boost::system::error_code(errno, boost::system::system_category()),
                              0);
            return;
        }
        if (message.msg_flags & MSG_TRUNC) {
            // The excess is lost, so neither the held bytes nor this message can
            // be put together into packets any more.
            CORE_LOG(50, "bad ipc packet length");
            core.receiveCount = 0;
            continue;
        }
        if (received == 0) {
            core.OnParentData(boost::system::error_code(), 0); // the end of the link
            return;
        }
        core.receiveCount += static_cast<size_t>(received);
        core.ProcessReceivedPackets();
    }
    core.ReadParentLink();
}

// The parent is gone: stop the core (with the watchdog pause) and close the link.
void EndParentLink(dvrcore& core) {
    CORE_LOG(100, "halvod ipc pipe disconnected");
    CORE_LOG(100, "sleeping for one minute to allow active watchdogs to expire...");
    {
        std::lock_guard<std::mutex> lock(core.queue.queueLock);
        core.parentLost = true;
    }
    core.RequestStop();
    boost::system::error_code error;
    core.parentSocket.close(error);
    // Logged, not thrown: an exception would leave the I/O service and cut short
    // the completions of everything else that runs on it.
    if (error) CORE_LOG(100, "failed to close ipc pipe: %s", error.message().c_str());
}

} // namespace

void dvrcore::ReadParentLink() {
    if (!parentSocket.is_open()) return;
    parentSocket.async_wait(
        boost::asio::socket_base::wait_read,
        [this](const boost::system::error_code& error) { ReceiveMessages(*this, error); });
}

void dvrcore::OnParentData(const boost::system::error_code& error, size_t bytes) {
    if (error || bytes == 0) {
        EndParentLink(*this);
        return;
    }
    receiveCount += bytes;
    ProcessReceivedPackets();
    ReadParentLink();
}
