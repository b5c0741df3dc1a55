// Running one job on a request processor and waiting for its end, for the callers that must
// not save a store beside the "serializer" yet need the job's outcome before they answer.
//
// The job's outcome is the waiter's; a job that the processor refuses (not running, stopping)
// or drops unrun at its stop is answered as "Unable to run <what>" with status 9
// (ResourceUnavailable). Never call this from a worker of the same processor: the job would
// queue behind its own waiter.
#pragma once

#include <functional>
#include <string>

#include "server/api/apimanager.h"
#include "server/framework/request.h"
#include "server/framework/requestprocessor.h"

namespace vq {

[[nodiscard]] RequestHandlerResult runAndWait(RequestProcessor& processor,
                                              std::function<RequestHandlerResult()> job,
                                              const std::string& what);

// The garbage-collection pass as a "serializer" job, waited for (the method "garbageCollect").
[[nodiscard]] RequestHandlerResult collectGarbageOnSerializer(APIManager& manager, bool force);

// setGarbageCollectSettings with its outcome (updateGarbageCollectSettings): success, or the
// refusal of the pass (status 9), which leaves the settings and the alarm's period unchanged.
[[nodiscard]] RequestHandlerResult applyGarbageCollectSettings(
    APIManager& manager, const APIManager::GarbageCollectSettings& settings);

} // namespace vq
