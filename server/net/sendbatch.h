// vq::SendBatch: the datagrams of one send step, built where they will leave from and handed to
// the kernel in as few calls as it allows.
//
// Storage: 64 slots of 1,536 bytes in one block allocated with the batch, plus the message,
// vector and control arrays of the system calls; nothing is allocated per datagram.
//
//   slot i:  [ headroom bytes, left free ][ payload: length(i) bytes ]
//            '---------------- datagram(i), datagramLength(i) --------'
//
// The headroom is the secure channel's data header (18 bytes; 0 on a plain socket): the channel
// writes its header there and protects the payload in place, so a payload is never copied.
// A plain batch's datagram is its payload.
//
// After a send, the first taken() datagrams went to the kernel, in order, each as sent(i) bytes;
// error() is the system error that stopped the rest (0 when all went). One owner thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <memory>

#include "arch/types.h"

namespace vq {

class SendBatch {
public:
    static constexpr u32 kMaxDatagrams = 64;
    static constexpr u32 kSlotSize = 1536;

    SendBatch();
    SendBatch(const SendBatch&) = delete;
    SendBatch& operator=(const SendBatch&) = delete;

    // Empties the batch; the headroom holds for the datagrams added until the next reset.
    void reset(u32 headroom);
    // The payload area of the next slot (room: kSlotSize - headroom); null when full. It
    // joins the batch with commit.
    u8* next() { return full() ? nullptr : slot(mCount) + mHeadroom; }
    void commit(u32 payloadLength) { mLength[mCount++] = static_cast<u16>(payloadLength); }
    // Drops the last datagram, e.g. one built and then not wanted.
    void dropLast() {
        if (mCount > 0)
            --mCount;
    }
    // Keeps the first n datagrams.
    void truncate(u32 n) {
        if (n < mCount)
            mCount = n;
    }

    u32 count() const { return mCount; }
    bool empty() const { return mCount == 0; }
    bool full() const { return mCount == kMaxDatagrams; }
    u32 headroom() const { return mHeadroom; }
    u8* payload(u32 i) { return slot(i) + mHeadroom; }
    u32 length(u32 i) const { return mLength[i]; }
    u8* datagram(u32 i) { return slot(i); }
    u32 datagramLength(u32 i) const { return mHeadroom + mLength[i]; }

    // The outcome of the last send: datagram i (i < taken()) went as sent(i) bytes.
    u32 taken() const { return mTaken; }
    u32 sent(u32 i) const { return mSent[i]; }
    void setSent(u32 i, u32 bytes) { mSent[i] = static_cast<u16>(bytes); }
    int error() const { return mError; }
    void setOutcome(u32 taken, int error) {
        mTaken = taken;
        mError = error;
    }

    // Scratch for the system calls of one send, filled by the socket: message i carries
    // runLength(i) datagrams, with its segment size in control(i) when more than one.
    mmsghdr* headers() { return mHeaders; }
    iovec* vectors() { return mVectors; }
    u8* control(u32 i) { return mControl[i].bytes; }
    static constexpr u32 kControlSize = CMSG_SPACE(sizeof(u16));
    u32& runLength(u32 i) { return mRunLength[i]; }

private:
    u8* slot(u32 i) { return mStorage.get() + u64(i) * kSlotSize; }

    std::unique_ptr<u8[]> mStorage;
    u16 mLength[kMaxDatagrams] = {};
    u16 mSent[kMaxDatagrams] = {};
    u32 mCount = 0;
    u32 mHeadroom = 0;
    u32 mTaken = 0;
    int mError = 0;
    mmsghdr mHeaders[kMaxDatagrams];
    iovec mVectors[kMaxDatagrams];
    struct Control {
        alignas(cmsghdr) u8 bytes[kControlSize];
    };
    Control mControl[kMaxDatagrams];
    u32 mRunLength[kMaxDatagrams] = {};
};

} // namespace vq
