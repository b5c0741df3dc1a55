/*
 * Asks PAM whether a name and password may log on, or whether an account is usable, and hands back
 * the user name PAM ends up with. Each public call builds a Transaction on the stack, runs its PAM
 * steps through run() and reads the name before the destructor closes the handle. During a step
 * PAM calls back into converse, which finds the password through the Transaction's Conversation.
 */
#include "server/users/pamlogon.h"

#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>

#include "arch/log.h"

namespace vq {

namespace {

struct Conversation {
    // Borrowed from the caller, so the string must outlive the Transaction.
    const std::string* password;  // nullptr: no password to give
};

// Answers password prompts with the password and accepts messages; any other question (an
// echoed prompt, a module's binary prompt) cannot be answered by a server and ends the logon.
int converse(int count, const struct pam_message** messages, struct pam_response** responses,
             void* data) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG)
        return PAM_CONV_ERR;
    const Conversation* conv = static_cast<const Conversation*>(data);
    // PAM releases the replies with free(), hence calloc and strdup; a zeroed entry is the empty
    // reply to a message.
    auto* replies = static_cast<pam_response*>(calloc(size_t(count), sizeof(pam_response)));
    if (!replies)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        switch (messages[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF:
            if (conv->password) {
                replies[i].resp = strdup(conv->password->c_str());
                if (replies[i].resp)
                    break;
            }
            [[fallthrough]];
        default:
            // Earlier replies may hold password copies, and PAM does not take them over on
            // failure, so they are wiped and freed here.
            for (int j = 0; j < i; ++j) {
                if (replies[j].resp) {
                    explicit_bzero(replies[j].resp, strlen(replies[j].resp));
                    free(replies[j].resp);
                }
            }
            free(replies);
            return PAM_CONV_ERR;
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO:
            break;
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
}

// One PAM transaction for `name`; pam_end runs on every path.
class Transaction {
public:
    Transaction(const std::string& name, const std::string* password) : mConv{password} {
        struct pam_conv conv = {&converse, &mConv};
        mStatus = pam_start(PamLogon::SERVICE, name.c_str(), &conv, &mHandle);
        if (mStatus != PAM_SUCCESS)
            QV_LOG_ERROR("PAM service %s cannot start: %d", PamLogon::SERVICE, mStatus);
    }
    ~Transaction() {
        if (mHandle)
            pam_end(mHandle, mStatus);
    }
    // PAM keeps the address of mConv until pam_end, so the object must stay where it was built.
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    bool started() const { return mHandle && mStatus == PAM_SUCCESS; }

    [[nodiscard]] bool run(int (*step)(pam_handle_t*, int), int flags) {
        mStatus = step(mHandle, flags);
        return mStatus == PAM_SUCCESS;
    }

    [[nodiscard]] bool user(std::string* out) {
        const void* item = nullptr;
        // The item belongs to the handle, so it is copied out before pam_end.
        if (pam_get_item(mHandle, PAM_USER, &item) != PAM_SUCCESS || !item)
            return false;
        *out = static_cast<const char*>(item);
        return true;
    }

private:
    Conversation mConv;
    pam_handle_t* mHandle = nullptr;
    int mStatus = PAM_SYSTEM_ERR;
};

bool validName(const std::string& name) {
    // c_str() ends at an embedded NUL: "bob\0x" would reach PAM as "bob".
    return !name.empty() && name.find('\0') == std::string::npos;
}

} // namespace

bool PamLogon::authenticate(const std::string& name, const std::string& password,
                            std::string* pamUser) {
    if (!validName(name) || password.empty() || password.find('\0') != std::string::npos)
        return false;
    Transaction pam(name, &password);
    // The first failing step skips the rest, and *pamUser stays unwritten.
    return pam.started() && pam.run(&pam_authenticate, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK) &&
           pam.run(&pam_acct_mgmt, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK) && pam.user(pamUser);
}

bool PamLogon::checkAccount(const std::string& name, std::string* pamUser) {
    if (!validName(name))
        return false;
    Transaction pam(name, nullptr);
    // With no password to give, a hidden prompt from a module makes converse fail.
    return pam.started() && pam.run(&pam_acct_mgmt, PAM_SILENT) && pam.user(pamUser);
}

} // namespace vq
