/*
 * Turns status codes into the names the API reports, and builds two ready-made failures for
 * missing authentication and missing rights. The lookup uses the code itself as the array index,
 * so the name table has to follow the order of APIErrorType.
 */
#include "server/framework/response.h"

namespace vq {

namespace {

// Indexed by status code.
constexpr const char* kErrorTypeNames[] = {
    "Success",
    "FileSystemError",
    "FileSystemOperationNotSupported",
    "InvalidParameter",
    "InvalidParameterFormat",
    "RequestNotFound",
    "APIConnectionUnavailable",
    "APIMethodNotFound",
    "APIMethodDeprecated",
    "ResourceUnavailable",
    "OperationFailed",
    "ProtocolError",
    "InvalidCredentials",
    "NotAuthenticated",
    "InsufficientPermissions",
    "ManifestNotFound",
    "DestinationNotFound",
    "ConnectionNotFound",
    "TransferNotFound",
    "SharedTokenNotFound",
    "SharedTokenExpired",
};

// Ties the count, 21 names for last code 20, but not the order; a code added after 20 must replace
// it here.
static_assert(sizeof(kErrorTypeNames) / sizeof(kErrorTypeNames[0]) == ErrorType_SharedTokenExpired + 1);

} // namespace

const char* errorTypeName(u32 code) {
    if (code >= sizeof(kErrorTypeNames) / sizeof(kErrorTypeNames[0]))
        return "";
    return kErrorTypeNames[code];
}

Response notAuthorizedResponse() {
    return Response("User is not authorized.", ErrorType_NotAuthenticated);
}

Response wranglerOrUserRequiredResponse() {
    return Response("Wrangler or user priviledges required.", ErrorType_InsufficientPermissions);
}

} // namespace vq
