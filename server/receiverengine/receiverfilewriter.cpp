#include "server/receiverengine/receiverfilewriter.h"

namespace vq {

struct ReceiverFileWriter::CacheLine {};
class ReceiverFileWriter::Instance : public ReceiverFileWriterInstance {
public:
    using ReceiverFileWriterInstance::ReceiverFileWriterInstance;
};
struct ReceiverFileWriter::Checkpoint {};

ReceiverFileWriter::FileWriteRequest::FileWriteRequest(CacheLine* l) : line(l) {}
ReceiverFileWriter::FileWriteRequest::~FileWriteRequest() = default;

size_t ReceiverFileWriter::LineKeyHash::operator()(const LineKey& k) const noexcept
{
    return size_t(k.streamId ^ (k.fileIndex << 20) ^ k.lineOffset);
}

ReceiverFileWriter::ReceiverFileWriter() : mMapper(true, MAX_OPEN_FILES), mPool(true) {}
ReceiverFileWriter::~ReceiverFileWriter() = default;
void ReceiverFileWriter::setThreadCount(u32 count) { mThreadCount = count ? count : 1; }
void ReceiverFileWriter::setLineLimit(u64 limit) { mLineLimit.store(limit); }
StreamStatus ReceiverFileWriter::start() { return StreamStatus(); }
ReceiverFileWriterInstancePtr ReceiverFileWriter::createInstance(u64 streamId, const User::Ptr& user,
                                                                 const FileMapper::ErrorKey&,
                                                                 ReceiverFileManager* owner)
{
    return std::make_shared<Instance>(streamId, user, owner);
}
void ReceiverFileWriter::removeInstance(const ReceiverFileWriterInstancePtr&) {}
StreamStatus ReceiverFileWriter::writeBlock(ReceiverFileWriterInstance&, u64,
                                            const boost::filesystem::path&, u64, u64, u64, u32,
                                            const u8*, u32)
{
    return StreamStatus(StreamError_Resources);
}
u64 ReceiverFileWriter::releaseStream(u64) { return 0; }
StreamStatus ReceiverFileWriter::finishInstance(ReceiverFileWriterInstance&, u64)
{
    return StreamStatus();
}
u64 ReceiverFileWriter::unusedCacheLineCount() const { return 0; }
void ReceiverFileWriter::addProcessedBytes(u64, u64, u32) {}
void ReceiverFileWriter::pushWriteRequests() {}
void ReceiverFileWriter::collectCompletions(ProcessedBytesSink&) {}
void ReceiverFileWriter::pushFlushRequests(u64, u32, w4::Mutex*, u32*, u32*) {}
StreamStatus ReceiverFileWriter::streamStatus(u64) const { return StreamStatus(); }
bool ReceiverFileWriter::isInstanceIdle(u64) const { return true; }
bool ReceiverFileWriter::isStreamFinished(u64) const { return true; }
void ReceiverFileWriter::setJobHook(JobHook, void*) {}

} // namespace vq
