// Results of the server's operations: a success flag, a message and a status code.
//
// Managers, engines and queued request bodies report failures through these values rather
// than exceptions. The status code is what the API reports, by name, as "errorType".
#pragma once

#include <string>
#include <utility>

#include "arch/types.h"

namespace vq {

// Status codes of a Response. The numbers travel over the API by name (errorTypeName); never
// renumber them.
enum APIErrorType : u32 {
    ErrorType_Success = 0,
    ErrorType_FileSystemError = 1,
    ErrorType_FileSystemOperationNotSupported = 2,
    ErrorType_InvalidParameter = 3,
    ErrorType_InvalidParameterFormat = 4,
    ErrorType_RequestNotFound = 5,
    ErrorType_APIConnectionUnavailable = 6,
    ErrorType_APIMethodNotFound = 7,
    ErrorType_APIMethodDeprecated = 8,
    ErrorType_ResourceUnavailable = 9,
    ErrorType_OperationFailed = 10,
    ErrorType_ProtocolError = 11,
    ErrorType_InvalidCredentials = 12,
    ErrorType_NotAuthenticated = 13,
    ErrorType_InsufficientPermissions = 14,
    ErrorType_ManifestNotFound = 15,
    ErrorType_DestinationNotFound = 16,
    ErrorType_ConnectionNotFound = 17,
    ErrorType_TransferNotFound = 18,
    ErrorType_SharedTokenNotFound = 19,
    ErrorType_SharedTokenExpired = 20,
};

// The API name of a status code ("Success", "InvalidParameter", ...); "" for a code outside
// the table. The text is static.
const char* errorTypeName(u32 code);

// The outcome of an operation. Default-built it is a success (empty message, code 0); the
// two-argument form is a failure even when the message is empty. A plain value: copy freely,
// no thread affinity.
class [[nodiscard]] Response {
public:
    Response() = default;
    Response(const std::string& message, u32 code) : success(false), message(message), code(code) {}
    Response(const Response&) = default;
    Response(Response&&) = default;
    Response& operator=(const Response&) = default;
    Response& operator=(Response&&) = default;
    virtual ~Response() = default;

    void setError(const std::string& text, u32 statusCode) {
        success = false;
        message = text;
        code = statusCode;
    }

    bool success = true;
    std::string message;  // empty on success
    u32 code = ErrorType_Success;
};

// Code 13: the caller has no authenticated user.
Response notAuthorizedResponse();
// Code 14: connection methods of the destination manager need a wrangler or a user.
Response wranglerOrUserRequiredResponse();

// A Response that also carries a value. A failure holds a default-built value.
template <typename T>
class [[nodiscard]] Outcome : public Response {
public:
    Outcome(const std::string& message, u32 code) : Response(message, code), value() {}
    Outcome(T v) : Response(), value(std::move(v)) {}
    Outcome(const Outcome&) = default;
    Outcome(Outcome&&) = default;
    Outcome& operator=(const Outcome&) = default;
    Outcome& operator=(Outcome&&) = default;
    ~Outcome() override = default;

    T value;
};

} // namespace vq
