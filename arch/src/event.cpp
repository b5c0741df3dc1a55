#include "arch/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace w4 {

Event::~Event() { close(); }

Event::Event(Event&& other) noexcept : mFd(other.mFd) { other.mFd = -1; }

Event& Event::operator=(Event&& other) noexcept {
    if (this != &other) {
        close();
        mFd = other.mFd;
        other.mFd = -1;
    }
    return *this;
}

bool Event::create() {
    close();
    // Non-blocking so that reset() on an unset event and set() on a saturated counter return.
    mFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return mFd >= 0;
}

void Event::close() {
    if (mFd >= 0) {
        ::close(mFd);
        mFd = -1;
    }
}

void Event::set() {
    if (mFd < 0)
        return;
    const uint64_t one = 1;
    // EAGAIN means the counter is at its maximum: the event is set already.
    while (::write(mFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void Event::reset() {
    if (mFd < 0)
        return;
    uint64_t value = 0;
    // One read takes the whole counter; EAGAIN means it was not set.
    while (::read(mFd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

bool Event::isSet() const { return wait(0); }

bool Event::wait(int timeoutMs) const {
    if (mFd < 0)
        return false;
    pollfd p{mFd, POLLIN, 0};
    int rc;
    while ((rc = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    return rc > 0 && (p.revents & POLLIN);
}

} // namespace w4
